// The machine's disks and mounted volumes, from sysfs, /proc/self/mountinfo
// and statvfs. Nothing here opens a device, so listing works without root.
#pragma once

#include <cstdint>
#include <optional>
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
  uint32_t logicalSectorSize = 512;  // the unit of its partition tables' LBAs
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
// The same for a disk named by its device node (or a link to it); empty when
// it is no block device or a partition itself.
std::vector<PartitionFacts> KernelPartitionsOf(const std::string& devicePath);
// Bytes per logical sector of a block device (of its disk, for a partition):
// 512 or 4096 in practice; 0 when it is no block device or sysfs cannot say.
uint32_t LogicalSectorSize(const std::string& devicePath);
// The mounted volume whose device is devicePath (the same device number: a
// link such as /dev/disk/by-label/X finds /dev/sdb1), when it is mounted.
std::optional<VolumeFacts> MountedVolumeOf(const std::string& devicePath);
// Parses one line of /proc/self/mountinfo: mount point, fs type, source.
bool ParseMountInfoLine(const std::string& line, std::string& mountPoint, std::string& fsType, std::string& source);

}  // namespace kestrun::platform
