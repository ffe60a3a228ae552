// kestrun [SOURCE]: the desktop program. With SOURCE (an image file or a
// device) it opens on the device page with that source as a selected tile.
#include <QApplication>
#include <QMessageBox>

#include "app/Session.h"
#include "config/AppServices.h"
#include "ui/DevSelDlg.h"
#include "ui/GuiPrompt.h"
#include "ui/MainWindow.h"
#include "ui/ScreenTour.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"

using namespace kestrun;
using namespace kestrun::ui;

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kestrun"));
  AppServices app;
  std::string error;
  if (!app.Init(error)) {
    QMessageBox::critical(nullptr, QStringLiteral("Kestrun"), Q(AppServices::ConfigFailureMessage()));
    return 1;
  }
  SetSkinLookup([&app](const std::string& name) { return app.config.GetSkinImage(name); });
  SetRoleFontLookup([](const char* role) { return RoleFont(role); });
  GuiPrompt prompt;
  app.ConnectAccountant(&prompt);
  Session session(app, prompt);
  UiServices::Set(&app, &session);

  int rc = 0;
  {
  CKestrunDlg window;
  QStringList args = QApplication::arguments();
  args.removeFirst();
  QString screensDir;
  if (const qsizetype at = args.indexOf(QStringLiteral("--screens")); at >= 0 && at + 1 < args.size()) {
    screensDir = args.at(at + 1);
    args.remove(at, 2);
  }
  window.show();
  if (!screensDir.isEmpty()) {
    // The tour picks the source itself; the window opens on the mode menu.
    auto* tour = new ScreenTour(window, screensDir, args.value(0));
    tour->Start();
  } else if (!args.isEmpty()) {
    window.SelectMode(1);
    window.DevicePage()->AddSourceTile(args.at(0));
  }
  rc = QApplication::exec();
  }  // the window (and its scan) ends before the session
  UiServices::Set(nullptr, nullptr);
  return rc;
}
