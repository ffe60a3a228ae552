// Partitions from boot sectors and partition tables.
//
// - Confirmation: a boot sector found somewhere on a device is checked
//   against what it points to (the MFT, the FAT, the exFAT root directory),
//   and backup copies lead back to the volume's real start.
// - Builders: a PartInfo from a boot sector, a known region or a table entry.
// - Walks: the MBR with its EBR chain, and the GPT entry array.
//
// MBR / EBR: four 16-byte entries at 446, 462, 478, 494 (byte 0 boot flag,
// 4 type, 8 first sector u32, 12 sector count u32) and 0x55AA at 510. In an
// EBR the first entry is relative to the EBR; types 5 and 15 link on,
// relative to the extended partition's start.
// GPT: the header at LBA 1 (a backup at the disk's last sector) locates the
// entry array and carries CRCs of itself and of the array; an entry's bytes
// 32-39 are its first LBA, 40-47 its last (inclusive).
// Table LBAs count the device's logical sectors (PartInfo::logicalSectorSize;
// for an image, 4096 bytes when its GPT header is at byte 4096 and not at
// 512); they are converted to 512-byte sectors as they are read.
//
// All functions read through the given source and never throw; a read error
// makes a step fail quietly.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "io/PartInfo.h"
#include "io/SectorSource.h"
#include "parsefilesystem/BootSector.h"

namespace kestrun {

bool ConfirmNtfs(SectorSource& source, const uint8_t* boot, uint64_t lba);
// True with *start set when the backup at the volume's end confirms.
bool ConfirmNtfsBackup(SectorSource& source, const uint8_t* boot, uint64_t lba, uint64_t* start);
bool ConfirmFat(SectorSource& source, const uint8_t* boot, uint64_t lba);
bool ConfirmFatBackup(SectorSource& source, const uint8_t* boot, uint64_t lba, uint64_t* start);
// Tries lba, then lba - 12 (the backup boot region); *start is where it confirmed.
bool ConfirmExfat(SectorSource& source, const uint8_t* boot, uint64_t lba, uint64_t* start);

// A boot sector found by a scan at lba: confirm and build (device fields are
// the caller's to fill).
bool BuildFromBootSector(SectorSource& source, const uint8_t* boot, uint64_t lba, PartInfo& out);

// A boot sector at the start of a known region [start, start + length);
// length 0 means unknown. The result starts as a copy of the device's entry.
bool BuildNtfsPart(const PartInfo& device, SectorSource& source, const uint8_t* boot, uint64_t start, uint64_t length,
                   PartInfo& out);
bool BuildFatPart(const PartInfo& device, SectorSource& source, const uint8_t* boot, uint64_t start, uint64_t length,
                  PartInfo& out);
bool BuildExfatPart(const PartInfo& device, SectorSource& source, const uint8_t* boot, uint64_t start, uint64_t length,
                    PartInfo& out);
// Reads the region's first sector and builds what it holds, or what a
// backup boot sector (FAT32 +6, exFAT +12, NTFS at the region's end) holds
// when the first sector is none; a region without a known boot sector still
// yields an entry (sourceKind 3 with 0x55AA, else 2).
bool BuildFromRegion(const PartInfo& device, SectorSource& source, uint64_t start, uint64_t length, PartInfo& out);
// One MBR/EBR entry of a table found at base.
bool BuildFromTableEntry(PartInfo& out, SectorSource& source, const TableEntry& entry, uint64_t base);

// GPT header fields that locate the entry array; the header's own CRC and
// the other checks have passed.
struct GptHeader {
  uint64_t myLba = 0, otherLba = 0, arrayLba = 0;
  uint32_t entryCount = 0, entrySize = 0, arrayCrc = 0;
};
// A sound GPT header read at lba (signature, size, CRC, its own LBA, an
// entry array of at most 1 MiB), or nothing.
std::optional<GptHeader> ParseGptHeader(const uint8_t* sector, uint64_t lba);
uint32_t GptCrc32(const uint8_t* data, size_t bytes);

void WalkMbr(const PartInfo& disk, SectorSource& source, std::vector<PartInfo>& freeRegions, std::vector<PartInfo>& out);
void WalkEbrChain(const PartInfo& disk, SectorSource& source, uint64_t ebrLba, std::vector<PartInfo>& out);
void WalkGpt(const PartInfo& disk, SectorSource& source, std::vector<PartInfo>& freeRegions, std::vector<PartInfo>& out);
// The table at sector 0, whichever it is: a GPT when a sound header is at
// LBA 1 or any MBR entry is 0xEE (primary, else backup, else the entries at
// LBA 2), else the MBR. Every partition the table names is built, whatever
// its size. `known` holds the partitions the operating system lists on the
// disk (512-byte sectors); when there are any, they stand for the table's
// (gaps between them are probed as usual). False when sector 0 holds no
// table and nothing is known. The sectors it needed and could not read (the
// table's, and the first of each partition it names) go to unreadable, when
// given: a table that does not read is not a disk without one.
bool WalkTables(const PartInfo& disk, SectorSource& source, std::vector<PartInfo>& freeRegions,
                std::vector<PartInfo>& out, const std::vector<LbaRun>& known = {},
                std::vector<LbaRun>* unreadable = nullptr);
// Cuts the partitions out of the free regions; pieces of more than 102,400
// sectors remain, as entries of sourceKind 2.
void SplitFreeRegions(const PartInfo& disk, std::vector<PartInfo>& freeRegions, const std::vector<PartInfo>& parts);
// The whole walk of a disk or image with nothing mounted on it: the table
// it has (MBR or GPT), or a volume that starts at sector 0. A partition the
// table names whose file system is not read here is a partition
// (sourceKind 3, fsType 0, fsName what it holds when recognised: "Linux
// ext4"), never free space. unreadable as for WalkTables.
std::vector<PartInfo> ListPartitions(const PartInfo& disk, SectorSource& source, const std::vector<LbaRun>& known = {},
                                     std::vector<LbaRun>* unreadable = nullptr);

bool ContainedIn(const std::vector<PartInfo>& list, uint64_t start, uint64_t length);
bool SameStart(const std::vector<PartInfo>& list, uint64_t start);
void SortByStart(std::vector<PartInfo>& list);

// Labels, serials and free space of a PartInfo whose bootSector is set.
bool ReadNtfsLabel(SectorSource& source, PartInfo& p);
bool ReadNtfsFreeSpace(SectorSource& source, PartInfo& p);
bool ReadFatLabel(SectorSource& source, PartInfo& p);
bool ReadFatFreeSpace(SectorSource& source, PartInfo& p);
bool ReadExfatLabel(SectorSource& source, PartInfo& p);
// Free space from the allocation bitmap; false (and freeSectors untouched) when it cannot be read.
bool ReadExfatFreeSpace(SectorSource& source, PartInfo& p);
// "Label (*: NTFS)" for NTFS; the label, or the "LocalDisk" text, otherwise.
std::string PartitionTitle(const PartInfo& p, const std::string& localDiskText);
const char* FsTypeName(uint32_t fsType);

}  // namespace kestrun
