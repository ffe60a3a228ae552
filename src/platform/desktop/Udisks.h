// Read access to a disk the user may not open: the desktop's disk service
// (udisks2, over the system bus) opens it read-only after the user proved
// their rights to polkit, and hands the descriptor over.
#pragma once

#include <string>

namespace kestrun::platform::desktop {

enum class UdisksStatus {
  kOpened,       // fd holds a read-only descriptor of the device
  kUnavailable,  // no system bus, or no disk service on it
  kNotFound,     // the service does not know the device
  kRefused,      // the user cancelled or was not authorised
  kFailed,       // any other error (detail says which)
};

struct UdisksOpen {
  UdisksStatus status = UdisksStatus::kFailed;
  int fd = -1;         // owned by the caller when kOpened
  std::string detail;  // the service's error name and message
};

// Asks for a read-only descriptor of the block device at devicePath (a node
// under /dev or a link to one), letting polkit ask the user for a password.
// Waits for the answer while the caller's event loop keeps running.
UdisksOpen OpenDeviceForReading(const std::string& devicePath);

}  // namespace kestrun::platform::desktop
