#include "platform/desktop/UsbMonitor.h"

#include <libudev.h>

#include <QSocketNotifier>

namespace kestrun::platform::desktop {

UsbMonitor::UsbMonitor(QObject* parent) : QObject(parent) {
  udev_ = udev_new();
  if (!udev_) return;
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (!monitor_ || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "block", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0)
    return;
  const int fd = udev_monitor_get_fd(monitor_);
  if (fd < 0) return;
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &UsbMonitor::Drain);
}

UsbMonitor::~UsbMonitor() {
  delete notifier_;
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
}

int UsbMonitor::Classify(const std::string& action, const std::string& devpath, const std::string& idBus) {
  // The bus property is gone from some removal events; the device path
  // still runs through the USB controller then.
  const bool usb = idBus == "usb" || devpath.find("/usb") != std::string::npos;
  if (!usb) return 0;
  // A card pushed into a reader changes the medium of a present device.
  if (action == "add" || action == "change") return 1;
  if (action == "remove") return -1;
  return 0;
}

void UsbMonitor::Drain() {
  // The descriptor is non-blocking: read every queued event, then wait for the next.
  while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    const int kind = Classify(text(udev_device_get_action(dev)), text(udev_device_get_devpath(dev)),
                              text(udev_device_get_property_value(dev, "ID_BUS")));
    udev_device_unref(dev);
    if (kind > 0) emit deviceArrived();
    else if (kind < 0) emit deviceRemoved();
  }
}

}  // namespace kestrun::platform::desktop
