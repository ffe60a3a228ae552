// kestrun [--lang CN|EN] [SOURCE]: the desktop program. With SOURCE (an image
// file or a device) it opens on the device page with that source as a
// selected tile. `--screens DIR [SOURCE]` walks every page and dialog and
// saves a picture of each (tools/screens.sh).
#include <unistd.h>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Session.h"
#include "base/Version.h"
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
  // Answered before any window: these work without a display.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "Usage: kestrun [--lang CN|EN] [SOURCE]\n"
          "Finds what is still on a disk, a memory card or a disk image and copies it out.\n"
          "SOURCE, an image file or a device (/dev/sdb), opens the device page with it selected.\n"
          "  --lang CN|EN   the interface language (default: from LANG, else the edition's)\n"
          "  --screens DIR  save a picture of every page and dialog into DIR, then end\n"
          "  --version      the program's version\n"
          "The command line is kestrun-cli (kestrun-cli --help).\n");
      return 0;
    }
    if (a == "--version") {
      std::printf("kestrun %s\n", kVersionText);
      return 0;
    }
  }
  // Without a display the toolkit would abort; say what to do instead.
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !(platform && *platform)) {
    std::fprintf(stderr, "kestrun: no display to open the window on. On a terminal use kestrun-cli "
                         "(kestrun-cli --help).\n");
    return 1;
  }
  // The window runs as the user: a disk the user may not read is opened
  // through the desktop's disk service, which asks for the password.
  if (geteuid() == 0 && (std::getenv("SUDO_USER") || std::getenv("PKEXEC_UID"))) {
    std::fprintf(stderr, "kestrun: start the window as your own user, not through sudo; it asks for your "
                         "password when it needs to read a whole disk. For root, use kestrun-cli.\n");
    return 1;
  }
  QApplication qapp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kestrun"));
  // The desktop entry and the theme icon an installed program comes with (Wayland matches the window by it).
  QGuiApplication::setDesktopFileName(QStringLiteral("kestrun"));
  QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("kestrun")));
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
