// kestrun [SOURCE]: the desktop program. With SOURCE (an image file or a
// device) it opens on the device page with that source as a selected tile.
#include <QApplication>
#include <QMessageBox>

#include "app/Session.h"
#include "config/AppServices.h"
#include "ui/DevSelDlg.h"
#include "ui/GuiPrompt.h"
#include "ui/MainWindow.h"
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
  GuiPrompt prompt;
  app.ConnectAccountant(&prompt);
  Session session(app, prompt);
  UiServices::Set(&app, &session);

  CKestrunDlg window;
  const QStringList args = QApplication::arguments();
  if (args.size() > 1) {
    window.SelectMode(1);
    window.DevicePage()->AddSourceTile(args.at(1));
  }
  window.show();
  const int rc = QApplication::exec();
  UiServices::Set(nullptr, nullptr);
  return rc;
}
