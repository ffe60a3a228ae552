/*
 * Names the structure held in one 512-byte sector from its bytes, using its position only for MBR,
 * EBR and GPT header. Tests run in a fixed order and the first match returns, so a sector ending
 * in 0x55 0xAA never reaches the record and GPT tests. FatDirTestOn supplies the per-region answer
 * meant for fatDirTest, and no state is kept between calls.
 */
#include "engine/pipeline/SectorClassifier.h"

#include <cstring>

#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/parsefat/FatTree.h"

namespace kestrun {
namespace {

uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool FileRecordHeader(const uint8_t* s) {
  if (std::memcmp(s, "FILE", 4) != 0 || U16(s + 0x14) != 0x38 || U32(s + 0x1C) != 0x400) return false;
  const uint32_t used = U32(s + 0x18);
  if (used > 0x400 || used % 8) return false;
  // The check above fixed the first attribute's offset at 0x38, so this is its type; 0xFFFFFFFF
  // ends an attribute list, meaning an empty record.
  const uint32_t first = U32(s + 0x38);
  return first == 0x10 || first == 0x20 || first == 0x30 || first == 0x50 || first == 0x80 || first == 0xFFFFFFFF;
}

}  // namespace

uint32_t ClassifySector(const uint8_t* s, uint64_t lba, bool fatDirTest) {
  if (s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0) return kSectorNone;
  // A first entry with attribute bit 0x40 is no directory entry (long-name
  // and label entries do not have it): half of all noise stops here.
  if (fatDirTest && s[0] != 0 && !(s[11] & 0x40) && IsFatDirectorySector(s, 512)) return kSectorFatDir;
  if (s[510] == 0x55 && s[511] == 0xAA) {
    uint32_t kind = kSectorNone;
    switch (ClassifyBootSector(s)) {
      case BootSectorKind::kNtfs: kind = kSectorNtfsBoot; break;
      case BootSectorKind::kFat16: kind = kSectorFat16Boot; break;
      case BootSectorKind::kFat32: kind = kSectorFat32Boot; break;
      case BootSectorKind::kExfat: kind = kSectorExfatBoot; break;
      default: break;
    }
    // Tested last so that a partition table overrides a boot sector kind found above.
    if (IsPartitionTableSector(s)) kind = lba == 0 ? kSectorMbr : kSectorEbr;
    return kind;
  }
  if (FileRecordHeader(s)) return kSectorFileRecord;
  if (std::memcmp(s, "INDX", 4) == 0) return kSectorIndexRecord;
  if (lba == 1 && std::memcmp(s, "EFI PART", 8) == 0) return kSectorGptHeader;
  return kSectorNone;
}

bool FatDirTestOn(const PartInfo& region) {
  if (region.fsType == kFsFat32) return true;
  if (!region.volumePath.empty() && (region.sectorCount & ~0x1FFFFFull) < 0x5000000) return true;
  // Sizes round down to whole GiB (0x200000 sectors). An unset deviceSectors of 0 passes as well.
  return (region.deviceSectors & ~0x1FFFFFull) < 0x19000000;
}

uint8_t SectorFillByte(const uint8_t* s) {
  // Scans backward: if bytes 18 and 19 are the last with data, w is 9 and the result 10.
  for (int w = 255; w >= 0; --w)
    if (s[2 * w] || s[2 * w + 1]) return static_cast<uint8_t>(w + 1 > 255 ? 255 : w + 1);
  return 0;
}

}  // namespace kestrun
