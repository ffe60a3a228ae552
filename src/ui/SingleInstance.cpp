#include "ui/SingleInstance.h"

#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QPointer>

#include "ui/MainWindow.h"
#include "ui/UiServices.h"

namespace kestrun::ui {

namespace {
constexpr char kActivate[] = "activate\n";
}

QString SingleInstance::Name() {
  QString base = SoftCfg("SingleRunStr");
  if (base.isEmpty()) base = QStringLiteral("kestrun");
  const QString name = QStringLiteral("%1-%2-%3").arg(base, BaseValue("Version")).arg(::getuid());
  // In the user's own runtime folder (only the user can make a socket
  // there), so another account cannot take the name and keep us from
  // starting; the shared folder only where the session has none.
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return runtime.isEmpty() ? name : runtime + QLatin1Char('/') + name;
}

bool SingleInstance::ActivateRunning() {
  QLocalSocket socket;
  socket.connectToServer(Name());
  if (!socket.waitForConnected(1000)) return false;
  socket.write(kActivate);
  const bool sent = socket.waitForBytesWritten(1000);
  socket.disconnectFromServer();
  return sent;
}

bool SingleInstance::Listen(CKestrunDlg* window) {
  auto* server = new QLocalServer(window);
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(Name())) {
    // Nobody answered ActivateRunning, so the socket file is a leftover.
    QLocalServer::removeServer(Name());
    if (!server->listen(Name())) {
      delete server;
      return false;
    }
  }
  QPointer<CKestrunDlg> target(window);
  QObject::connect(server, &QLocalServer::newConnection, server, [server, target] {
    while (QLocalSocket* s = server->nextPendingConnection()) {
      QObject::connect(s, &QLocalSocket::readyRead, s, [s, target] {
        if (s->readAll().contains("activate") && target) target->Activate();
        s->disconnectFromServer();
      });
      QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  return true;
}

}  // namespace kestrun::ui
