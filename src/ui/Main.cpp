// kestrun [--lang CN|EN] [SOURCE]: the desktop program. With SOURCE (an image
// file or a device) it opens on the device page with that source as a
// selected tile. `--screens DIR [SOURCE]` walks every page and dialog and
// saves a picture of each (tools/screens.sh).
#include <QApplication>
#include <QMessageBox>

#include "app/Session.h"
#include "config/AppServices.h"
#include "ui/CrashHandler.h"
#include "ui/DevSelDlg.h"
#include "ui/GuiPrompt.h"
#include "ui/MainWindow.h"
#include "ui/ScreenTour.h"
#include "ui/SingleInstance.h"
#include "ui/SplashWnd.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"

using namespace kestrun;
using namespace kestrun::ui;

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kestrun"));
  std::vector<std::string> args;
  for (const QString& a : QApplication::arguments()) args.push_back(S(a));
  args.erase(args.begin());
  AppServices app;
  app.ChooseLanguage(TakeLanguageOption(args));
  std::string screensDir;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "--screens") {
      screensDir = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  std::string error;
  if (!app.Init(error)) {
    QMessageBox::critical(nullptr, QStringLiteral("Kestrun"), Q(AppServices::ConfigFailureMessage()));
    return 1;
  }
  CrashHandler::Install(app);
  SetSkinLookup([&app](const std::string& name) { return app.config.GetSkinImage(name); });
  SetRoleFontLookup([](const char* role) { return RoleFont(role); });
  GuiPrompt prompt;
  app.ConnectAccountant(&prompt);
  Session session(app, prompt);
  UiServices::Set(&app, &session);
  // A second start brings the first window forward and ends here.
  if (screensDir.empty() && SingleInstance::ActivateRunning()) {
    UiServices::Set(nullptr, nullptr);
    return 0;
  }

  int rc = 0;
  {
    CKestrunDlg window;
    if (screensDir.empty()) SingleInstance::Listen(&window);
    std::unique_ptr<CSplashWnd> splash;
    if (screensDir.empty() && CSplashWnd::Wanted()) {
      splash = std::make_unique<CSplashWnd>();
      QObject::connect(splash.get(), &CSplashWnd::finished, &window, [&window] { window.PlaceFullSize(); });
      splash->show();
    } else {
      window.PlaceFullSize();
    }
    if (!screensDir.empty()) {
      // The tour picks the source itself; the window opens on the mode menu.
      auto* tour = new ScreenTour(window, Q(screensDir), args.empty() ? QString() : Q(args.front()));
      tour->Start();
    } else if (!args.empty()) {
      window.SelectMode(1);
      window.DevicePage()->AddSourceTile(Q(args.front()));
    }
    rc = QApplication::exec();
  }  // the window (and its scan) ends before the session
  UiServices::Set(nullptr, nullptr);
  return rc;
}
