/*
 * Gets a read-only descriptor for a block device from the UDisks2 service, which may ask the user
 * for permission. OpenDeviceForReading first makes sure the service answers, then finds the D-Bus
 * object that stands for the device, and then calls the open method on that object. Objects are
 * matched by comparing resolved device paths, so links to the same node count as equal. The calls
 * block, and each step that fails ends the work with a status and, where there is one, the bus's
 * error text.
 */
#include "platform/desktop/Udisks.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QVariantMap>
#include <filesystem>

namespace kestrun::platform::desktop {
namespace {

const QString kService = QStringLiteral("org.freedesktop.UDisks2");
const QString kBlock = QStringLiteral("org.freedesktop.UDisks2.Block");

// A byte-string property (Device, PreferredDevice) without its final NUL.
std::string ByteProperty(QDBusConnection& bus, const QString& object, const char* name) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, object, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                  QStringLiteral("Get"));
  m << kBlock << QString::fromLatin1(name);
  QDBusMessage reply = bus.call(m, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  // Properties.Get wraps its answer in a variant, which has to be opened before the bytes can be
  // reached.
  QVariant v = reply.arguments().first().value<QDBusVariant>().variant();
  QByteArray bytes;
  if (v.canConvert<QDBusArgument>()) v.value<QDBusArgument>() >> bytes;
  else bytes = v.toByteArray();
  while (!bytes.isEmpty() && bytes.back() == '\0') bytes.chop(1);
  return bytes.toStdString();
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  // A path that cannot be resolved is returned unchanged, so it can still match by its plain text.
  return ec ? path : c.string();
}

// wanted must already be resolved, since only the service's side is resolved here. A failed
// property call gives an empty name, which never matches.
bool Matches(QDBusConnection& bus, const QString& object, const std::string& wanted) {
  for (const char* name : {"Device", "PreferredDevice"}) {
    const std::string node = ByteProperty(bus, object, name);
    if (!node.empty() && Canonical(node) == wanted) return true;
  }
  return false;
}

// The service's object of the block device, or empty.
QString FindBlockObject(QDBusConnection& bus, const std::string& wanted) {
  const std::string base = std::filesystem::path(wanted).filename().string();
  const QString direct = QStringLiteral("/org/freedesktop/UDisks2/block_devices/") + QString::fromStdString(base);
  // Tries the likely object first to spare a walk over all devices: /dev/sda is usually
  // block_devices/sda. Names that the service escapes, such as dm-0, miss here and are found
  // through the list below.
  if (Matches(bus, direct, wanted)) return direct;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/UDisks2/Manager"),
                                                  QStringLiteral("org.freedesktop.UDisks2.Manager"),
                                                  QStringLiteral("GetBlockDevices"));
  // The method takes a map of options; an empty one must still be sent to fit its signature.
  m << QVariantMap{};
  QDBusReply<QList<QDBusObjectPath>> objects = bus.call(m, QDBus::Block, 5000);
  if (!objects.isValid()) return {};
  for (const QDBusObjectPath& o : objects.value())
    if (Matches(bus, o.path(), wanted)) return o.path();
  return {};
}

}  // namespace

UdisksOpen OpenDeviceForReading(const std::string& devicePath) {
  UdisksOpen out;
  QDBusConnection bus = QDBusConnection::systemBus();
  if (!bus.isConnected()) {
    out.status = UdisksStatus::kUnavailable;
    out.detail = bus.lastError().message().toStdString();
    return out;
  }
  QDBusConnectionInterface* names = bus.interface();
  // A failed query yields false here, so it also leads to the ping instead of ending the attempt.
  if (!names || !names->isServiceRegistered(kService).value()) {
    // A bus-activatable service starts on the first call; ask it once.
    QDBusMessage ping = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/UDisks2"),
                                                       QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    QDBusMessage pong = bus.call(ping, QDBus::Block, 5000);
    if (pong.type() != QDBusMessage::ReplyMessage) {
      out.status = UdisksStatus::kUnavailable;
      out.detail = pong.errorMessage().toStdString();
      return out;
    }
  }
  // Resolved first, so a link under /dev/disk/by-id finds the same object as the node it points
  // to.
  const QString object = FindBlockObject(bus, Canonical(devicePath));
  if (object.isEmpty()) {
    out.status = UdisksStatus::kNotFound;
    return out;
  }
  // OpenDevice("r") opens for reading without claiming the device, so a
  // mounted card or a disk with mounted partitions can be read too; the
  // older OpenForBackup (exclusive, refused on anything mounted) serves
  // where the service is too old for it.
  auto ask = [&](const QString& method) {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, object, kBlock, method);
    // OpenDevice takes the mode before the options, while OpenForBackup takes options alone, so
    // this argument must be added first and only for the one method.
    if (method == QLatin1String("OpenDevice")) m << QStringLiteral("r");
    m << QVariantMap{{QStringLiteral("auth.no_user_interaction"), false}};
    // Lets the service bring up a password prompt; the time-out of the call below, 600000 ms,
    // leaves ten minutes to answer it.
    m.setInteractiveAuthorizationAllowed(true);
    // The user may take a while to type the password: keep the window alive.
    return bus.call(m, QDBus::BlockWithGui, 10 * 60 * 1000);
  };
  QDBusMessage reply = ask(QStringLiteral("OpenDevice"));
  // Only an unknown method leads to the second call. A refusal is final, so the user is not asked
  // twice for one open.
  if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName().contains(QStringLiteral("UnknownMethod")))
    reply = ask(QStringLiteral("OpenForBackup"));
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    const QString name = reply.errorName();
    out.detail = (name + QStringLiteral(": ") + reply.errorMessage()).toStdString();
    // Sorted by parts of the error name: a denied or dismissed prompt is a refusal, a service that
    // is gone is unavailable, and anything else, a time-out included, is a failure.
    out.status = name.contains(QStringLiteral("NotAuthorized")) || name.contains(QStringLiteral("Cancelled")) ||
                         name.contains(QStringLiteral("AccessDenied"))
                     ? UdisksStatus::kRefused
                     : name.contains(QStringLiteral("ServiceUnknown")) ? UdisksStatus::kUnavailable
                                                                       : UdisksStatus::kFailed;
    return out;
  }
  const QDBusUnixFileDescriptor fd = reply.arguments().first().value<QDBusUnixFileDescriptor>();
  if (!fd.isValid()) {
    out.detail = "the disk service answered without a descriptor";
    return out;
  }
  // The message's descriptor closes with it: keep a duplicate of our own.
  out.fd = fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
  // The duplicate can fail too, for instance when the process has no descriptors left. On success
  // it stays open after this function returns.
  out.status = out.fd >= 0 ? UdisksStatus::kOpened : UdisksStatus::kFailed;
  return out;
}

}  // namespace kestrun::platform::desktop
