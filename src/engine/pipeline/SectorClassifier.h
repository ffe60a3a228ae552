// Which on-disk structure a sector is: partition tables, boot sectors, NTFS
// FILE and index records, FAT directory sectors, the GPT header. The tests
// are ordered cheapest first; only hits cost more than a few comparisons.
#pragma once

#include <cstdint>

#include "io/PartInfo.h"

namespace kestrun {

enum SectorKind : uint32_t {
  kSectorMbr = 221,
  kSectorEbr = 222,
  kSectorNtfsBoot = 223,
  kSectorFileRecord = 224,
  kSectorIndexRecord = 225,
  kSectorFat16Boot = 226,
  kSectorFat32Boot = 227,
  kSectorFatTable = 228,
  kSectorFatDir = 229,
  kSectorExfatBoot = 230,
  kSectorExfatDir = 231,
  kSectorGptHeader = 232,
  kSectorNone = 234,
};

// The kind of the 512-byte sector at lba, or kSectorNone. fatDirTest: look
// for FAT directory sectors (FatDirTestOn).
uint32_t ClassifySector(const uint8_t* sector, uint64_t lba, bool fatDirTest);

// FAT directory sectors are looked for on FAT32 regions, on mounted volumes
// below 40 GiB and on devices below 200 GiB.
bool FatDirTestOn(const PartInfo& region);

// 16-bit words up to the last non-zero one (1-255, 256 stored as 255); 0
// for an all-zero sector.
uint8_t SectorFillByte(const uint8_t* sector);

}  // namespace kestrun
