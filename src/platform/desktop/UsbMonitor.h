// USB disks coming and going: a udev monitor on the block subsystem that
// reports additions, media changes and removals of block devices on a USB
// bus. Runs on the thread that created it (its descriptor is watched by a
// QSocketNotifier). Where udev cannot be reached it stays silent.
#pragma once

#include <QObject>
#include <string>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace kestrun::platform::desktop {

class UsbMonitor : public QObject {
  Q_OBJECT
 public:
  explicit UsbMonitor(QObject* parent = nullptr);
  ~UsbMonitor() override;
  // Whether the monitor is listening.
  bool Active() const { return notifier_ != nullptr; }

  // Which notice an event of a block device is: 1 arrival, -1 removal, 0
  // none (not on a USB bus, or another action).
  static int Classify(const std::string& action, const std::string& devpath, const std::string& idBus);

 signals:
  void deviceArrived();
  void deviceRemoved();

 private:
  void Drain();
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kestrun::platform::desktop
