// The machine's disks and mounted volumes, from sysfs, /proc/self/mountinfo
// and statvfs. Nothing here opens a device, so listing works without root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrun::platform {

struct DiskFacts {
  std::string name;        // "sda", "nvme0n1", "loop0"
  std::string devicePath;  // "/dev/sda"
  uint64_t sectors = 0;    // 512-byte sectors
  bool usb = false;
  bool rotational = false;
  std::string displayName; // "vendor model", or the device path
  std::string backingFile; // loop devices
};

struct VolumeFacts {
  std::string devicePath;   // "/dev/sda1"
  std::string mountPoint;   // "/media/card"
  std::string fsTypeName;   // as mounted: "vfat", "ntfs3", "fuseblk", "exfat", "ext4" ...
  std::string diskName;     // the disk it lies on ("sda"); empty when none is known
  uint64_t startSector = 0; // on that disk
  uint64_t sectors = 0;
  uint64_t totalBytes = 0;  // from statvfs
  uint64_t freeBytes = 0;
  std::string label;        // from /dev/disk/by-label, when there
};

// Whole disks: sd*, nvme*n*, mmcblk*, vd*, hd*, xvd*, and loop devices with a
// backing file; sorted by name. A disk of size 0 is left out.
std::vector<DiskFacts> ListDisks();
// Mounted block devices that are disks or partitions of the listed kinds,
// each device once (its first mount point).
std::vector<VolumeFacts> ListMountedVolumes();
// Partitions of one disk from sysfs (for loop devices set up with -P, too).
struct PartitionFacts {
  std::string devicePath;
  uint64_t startSector = 0;
  uint64_t sectors = 0;
};
std::vector<PartitionFacts> ListPartitionsOf(const std::string& diskName);
// Parses one line of /proc/self/mountinfo: mount point, fs type, source.
bool ParseMountInfoLine(const std::string& line, std::string& mountPoint, std::string& fsType, std::string& source);

}  // namespace kestrun::platform
