// The list of what can be scanned: physical disks, mounted volumes (shown
// with their mount point), partitions found in the partition tables on
// space no mounted volume covers, free regions, and whole disks on which
// nothing else was found. Runs on GetAllPartInfoThread while a progress
// display shows kind-5 records.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "engine/Engine.h"
#include "io/PartInfo.h"
#include "io/SectorSource.h"

namespace kestrun {

// The program-wide lists, replaced as a whole by each finished enumeration.
struct DeviceLists {
  std::mutex lock;
  std::vector<PartInfo> DeviceList;
  std::vector<PartInfo> RegionList;
};

// Job state word of an enumeration: 0 running, 2 stop asked or failure, 3 finished.
bool EnumDevices(Engine& engine, std::vector<PartInfo>& out);
void EnumVolumes(Engine& engine, const std::vector<PartInfo>& devices, std::vector<PartInfo>& out,
                 std::atomic<int>& state);
bool DetectFileSystem(SectorSource& source, PartInfo& region, uint32_t& fsType);
void FreeRegions(const PartInfo& disk, const std::vector<PartInfo>& volumes, std::vector<PartInfo>& out);
void AddTableRegions(Engine& engine, const std::vector<PartInfo>& devices, std::vector<PartInfo>& regions);
void AddWholeDisks(const std::vector<PartInfo>& devices, std::vector<PartInfo>& regions);
void VolumesInRegion(const std::vector<PartInfo>& regionList, uint32_t diskNumber, uint64_t first, uint64_t count,
                     const PartInfo& scanned, std::vector<PartInfo>& out);
void GetAllPartInfoThread(Engine& engine, DeviceLists& lists, std::atomic<int>& state);
// Runs the enumeration and builds the device page's list: the region list
// then the disks, with `listed` set by the filter (1, 4: volumes; 2: the
// rest; 3: removable entries and removable disks; other: every region).
// False when nothing is listed or the enumeration failed.
bool ListRegions(Engine& engine, DeviceLists& lists, int filter, int mode, std::vector<PartInfo>& out);
bool FilterRegions(const std::vector<PartInfo>& regionList, const std::vector<PartInfo>& deviceList, int filter, int mode,
                   std::vector<PartInfo>& out);

}  // namespace kestrun
