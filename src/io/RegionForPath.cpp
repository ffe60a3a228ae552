#include "io/RegionForPath.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "io/SectorSource.h"
#include "platform/BlockDevice.h"
#include "platform/BlockDevices.h"
#include "platform/DeviceInfo.h"
#include "platform/SystemInfo.h"
#include "platform/TimedDevice.h"

namespace kestrun {
namespace {

std::string& PermissionAdvice() {
  static std::string advice = " (reading a disk needs root or membership of the 'disk' group)";
  return advice;
}

// A null s, meaning sector 0 was not read, matches no name.
bool NameAt(const uint8_t* s, size_t at, const char* name) { return s && std::memcmp(s + at, name, std::strlen(name)) == 0; }

// The disk a block device lies on (itself for a whole disk), as the device
// list numbers and names it.
void FillDisk(const std::string& diskNode, PartInfo& p) {
  const auto disks = platform::ListDisks();
  for (size_t i = 0; i < disks.size(); ++i) {
    const auto& d = disks[i];
    if (d.devicePath != diskNode) continue;
    // The disk's index in the list is its number, so it holds only for this listing order. A disk
    // that is not listed leaves p unchanged.
    p.diskNumber = static_cast<uint32_t>(i);
    p.diskName = d.displayName == d.devicePath ? d.devicePath : d.displayName + " (" + d.devicePath + ")";
    p.removable = d.usb ? 1 : 0;
    p.seekPenalty = d.rotational ? 1 : 0;
    return;
  }
}

void FillVolume(const platform::VolumeFacts& v, const uint8_t* sector0, PartInfo& p) {
  p.sourceKind = kSourceVolume;
  p.isVolume = 1;
  p.volumePath = p.devicePath;
  p.mountPoint = v.mountPoint;
  // The source opens the volume's own node, so its sectors count from 0; the place on the disk is
  // kept apart in diskStartLba.
  p.startLba = 0;
  p.diskStartLba = v.startSector;
  // The volume's whole extent is scanned, not just what its file system counts.
  if (v.sectors) p.sectorCount = p.deviceSectors = v.sectors;
  p.freeSectors = v.freeBytes / kSectorSize;
  // Replaces the name, removable and seekPenalty values queried from the volume's own node with
  // those of its disk, if listed.
  if (!v.diskName.empty()) FillDisk("/dev/" + v.diskName, p);
  p.fsType = FsTypeFromSystem(v.fsTypeName, sector0);
  if (p.fsType != kFsNone && sector0) std::memcpy(p.bootSector.data(), sector0, kSectorSize);
  p.fsName = p.fsType == kFsNtfs    ? "NTFS"
             : p.fsType == kFsExfat ? "exFAT"
             : p.fsType == kFsFat32 ? "FAT32"
             : p.fsType == kFsFat16 ? "FAT"
                                    : v.fsTypeName;
  p.label = v.label;
  // Needs fsName and label set above. A FAT32 volume labelled DATA at /mnt/usb becomes "DATA
  // (/mnt/usb FAT32)"; without a label the earlier title takes its place.
  p.title = (p.label.empty() ? p.title : p.label) + " (" + p.mountPoint + " " + p.fsName + ")";
}

}  // namespace

uint32_t FsTypeFromSystem(const std::string& t, const uint8_t* s) {
  if (t == "ntfs" || t == "ntfs3") return kFsNtfs;
  if (t == "exfat") return kFsExfat;
  // With sector 0 unread the FAT32 name cannot be seen, so the answer is FAT16.
  if (t == "vfat" || t == "msdos") return NameAt(s, 82, "FAT32") ? kFsFat32 : kFsFat16;
  if (t == "fuseblk") {
    if (NameAt(s, 3, "NTFS    ")) return kFsNtfs;
    if (NameAt(s, 3, "EXFAT   ")) return kFsExfat;
  }
  return kFsNone;
}

std::vector<LbaRun> KnownPartitions(const PartInfo& region) {
  std::vector<LbaRun> out;
  if (region.sourceKind != kSourceDevice) return out;
  for (const auto& k : platform::KernelPartitionsOf(region.devicePath)) out.push_back({k.startSector, k.sectors});
  return out;
}

void SetPermissionAdvice(std::string advice) { PermissionAdvice() = std::move(advice); }

RegionResult RegionForPath(const std::string& path) {
  RegionResult r;
  platform::PathFacts facts = platform::LookUpPath(path);
  if (!facts.exists) {
    r.error = RegionError::kMissing;
    // A folder on the way that this user may not search hides what it holds;
    // that is not the file missing.
    const bool refused = facts.error == EACCES || facts.error == EPERM;
    r.message = (refused ? "cannot look up " : "cannot find ") + path + ": " + platform::ErrorText(facts.error) +
                (refused ? " (a folder on its path does not let this user look inside; ls -ld each folder shows why)" : "");
    return r;
  }
  if (!facts.isFile && !facts.isBlockDevice) {
    r.error = RegionError::kUnsupported;
    r.message = path + " is neither a disk image file nor a block device";
    return r;
  }
  int error = 0;
  auto dev = platform::OpenLinuxDevice(path, &error);
  if (!dev) {
    r.error = RegionError::kNotReadable;
    r.message = "cannot open " + path + " for reading: " + platform::ErrorText(error);
    // Groups and root open devices; a file refused is its owner's and mode's doing.
    if ((error == EACCES || error == EPERM) && facts.isBlockDevice)
      r.message += PermissionAdvice();
    else if (error == EACCES || error == EPERM)
      r.message += " (the file's owner and mode do not let this user read it; ls -l shows them)";
    return r;
  }
  const uint64_t sectors = dev->SizeBytes() / kSectorSize;
  if (sectors == 0) {
    r.error = RegionError::kEmpty;
    r.message = path + " is empty (less than one 512-byte sector)";
    return r;
  }
  PartInfo& p = r.region;
  p.listed = 1;
  p.devicePath = path;
  p.startLba = 0;
  p.sectorCount = sectors;
  p.deviceSectors = sectors;
  p.title = std::filesystem::path(path).filename().string();
  if (facts.isFile) {
    // Kept by its full path: a saved scan of the image is found again from
    // any folder.
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(path, ec);
    p.sourceKind = kSourceImageFile;
    p.devicePath = p.scopePath = ec ? path : full.lexically_normal().string();
    return r;
  }
  p.logicalSectorSize = platform::LogicalSectorSize(path);
  const bool partition = platform::IsPartitionDevice(path);
  p.sourceKind = partition ? kSourcePartition : kSourceDevice;
  if (auto props = platform::QueryDeviceProperties(path)) {
    p.removable = props->usb ? 1 : 0;
    p.seekPenalty = props->rotational ? 1 : 0;
    p.diskName = platform::DeviceDisplayName(*props);
    if (!p.diskName.empty() && p.diskName != " ") p.title = p.diskName + " (" + p.title + ")";
  }
  // A sector that hangs must not hang the program before it has begun: the
  // same time-out as every small read.
  uint8_t sector0[kSectorSize];
  platform::TimedDevice timed(std::shared_ptr<platform::BlockDevice>(std::move(dev)));
  const bool read0 = timed.Read(0, kSectorSize, sector0, kSmallReadTimeoutMs).ok;
  if (auto mounted = platform::MountedVolumeOf(path)) {
    FillVolume(*mounted, read0 ? sector0 : nullptr, p);
    return r;
  }
  if (!partition) {
    FillDisk(path, p);
  } else if (!read0 || sector0[510] != 0x55 || sector0[511] != 0xAA) {
    // Nothing at its start says what it holds: a region without a known
    // file system, read as a whole.
    p.sourceKind = kSourceUnknownFs;
  }
  return r;
}

}  // namespace kestrun
