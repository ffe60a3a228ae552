/*
 * Asks logind over the system bus for a blocking inhibitor and keeps a duplicate of the descriptor
 * it returns; fd_ is the whole state, and -1 means no lock.
 */
#include "platform/desktop/SleepInhibit.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>

namespace kestrun::platform::desktop {

bool SleepInhibit::Hold(const QString& why, const QString& what) {
  if (fd_ >= 0) return true;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) return false;
  QDBusInterface manager(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                         QStringLiteral("org.freedesktop.login1.Manager"), bus);
  if (!manager.isValid()) return false;
  // Bounds the Inhibit call to three seconds, so a silent logind cannot hold the caller for
  // longer.
  manager.setTimeout(3000);
  QString who = QCoreApplication::applicationName();
  if (who.isEmpty()) who = QStringLiteral("kestrun");
  QDBusReply<QDBusUnixFileDescriptor> reply =
      manager.call(QStringLiteral("Inhibit"), what, who, why, QStringLiteral("block"));
  if (!reply.isValid() || !reply.value().isValid()) return false;
  // The reply's descriptor closes with the reply; keep a copy of our own.
  fd_ = ::dup(reply.value().fileDescriptor());
  return fd_ >= 0;
}

void SleepInhibit::Release() {
  if (fd_ >= 0) ::close(fd_);
  // Back to -1, so a second Release, such as the destructor's, cannot close a number since given
  // to another file.
  fd_ = -1;
}

}  // namespace kestrun::platform::desktop
