#include "io/RegionForPath.h"

#include <filesystem>

#include "io/SectorSource.h"
#include "platform/BlockDevice.h"
#include "platform/DeviceInfo.h"
#include "platform/SystemInfo.h"

namespace kestrun {

RegionResult RegionForPath(const std::string& path) {
  RegionResult r;
  platform::PathFacts facts = platform::LookUpPath(path);
  if (!facts.exists) {
    r.error = RegionError::kMissing;
    r.message = "cannot find " + path + ": " + platform::ErrorText(facts.error);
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
    if (error == EACCES || error == EPERM)
      r.message += " (reading a disk needs root or membership of the 'disk' group)";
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
    p.sourceKind = kSourceImageFile;
    p.scopePath = path;
  } else {
    p.sourceKind = platform::IsPartitionDevice(path) ? kSourcePartition : kSourceDevice;
    if (auto props = platform::QueryDeviceProperties(path)) {
      p.removable = props->usb ? 1 : 0;
      p.seekPenalty = props->rotational ? 1 : 0;
      p.diskName = platform::DeviceDisplayName(*props);
      if (!p.diskName.empty() && p.diskName != " ") p.title = p.diskName + " (" + p.title + ")";
    }
  }
  return r;
}

}  // namespace kestrun
