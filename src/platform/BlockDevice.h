// BlockDevice: the raw, blocking read interface under every sector source.
// Implementations: a Linux file or block device (LinuxBlockDevice.cpp), and in
// tests and fuzzing an in-memory or fault-injecting one. TimedDevice runs the
// reads on helper threads so that a hung request can be abandoned; the next
// request may then run beside it, so ReadAt must allow calls from several
// threads at once.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

namespace kestrun::platform {

struct IoStatus {
  bool ok = false;
  int error = 0;  // errno-style code when !ok
};

class BlockDevice {
 public:
  virtual ~BlockDevice() = default;
  // Reads exactly `bytes` bytes at byte `offset` into dst. Offsets and sizes
  // are whole 512-byte sectors. A short read is a failure (EIO).
  virtual IoStatus ReadAt(uint64_t offset, uint32_t bytes, uint8_t* dst) = 0;
  // Size in bytes; 0 when no query answers.
  virtual uint64_t SizeBytes() = 0;
  // Whether the object behind the device is still there (for telling a
  // vanished USB device from an ordinary read error).
  virtual bool StillPresent() { return true; }
};

// The errors that mean the device itself has gone away.
inline bool IsDeviceGoneError(int e) { return e == ENOENT || e == ENODEV || e == ENXIO; }

// Opens an image file, a whole-disk or a partition block device, read-only:
// there is no way to open a source for writing. O_DIRECT where the target
// accepts it. On failure returns null and sets *error.
std::unique_ptr<BlockDevice> OpenLinuxDevice(const std::string& path, int* error);

// A read-only descriptor for a device the process may not open itself (the
// desktop session hands one over after the user authorised it). Takes fd;
// an earlier one for the same path is closed. Later opens of that path that
// the system refuses use a duplicate of it. Thread-safe.
void AdoptOpenedDevice(const std::string& path, int fd);
// Whether a descriptor was handed over for path.
bool HasAdoptedDevice(const std::string& path);
// Forgets every handed-over descriptor (closes them).
void ForgetAdoptedDevices();
// Drops path's descriptor (the device went; a new one is asked for).
void ForgetAdoptedDevice(const std::string& path);

}  // namespace kestrun::platform
