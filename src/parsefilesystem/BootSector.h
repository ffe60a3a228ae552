// Quick tests on single 512-byte sectors: is this an NTFS, FAT16, FAT32 or
// exFAT boot sector, a partition table, the start of a FAT32 table? Pure
// functions over the bytes; they read nothing else.
//
// Boot sector fields used (byte offsets, little-endian):
//
//   off  size  NTFS                FAT16              FAT32              exFAT
//   0    1     jump 0xEB (or [2]=0x90)  same          0xEB or 0xE9       same as NTFS
//   3    4     "NTFS"              -                  -                  "EXFA", [7]='T'
//   11   2     bytes/sector        bytes/sector       bytes/sector       -
//   13   1     sectors/cluster*    sectors/cluster    sectors/cluster    -
//   14   2     -                   reserved sectors   reserved sectors   -
//   16   1     -                   FAT count          FAT count          -
//   17   2     -                   root entries (>0)  root entries (0)   -
//   21   1     media 0xF8          media 0xF8         0xF8 or 0xF0       -
//   22   2     -                   sectors/FAT        0                  -
//   24   2     sectors/track       sectors/track      -                  -
//   26   2     heads               heads              -                  -
//   32   4     -                   total sectors      total sectors      -
//   36   4     -                   (sectors/FAT)      sectors/FAT        -
//   39   4     -                   serial             -                  -
//   40   8     total sectors       -                  -                  -
//   44   4     -                   -                  root cluster       -
//   48   8     MFT cluster         -                  -                  -
//   54   5     -                   "FAT16"            -                  -
//   56   8     MFT mirror cluster  -                  -                  -
//   64   1     record size*        -                  -                  -
//   67   4     -                   -                  serial             -
//   72   8     serial (low 32)     -                  -                  volume length
//   80   4     -                   -                  -                  FAT offset
//   82   5     -                   -                  "FAT32"            -
//   84   4     -                   -                  -                  FAT length
//   88   4     -                   -                  -                  heap offset
//   96   4     -                   -                  -                  root cluster
//   100  4     -                   -                  -                  serial
//   108  1     -                   -                  -                  bytes/sector shift (9)
//   109  1     -                   -                  -                  sectors/cluster shift
//   510  2     0x55 0xAA everywhere
//   * NTFS encodings: parsentfs/NtfsGeometry.h
#pragma once

#include <cstdint>
#include <span>

#include "base/ByteView.h"

namespace kestrun {

constexpr uint64_t kMinPartitionSectors = 102400;  // a partition or gap must be larger to count

enum class BootSectorKind { kNone, kNtfs, kFat16, kFat32, kExfat };

bool IsPowerOfTwoCluster(uint8_t sectorsPerCluster);
// Where a candidate boot sector came from. The NTFS and FAT16 tests ask for
// the 63-sector / 255-head geometry that Windows writes, which keeps stray
// sectors out of a scan; a sector that a partition table entry (or sector 0
// of the source, or a volume's own device) names as a volume start is not
// held to it, because tools on other systems write other geometry (mkntfs on
// a file: 0/0; mkfs.vfat on a stick: 32/64) and those volumes are real. A
// scanned FAT16 sector with mkfs.fat's 32-sector geometry passes when its
// other fields are sound.
enum class BootSectorOrigin { kScanned, kNamed };

bool IsNtfsBootSector(const uint8_t* sector, BootSectorOrigin origin = BootSectorOrigin::kScanned);
bool IsFat16BootSector(const uint8_t* sector, BootSectorOrigin origin = BootSectorOrigin::kScanned);
bool IsFat32BootSector(const uint8_t* sector);
bool IsExfatBootSector(const uint8_t* sector);
// NTFS, FAT16, FAT32, exFAT in this order; the first that passes.
BootSectorKind ClassifyBootSector(const uint8_t* sector, BootSectorOrigin origin = BootSectorOrigin::kScanned);
bool HasBootSignature(const uint8_t* sector);
bool HasExfatSignature(const uint8_t* sector);

// A 16-byte MBR/EBR entry.
struct TableEntry {
  uint8_t bootFlag = 0;
  uint8_t type = 0;
  uint32_t firstSector = 0;
  uint32_t sectorCount = 0;
  bool IsExtended() const { return type == 5 || type == 15; }
  // Non-zero type and start, large enough, a known type, a valid boot flag:
  // the test for a table met by a scan.
  bool Plausible() const;
  // An entry of the table at sector 0 that names a partition, whatever its
  // size or type: non-zero type, start and count, a valid boot flag.
  bool Named() const;
};
TableEntry ReadTableEntry(const uint8_t* sector, int index);
// A sector with 0x55AA whose entries look like a partition table.
bool IsPartitionTableSector(const uint8_t* sector);

// The first sector of a FAT32 table (or its second sector)?
bool IsFat32TableStart(const uint8_t* sector);
// A FAT buffer of at least two sectors that begins with a "USBC" block:
// shift it down one sector, or put a standard FAT32 start in its place.
void RepairUsbFatBuffer(uint8_t* buffer, size_t bytes);

// Geometry read from a FAT boot sector.
struct FatGeometry {
  uint32_t bytesPerSector = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t reservedSectors = 0;
  uint32_t fatCount = 0;
  uint32_t rootEntries = 0;
  uint32_t sectorsPerFat = 0;
  uint32_t totalSectors = 0;
  uint32_t rootCluster = 0;
  bool fat32 = false;
};
FatGeometry ReadFatGeometry(const uint8_t* sector);

}  // namespace kestrun
