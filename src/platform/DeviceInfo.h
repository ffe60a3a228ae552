// Properties of the storage device behind a path, from sysfs: name (vendor
// and model), whether it sits on a USB bus, whether it is a rotating disk,
// and its serial number. Paths that are not block devices answer "unknown".
#pragma once

#include <optional>
#include <string>

namespace kestrun::platform {

struct DeviceProperties {
  std::string vendor, model, serial;
  bool usb = false;
  bool rotational = false;
  std::string sysfsDir;  // /sys/block/<disk>
};

// For a block device node (a disk or one of its partitions); nullopt otherwise.
std::optional<DeviceProperties> QueryDeviceProperties(const std::string& devicePath);

// "vendor model" with trailing blanks removed, as the device list shows it.
std::string DeviceDisplayName(const DeviceProperties& p);

}  // namespace kestrun::platform
