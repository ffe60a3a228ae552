// PartInfo: the descriptor of one readable region (a disk, a mounted volume,
// a partition, a free region, an image file, a folder, the recycle bin). A
// plain value: copied whole whenever it changes hands.
//
// Ownership: the node table, the FAT and bitmap buffers and the MFT extent
// table are shared between copies and released with the last one, so a copy
// never frees what another still uses and clearing a copy leaves the others
// intact. DeepCopy in the results layer duplicates the node table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrun {

struct NodeTable;  // the found-file node table, defined by the results layer

constexpr uint64_t kOpenEndedSectors = 1ULL << 48;  // a region open to the end of its device
constexpr uint64_t kNowhereLba = 1ULL << 48;        // reads at or above read as zeros
constexpr uint32_t kSectorSize = 512;

enum SourceKind : uint32_t {
  kSourceNone = 0,
  kSourceVolume = 1,       // mounted volume (mount point shown)
  kSourceUnknownFs = 2,    // free space, or a region without a recognised file system
  kSourcePartition = 3,    // partition with a boot sector
  kSourceDevice = 4,       // whole physical device
  kSourceFolder = 7,       // folder chosen by the user
  kSourceImageFile = 8,    // disk image file
  kSourceRecycleBin = 9,
  kSourceDesktop = 10,
};

enum FsType : uint32_t {
  kFsNone = 0,
  kFsExfat = 4,
  kFsFat16 = 10,
  kFsFat32 = 11,
  kFsNtfs = 12,
  kFsClassView = 13,
  kFsCarved = 14,
  kFsFat32Rebuilt = 15,
  kFsExfatRebuilt = 16,
};

struct MftExtent {
  uint64_t firstSector = 0;
  uint64_t sectorCount = 0;
};

struct FatNameSeams;

// Which files of a partition a result slot shows.
enum ViewKind : uint32_t {
  kViewWhole = 0,     // the partition as read
  kViewExisting = 1,  // its files in use
  kViewDeleted = 2,   // its deleted files
};

struct PartInfo {
  uint32_t listed = 0;
  uint64_t startLba = 0;
  uint64_t diskStartLba = 0;
  uint64_t sectorCount = 0;
  std::string title;
  uint32_t removable = 0;
  uint32_t seekPenalty = 0;
  uint32_t diskNumber = 0;
  uint32_t isVolume = 0;
  uint32_t bootable = 0;
  uint32_t entryKind = 0;
  uint16_t driveLetter = 0;
  uint32_t fsType = kFsNone;
  uint64_t freeSectors = 0;
  std::string volumePath;  // the mounted volume's device node
  std::string label;
  std::string fsName;
  uint32_t volumeSerial = 0;
  std::array<uint8_t, 512> bootSector{};
  std::shared_ptr<std::vector<uint8_t>> fatTable;
  std::shared_ptr<std::vector<uint8_t>> allocationBitmap;
  uint32_t viewKind = kViewWhole;
  std::shared_ptr<NodeTable> nodes;
  uint32_t nodeCount = 0;
  uint32_t fileCount = 0;
  uint32_t reserved = 0;
  std::string diskName;
  std::string devicePath;  // what the sector source opens
  uint64_t deviceSectors = 0;
  uint32_t sourceKind = kSourceNone;
  std::string scopePath;
  std::string scanSavePath;
  uint32_t earliestTime = 0;
  uint32_t latestTime = 0;
  uint64_t rangeStart = 0;
  uint64_t rangeEnd = 0;
  std::shared_ptr<std::vector<MftExtent>> mftExtents;
  // Long names of deleted FAT entries cut at directory cluster ends, kept
  // for joining with the directory clusters a deep scan finds later.
  std::shared_ptr<FatNameSeams> fatNameSeams;
  uint32_t videoKind = 0;
  std::string mountPoint;  // where the volume is mounted (shown in place of a drive letter)
  // Length the partition table gave the region (0: not from a table). The
  // file system may use less of it (sectorCount).
  uint64_t tableSectors = 0;
  // Bytes per logical sector of the device, the unit of its partition
  // tables' LBAs (4096 on some USB drives). Every LBA in this record still
  // counts 512-byte sectors. 0: not known (an image file; its tables tell).
  uint32_t logicalSectorSize = 0;

  // Every number 0, every string empty, every pointer null. Only this copy
  // lets go of the shared tables.
  void Clear() { *this = PartInfo{}; }
  bool OpenEnded() const { return sectorCount == kOpenEndedSectors; }
  // The sectors the region occupies on its device.
  uint64_t RegionSectors() const { return tableSectors ? tableSectors : sectorCount; }
};

}  // namespace kestrun
