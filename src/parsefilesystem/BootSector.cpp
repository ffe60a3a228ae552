#include "parsefilesystem/BootSector.h"

#include <cstring>

#include "parsefilesystem/parsentfs/NtfsGeometry.h"

namespace kestrun {
namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
bool JumpOk(const uint8_t* s) { return s[0] == 0xEB || s[2] == 0x90; }
bool SectorSizeOk(const uint8_t* s) {
  const uint16_t b = U16(s + 11);
  return b == 512 || b == 1024 || b == 2048 || b == 4096;
}
bool GeometryOk(const uint8_t* s, BootSectorOrigin origin) {
  return origin == BootSectorOrigin::kNamed || U16(s + 24) == 63 || U16(s + 26) == 255;
}
// mkfs.fat on an image or a device without geometry writes 32 sectors per
// track and a power-of-two head count (4 or 8 on small volumes). Such a
// sector met by a scan counts when the rest of its layout is sound.
bool MkfsFatGeometry(const uint8_t* s) {
  const uint16_t heads = U16(s + 26);
  const uint32_t total = U16(s + 19) ? U16(s + 19) : U32(s + 32);
  return U16(s + 24) == 32 && heads >= 2 && heads <= 128 && (heads & (heads - 1)) == 0 && U16(s + 14) != 0 &&
         U16(s + 17) != 0 && U16(s + 17) % 16 == 0 && U16(s + 22) != 0 && total > U16(s + 14);
}

}  // namespace

bool IsPowerOfTwoCluster(uint8_t c) { return c != 0 && (c & (c - 1)) == 0; }
bool HasBootSignature(const uint8_t* s) { return s[510] == 0x55 && s[511] == 0xAA; }
bool HasExfatSignature(const uint8_t* s) { return std::memcmp(s + 3, "EXFAT", 5) == 0; }

bool IsNtfsBootSector(const uint8_t* s, BootSectorOrigin origin) {
  // Clusters above 64 KiB and records counted in clusters (clusters below
  // 1 KiB) have their own encodings; NtfsSizesOk reads both.
  return HasBootSignature(s) && JumpOk(s) && SectorSizeOk(s) && NtfsSizesOk(s) && s[21] == 0xF8 &&
         GeometryOk(s, origin) && std::memcmp(s + 3, "NTFS", 4) == 0;
}

bool IsFat16BootSector(const uint8_t* s, BootSectorOrigin origin) {
  return HasBootSignature(s) && JumpOk(s) && SectorSizeOk(s) && IsPowerOfTwoCluster(s[13]) &&
         (s[16] == 1 || s[16] == 2) && s[21] == 0xF8 && (GeometryOk(s, origin) || MkfsFatGeometry(s)) &&
         std::memcmp(s + 54, "FAT16", 5) == 0;
}

bool IsFat32BootSector(const uint8_t* s) {
  return HasBootSignature(s) && std::memcmp(s + 82, "FAT32", 5) == 0 && (s[0] == 0xEB || s[0] == 0xE9) &&
         SectorSizeOk(s) && IsPowerOfTwoCluster(s[13]) && (s[16] == 1 || s[16] == 2) && (s[21] == 0xF8 || s[21] == 0xF0);
}

bool IsExfatBootSector(const uint8_t* s) {
  return HasBootSignature(s) && JumpOk(s) && HasExfatSignature(s) && s[108] == 9 && s[109] <= 16;
}

BootSectorKind ClassifyBootSector(const uint8_t* s, BootSectorOrigin origin) {
  if (IsNtfsBootSector(s, origin)) return BootSectorKind::kNtfs;
  if (IsFat16BootSector(s, origin)) return BootSectorKind::kFat16;
  if (IsFat32BootSector(s)) return BootSectorKind::kFat32;
  if (IsExfatBootSector(s)) return BootSectorKind::kExfat;
  return BootSectorKind::kNone;
}

bool TableEntry::Named() const { return type != 0 && firstSector != 0 && sectorCount != 0 && (bootFlag == 0x00 || bootFlag == 0x80); }

bool TableEntry::Plausible() const {
  return type != 0 && firstSector != 0 && sectorCount > kMinPartitionSectors - 1 && (type < 29 || type == 238) &&
         (bootFlag == 0x00 || bootFlag == 0x80);
}

TableEntry ReadTableEntry(const uint8_t* s, int index) {
  const uint8_t* e = s + 446 + 16 * index;
  TableEntry t;
  t.bootFlag = e[0];
  t.type = e[4];
  t.firstSector = U32(e + 8);
  t.sectorCount = U32(e + 12);
  return t;
}

bool IsPartitionTableSector(const uint8_t* s) {
  if (!HasBootSignature(s)) return false;
  for (int i = 0; i < 4; ++i)
    if (ReadTableEntry(s, i).Plausible()) return true;
  return false;
}

bool IsFat32TableStart(const uint8_t* s) {
  // The tests below need more than 96 of the 125 entries to be 0, 0x0FFFFFFF
  // or a small cluster number; a first look at 29 of them (no branches, so the
  // compiler vectorises it) turns away the sectors where none is.
  int plain = 0;
  for (uint32_t i = 2; i < 31; ++i) {
    uint32_t e;
    std::memcpy(&e, s + 4 * i, 4);
    plain += (e & 0xFFFFFF00u) == 0 || e == 0x0FFFFFFFu;
  }
  if (plain == 0) return false;
  int j = 0, k = 0, t = 0, other = 0;
  for (uint32_t i = 2; i <= 126; ++i) {
    const uint32_t e = U32(s + 4 * i);
    if (e == i + 1) ++j;
    else if (e == 0 || e == 0x0FFFFFFF) ++k;
    else if (e == i + 129) ++t;
    // Every test below needs more than 96 of the 125 entries: stop early
    // on sectors that are plainly something else.
    else if (++other > 28) return false;
  }
  if (j < t) return t > 1 && t + k > 96;
  return (j > 1 && j + k > 96) || (U32(s) == 0x0FFFFFF8 && k > 96);
}

void RepairUsbFatBuffer(uint8_t* b, size_t bytes) {
  if (bytes < 1024 || std::memcmp(b, "USBC", 4) != 0) return;
  if (IsFat32TableStart(b + 512)) {
    std::memmove(b, b + 512, bytes - 512);
    std::memset(b + bytes - 512, 0, 512);
    return;
  }
  auto put = [&](uint32_t i, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[4 * i + k] = static_cast<uint8_t>(v >> (8 * k));
  };
  put(0, 0x0FFFFFF8);
  put(1, 0xFFFFFFFF);
  for (uint32_t i = 2; i <= 7; ++i) put(i, 0x0FFFFFFF);
  for (uint32_t i = 8; i <= 127; ++i) put(i, i + 1);
}

FatGeometry ReadFatGeometry(const uint8_t* s) {
  FatGeometry g;
  g.bytesPerSector = U16(s + 11);
  g.sectorsPerCluster = s[13];
  g.reservedSectors = U16(s + 14);
  g.fatCount = s[16];
  g.rootEntries = U16(s + 17);
  g.sectorsPerFat = U16(s + 22) ? U16(s + 22) : U32(s + 36);
  // Volumes below 65,536 sectors keep their size in the 16-bit field at 19.
  g.totalSectors = U32(s + 32) ? U32(s + 32) : U16(s + 19);
  g.fat32 = g.rootEntries == 0;
  g.rootCluster = g.fat32 ? U32(s + 44) : 0;
  return g;
}

}  // namespace kestrun
