/*
 * Builds the list of disks, mounted volumes and other regions that can be picked for a scan.
 * GetAllPartInfoThread runs the passes in a fixed order: disks first, since volumes are matched to
 * them, then volumes, then what lies in the space between volumes, and last whole disks for those
 * still without a region. The lists are built locally and moved into DeviceLists under its lock.
 * ListRegions waits for that thread and then has FilterRegions mark the entries to show.
 */
#include "engine/devices/DeviceEnumeration.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/PartitionTable.h"
#include "io/RegionForPath.h"
#include "platform/BlockDevices.h"

namespace kestrun {
namespace {

// Either jump byte is enough here. The two shift fields limit it to 512-byte sectors (2 to the
// 9th) and clusters of at most 2 to the 16th sectors.
bool IsExfatQuick(const uint8_t* s) {
  return HasBootSignature(s) && (s[0] == 0xEB || s[2] == 0x90) && std::memcmp(s + 3, "EXFAT", 5) == 0 && s[108] == 9 &&
         s[109] <= 16;
}

// Needs p.bootSector filled and the type settled, as the type picks the offset; any type other
// than NTFS and the two FATs reads at the exFAT one. The bytes are little-endian, and of the
// longer NTFS serial only the low four are taken.
uint32_t SerialOf(const PartInfo& p) {
  const uint8_t* b = p.bootSector.data();
  const size_t at = p.fsType == kFsNtfs ? 0x48 : p.fsType == kFsFat16 ? 0x27 : p.fsType == kFsFat32 ? 0x43 : 0x64;
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) | (static_cast<uint32_t>(b[at + 2]) << 16) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}

// The readers work on a copy, so a failed or empty result leaves p as it was.
void ReadLabelFromBoot(SectorSource& s, PartInfo& p) {
  PartInfo at0 = p;
  at0.startLba = 0;  // the volume's own device starts at its first sector
  bool ok = false;
  if (p.fsType == kFsNtfs) ok = ReadNtfsLabel(s, at0);
  if (p.fsType == kFsFat16 || p.fsType == kFsFat32) ok = ReadFatLabel(s, at0);
  if (p.fsType == kFsExfat) ok = ReadExfatLabel(s, at0);
  if (ok && !at0.label.empty()) p.label = at0.label;
}

PartInfo FillVolume(Engine& engine, const platform::VolumeFacts& v, const std::vector<PartInfo>& devices) {
  PartInfo p;
  p.sourceKind = kSourceVolume;
  p.volumePath = v.devicePath;
  p.mountPoint = v.mountPoint;
  p.startLba = 0;
  // The place on the disk is kept apart from startLba, which counts from the volume's own device;
  // FreeRegions and VolumesInRegion compare this one.
  p.diskStartLba = v.startSector;
  // The volume's whole extent is scanned, not just what its file system counts.
  p.sectorCount = v.sectors ? v.sectors : v.totalBytes / 512;
  p.freeSectors = v.freeBytes / 512;
  // Without a matching disk the volume is still listed, but isVolume is not set here, and
  // FreeRegions and VolumesInRegion go by that flag and the disk number.
  auto disk = std::find_if(devices.begin(), devices.end(), [&](const PartInfo& d) { return d.devicePath == "/dev/" + v.diskName; });
  if (disk != devices.end()) {
    p.diskNumber = disk->diskNumber;
    p.diskName = disk->diskName;
    p.seekPenalty = disk->seekPenalty;
    p.removable = disk->removable;
    p.isVolume = 1;
  }
  p.devicePath = p.volumePath;
  p.deviceSectors = p.sectorCount;
  p.logicalSectorSize = disk != devices.end() ? disk->logicalSectorSize : 0;
  p.label = v.label;

  SectorSource s(engine.read);
  const bool opened = OpenByPath(p.devicePath, s);
  uint8_t boot[512];
  // The buffer holds data only when read0 is true, so the type lookup below gets a null pointer
  // otherwise.
  const bool read0 = opened && ReadSectorsToEnd(s, 0, 1, boot);
  // The type the system names stands; its boot sector is kept as read. Only
  // a vague name (vfat: which FAT; fuseblk: which driver) looks at sector 0.
  p.fsType = FsTypeFromSystem(v.fsTypeName, read0 ? boot : nullptr);
  const bool fat = p.fsType == kFsFat16 || p.fsType == kFsFat32;
  if (read0 && p.fsType != kFsNone) {
    std::memcpy(p.bootSector.data(), boot, 512);
  } else if (opened && p.fsType != kFsNone) {
    // Sector 0 did not read: the backups must confirm the type (any FAT
    // confirms vfat), else the volume counts as unrecognised.
    uint32_t detected = kFsNone;
    const bool found = DetectFileSystem(s, p, detected);
    // If vfat was taken for one FAT type and a backup shows the other, the backup's type wins; an
    // NTFS backup under a vfat name gives no type.
    const bool same = detected == p.fsType || (fat && (detected == kFsFat16 || detected == kFsFat32));
    p.fsType = found && same ? detected : kFsNone;
  } else if (opened && v.fsTypeName == "fuseblk" && p.sectorCount > 0x20000) {
    // The system does not say what a FUSE driver reads: the boot sector or
    // its backups tell, for a volume above 64 MiB.
    uint32_t detected = kFsNone;
    if (DetectFileSystem(s, p, detected)) p.fsType = detected;
  }
  if (opened && p.fsType != kFsNone) {
    if (p.label.empty()) ReadLabelFromBoot(s, p);
    // Each way to a type above has also filled bootSector, either from sector 0 or from the backup
    // that matched.
    p.volumeSerial = SerialOf(p);
  }
  p.fsName = p.fsType ? FsTypeName(p.fsType) : v.fsTypeName;
  if (p.label.empty()) p.label = engine.Lang("LocalDisk");
  p.title = p.label + " (" + p.mountPoint + " " + p.fsName + ")";
  return p;
}

}  // namespace

bool EnumDevices(Engine& engine, std::vector<PartInfo>& out) {
  out.clear();
  uint32_t n = 0;
  for (const auto& d : platform::ListDisks()) {
    engine.PublishStatus(engine.Lang("Message"), engine.Lang("WaiteGetDevInfo"), d.devicePath);
    PartInfo p;
    // The number is just the position in this listing, from 0; later passes use it to tie volumes
    // and regions to their disk.
    p.diskNumber = n++;
    p.sourceKind = kSourceDevice;
    p.title = p.diskName = d.displayName == d.devicePath ? d.devicePath : d.displayName + " (" + d.devicePath + ")";
    p.devicePath = d.devicePath;
    p.startLba = 0;
    p.sectorCount = p.deviceSectors = d.sectors;
    p.tableSectors = d.sectors;
    p.logicalSectorSize = d.logicalSectorSize;
    p.removable = d.usb ? 1 : 0;
    p.seekPenalty = d.rotational ? 1 : 0;
    out.push_back(p);
  }
  return !out.empty();
}

void EnumVolumes(Engine& engine, const std::vector<PartInfo>& devices, std::vector<PartInfo>& out,
                 std::atomic<int>& state) {
  uint32_t count = 0;
  for (const auto& v : platform::ListMountedVolumes()) {
    // A state of 2 set from outside ends the walk between two volumes; those already found stay in
    // the list.
    if (state.load() == 2) break;
    out.push_back(FillVolume(engine, v, devices));
    ScanProgress r;
    r.kind = kProgressPartInfo;
    r.volumesFound = ++count;
    r.title = v.mountPoint;
    r.text = out.back().fsName;
    r.third = out.back().label;
    // A record is dropped if the display has not taken the last one, but the next carries the
    // running count, so the figure catches up.
    engine.progress.Publish(r);
  }
}

// Tries sector 0, then the places of the backups: the region's last sector for NTFS, sector 6 for
// FAT32 and sector 12 for exFAT. Sector numbers count from the start of s, so s must begin where
// the region does. On a match the sector is copied to region.bootSector; on false neither region
// nor fsType has changed.
bool DetectFileSystem(SectorSource& s, PartInfo& region, uint32_t& fsType) {
  uint8_t b[512];
  auto take = [&](uint32_t t) {
    std::memcpy(region.bootSector.data(), b, 512);
    fsType = t;
    return true;
  };
  if (s.LastLba > 0 && ReadSectorsToEnd(s, 0, 1, b)) {
    if (IsNtfsBootSector(b, BootSectorOrigin::kNamed)) return take(kFsNtfs);
    if (IsFat16BootSector(b, BootSectorOrigin::kNamed)) return take(kFsFat16);
    if (IsFat32BootSector(b)) return take(kFsFat32);
    if (IsExfatQuick(b)) return take(kFsExfat);
  }
  if (region.sectorCount > 0 && ReadSectorsToEnd(s, region.sectorCount - 1, 1, b) && IsNtfsBootSector(b, BootSectorOrigin::kNamed))
    return take(kFsNtfs);
  if (s.LastLba > 6 && ReadSectorsToEnd(s, 6, 1, b)) {
    if (IsFat32BootSector(b)) return take(kFsFat32);
    if (IsFat16BootSector(b, BootSectorOrigin::kNamed)) return take(kFsFat16);
  }
  if (s.LastLba > 12 && ReadSectorsToEnd(s, 12, 1, b) && IsExfatQuick(b)) return take(kFsExfat);
  return false;
}

// Yields the gaps between the disk's volumes that are longer than kMinPartitionSectors, including
// those before the first and after the last. Each gap is a copy of the disk entry, so it keeps the
// disk's number and name.
void FreeRegions(const PartInfo& disk, const std::vector<PartInfo>& volumes, std::vector<PartInfo>& out) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (const auto& v : volumes)
    if (v.isVolume && v.diskNumber == disk.diskNumber) spans.emplace_back(v.diskStartLba, v.diskStartLba + v.sectorCount);
  std::sort(spans.begin(), spans.end());
  uint64_t cursor = 0;
  auto add = [&](uint64_t from, uint64_t to) {
    PartInfo f = disk;
    f.startLba = f.rangeStart = from;
    f.sectorCount = f.tableSectors = to - from;
    f.sourceKind = kSourceUnknownFs;
    out.push_back(f);
  };
  for (const auto& [start, end] : spans) {
    if (start > cursor && start - cursor > kMinPartitionSectors) add(cursor, start);
    // Volumes may overlap: after 1000 to 5000, one from 3000 to 4000 must not pull the cursor
    // back, or 4000 to 5000 would count as free.
    cursor = std::max(cursor, end);
  }
  if (disk.deviceSectors > cursor && disk.deviceSectors - cursor > kMinPartitionSectors) add(cursor, disk.deviceSectors);
}

void AddTableRegions(Engine& engine, const std::vector<PartInfo>& devices, std::vector<PartInfo>& regions) {
  // A copy of the volumes alone, as regions grows in the loop and partitions added for one disk
  // are not mounted volumes.
  const std::vector<PartInfo> volumes = regions;
  for (const auto& disk : devices) {
    std::vector<PartInfo> freeRegions;
    FreeRegions(disk, volumes, freeRegions);
    if (freeRegions.empty()) continue;
    // Removable disks just under 135 GiB or smaller get their gaps listed as they are, without a
    // walk of the partition tables.
    if (disk.removable && disk.deviceSectors <= 0x10DFFFFF) {
      regions.insert(regions.end(), freeRegions.begin(), freeRegions.end());
      continue;
    }
    SectorSource s(engine.read);
    std::vector<PartInfo> found;
    // The partitions the kernel lists count as well: it reads tables this
    // walk may not.
    std::vector<LbaRun> known;
    for (const auto& k : platform::KernelPartitionsOf(disk.devicePath)) known.push_back({k.startSector, k.sectors});
    // A disk that cannot be opened or walked adds nothing here; AddWholeDisks still lists it if it
    // has no other region.
    if (!OpenSource(disk, s) || !WalkTables(disk, s, freeRegions, found, known)) continue;
    // The picker leaves out partitions of 50 MiB or less; a scan or a
    // recovery of the disk still reads them.
    for (auto& p : found)
      if (p.RegionSectors() > kMinPartitionSectors) regions.push_back(std::move(p));
  }
}

void AddWholeDisks(const std::vector<PartInfo>& devices, std::vector<PartInfo>& regions) {
  for (const auto& d : devices) {
    // The name is compared as well as the number, because a volume whose disk was not found got
    // neither from FillVolume.
    if (std::any_of(regions.begin(), regions.end(), [&](const PartInfo& r) { return r.diskNumber == d.diskNumber && r.diskName == d.diskName; }))
      continue;
    PartInfo w = d;
    w.sectorCount = d.deviceSectors;
    w.sourceKind = kSourceUnknownFs;
    regions.push_back(w);
  }
}

// For a scanned volume the result is that volume alone, found by path. Otherwise a volume counts
// by its start: with first 1000 and count 500, one starting at 1499 is in and one at 1500 is out,
// as is one that starts earlier and reaches into the range.
void VolumesInRegion(const std::vector<PartInfo>& regionList, uint32_t diskNumber, uint64_t first, uint64_t count,
                     const PartInfo& scanned, std::vector<PartInfo>& out) {
  out.clear();
  if (scanned.sourceKind == kSourceVolume) {
    for (const auto& r : regionList)
      if (r.sourceKind == kSourceVolume && r.volumePath == scanned.volumePath) {
        out.push_back(r);
        return;
      }
    return;
  }
  for (const auto& r : regionList)
    if (r.isVolume && r.diskNumber == diskNumber && r.diskStartLba >= first && r.diskStartLba - first < count)
      out.push_back(r);
}

void GetAllPartInfoThread(Engine& engine, DeviceLists& lists, std::atomic<int>& state) {
  engine.ThreadBegin("GetAllPartInfoThread");
  std::vector<PartInfo> devices, regions;
  if (!EnumDevices(engine, devices)) {
    state = 2;
    engine.ThreadEnd("GetAllPartInfoThread");
    return;
  }
  EnumVolumes(engine, devices, regions, state);
  AddTableRegions(engine, devices, regions);
  AddWholeDisks(devices, regions);
  {
    std::lock_guard<std::mutex> g(lists.lock);
    lists.DeviceList = std::move(devices);
    lists.RegionList = std::move(regions);
  }
  // Set after the lists are in place, so whoever sees 3 finds the new ones; with no disks the
  // state is 2 and the old lists remain.
  state = 3;
  engine.ThreadEnd("GetAllPartInfoThread");
}

bool ListRegions(Engine& engine, DeviceLists& lists, int filter, int mode, std::vector<PartInfo>& out) {
  std::atomic<int> state{0};
  std::thread t([&] { GetAllPartInfoThread(engine, lists, state); });
  // The thread uses this function's locals by reference, so it must end before they go; the call
  // therefore blocks for the whole enumeration.
  t.join();
  if (state.load() != 3) return false;
  std::lock_guard<std::mutex> g(lists.lock);
  return FilterRegions(lists.RegionList, lists.DeviceList, filter, mode, out);
}

// Removes nothing: out receives every region and then every disk, with listed telling which to
// show, and false means none is. Filters 1 and 4 list entries with a volume path, 2 those without,
// 3 removable ones, and other values list all regions.
bool FilterRegions(const std::vector<PartInfo>& regionList, const std::vector<PartInfo>& deviceList, int filter, int mode,
                   std::vector<PartInfo>& out) {
  out = regionList;
  for (auto& r : out) {
    r.listed = 0;
    switch (filter) {
      case 1: case 4: r.listed = !r.volumePath.empty(); break;
      case 2: r.listed = r.volumePath.empty(); break;
      case 3: r.listed = r.removable != 0; break;
      default: r.listed = 1; break;
    }
  }
  for (auto d : deviceList) {
    d.listed = filter == 3 && d.removable;
    out.push_back(d);
  }
  // Runs after the disks are appended, so fixed disks and their regions both lose the mark
  // whatever the filter chose.
  if (mode == kModeInstaller)
    for (auto& r : out)
      if (!r.removable) r.listed = 0;
  return std::any_of(out.begin(), out.end(), [](const PartInfo& r) { return r.listed != 0; });
}

}  // namespace kestrun
