// Builds the region descriptor for a source named by a path: a disk image
// file, a whole-disk block device, a partition device or a mounted volume's
// device.
#pragma once

#include <string>
#include <vector>

#include "io/PartInfo.h"
#include "io/SectorSource.h"

namespace kestrun {

enum class RegionError { kNone, kMissing, kNotReadable, kEmpty, kUnsupported };

struct RegionResult {
  PartInfo region;
  RegionError error = RegionError::kNone;
  std::string message;  // what went wrong, for the user
};

// Opens nothing for writing. The size comes from the object itself.
// - image file: sourceKind 8;
// - whole disk: sourceKind 4, with its logical sector size;
// - partition that is not mounted: sourceKind 3 when its first sector ends in
//   0x55 0xAA (every boot sector does), else 2 (blank or unreadable);
// - mounted partition or disk: a mounted volume (sourceKind 1) with its
//   mount point, its start on its disk, its free space, its label and the
//   file-system type the system names (settled by the boot sector only where
//   the name is vague: vfat, fuseblk), and its sector 0 as bootSector.
RegionResult RegionForPath(const std::string& path);

// What RegionForPath's message adds when a device refuses to open for lack of
// rights. A front end sets it once at start to say what its user can do (the
// command line names the command to run as root); the default names root and
// the disk group.
void SetPermissionAdvice(std::string advice);

// The file-system type a mounted volume's type name stands for: ntfs and
// ntfs3 NTFS, exfat exFAT, vfat and msdos FAT16 (FAT32 when sector0 says
// "FAT32" at 82); fuseblk says only that a FUSE driver reads it, so the name
// in sector0 (bytes 3-10, "NTFS" or "EXFAT") decides. sector0 may be null
// (unread). 0 for every other name.
uint32_t FsTypeFromSystem(const std::string& mountType, const uint8_t* sector0);

// The partitions the system lists on a whole-disk block device region
// (512-byte sectors); empty for anything else.
std::vector<LbaRun> KnownPartitions(const PartInfo& region);

}  // namespace kestrun
