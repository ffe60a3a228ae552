// Confirmation of boot sectors found by a scan, and building from them.
#include <cstring>

#include "base/ByteView.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/parseexfat/ExfatEntrySet.h"
#include "parsefilesystem/parsentfs/NtfsGeometry.h"
#include "parsefilesystem/parsentfs/NtfsRecord.h"

namespace kestrun {
namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Entry 0 must read 0xFFF8; then more than 192 of the 254 entries 2 to 255 must be free (0) or
// point to the next cluster. Entry 5 holding 6 counts; an end-of-chain mark does not.
bool Fat16TableStart(const uint8_t* b) {
  if (U16(b) != 0xFFF8) return false;
  int good = 0;
  for (uint32_t i = 2; i <= 255; ++i) {
    const uint16_t e = U16(b + 2 * i);
    if (e == 0 || e == i + 1) ++good;
  }
  return good > 192;
}

bool FatTableAt(SectorSource& source, uint64_t lba, bool fat32) {
  uint8_t buf[1024];
  if (!ReadSectorsToEnd(source, lba, 2, buf)) return false;
  if (fat32) {
    RepairUsbFatBuffer(buf, sizeof buf);
    return IsFat32TableStart(buf);
  }
  return Fat16TableStart(buf);
}

}  // namespace

// Tests the boot sector against the MFT it points to: of the first 64 records, at least 17 must
// carry their own index at offset 44. Here lba is the supposed volume start, not where boot was
// read, which lets the backup check reuse this.
bool ConfirmNtfs(SectorSource& source, const uint8_t* boot, uint64_t lba) {
  const NtfsGeometry g = ReadNtfsGeometry(boot, lba);
  if (g.sectorsPerCluster == 0) return false;
  std::vector<uint8_t> recs;
  if (!ReadFileRecords(source, lba + g.mftCluster * g.sectorsPerCluster, 64, recs, g.recordBytes)) return false;
  int matching = 0;
  for (uint32_t i = 0; i < 64; ++i) {
    ByteView r(recs.data() + static_cast<size_t>(i) * g.recordBytes, g.recordBytes);
    // A record too short for the field yields ~0u, which no index below 64 can equal.
    if (r.u32(44).value_or(~0u) == i) ++matching;
  }
  return matching > 16;
}

bool ConfirmNtfsBackup(SectorSource& source, const uint8_t* boot, uint64_t lba, uint64_t* start) {
  // The backup is the volume's last sector; with sectors above 512 bytes it
  // sits at the start of that sector.
  const uint64_t total = NtfsVolumeSectors(boot);
  // A backup at LBA 3048 with a total of 1000 puts the start at 2048. The lba < total test comes
  // first so the subtraction cannot wrap.
  if (total == 0 || lba < total || !ConfirmNtfs(source, boot, lba - total)) return false;
  *start = lba - total;
  return true;
}

bool ConfirmFat(SectorSource& source, const uint8_t* boot, uint64_t lba) {
  if (HasExfatSignature(boot)) return false;
  const FatGeometry g = ReadFatGeometry(boot);
  const uint64_t fat = lba + g.reservedSectors;
  if (FatTableAt(source, fat, g.fat32)) return true;
  // The second FAT is tried when the first does not pass. With a FAT size of 0 it would be the
  // same sector again.
  return g.fatCount == 2 && g.sectorsPerFat != 0 && FatTableAt(source, fat + g.sectorsPerFat, g.fat32);
}

bool ConfirmFatBackup(SectorSource& source, const uint8_t* boot, uint64_t lba, uint64_t* start) {
  // The copy sits 6 sectors in, so 2054 leads to 2048. LBA 6 is the lowest that does not wrap,
  // giving start 0.
  if (lba <= 5 || !ConfirmFat(source, boot, lba - 6)) return false;
  *start = lba - 6;
  return true;
}

namespace {

bool ExfatAt(SectorSource& source, const uint8_t* boot, uint64_t l) {
  ByteView b(boot, 512);
  const uint32_t fatOffset = b.u32(80).value_or(0);
  const uint32_t heap = b.u32(88).value_or(0);
  const uint32_t root = b.u32(96).value_or(0);
  const uint8_t shift = boot[109];
  // Clusters are numbered from 2, so a smaller root would wrap below. With a shift of at most 25,
  // the 32-bit cluster number stays within 64 bits.
  if (root < 2 || shift > 25) return false;
  // With heap 4096, root 4 and shift 6 this is l + 4096 + 2 * 64 = l + 4224.
  const uint64_t rootLba = l + heap + (static_cast<uint64_t>(root - 2) << shift);
  uint8_t sector[512];
  if (!ReadSkipUsbWrapper(source, rootLba, 1, sector) || !LooksLikeExfatRootSector(sector)) return false;
  return ReadSectorsToEnd(source, l + fatOffset, 1, sector) && sector[0] == 0xF8;
}

}  // namespace

bool ConfirmExfat(SectorSource& source, const uint8_t* boot, uint64_t lba, uint64_t* start) {
  if (ExfatAt(source, boot, lba)) {
    *start = lba;
    return true;
  }
  // The given LBA failed as a main boot sector, so it is tried as the copy 12 sectors in. *start
  // is written only on success.
  if (lba >= 12 && ExfatAt(source, boot, lba - 12)) {
    *start = lba - 12;
    return true;
  }
  return false;
}

bool BuildFromBootSector(SectorSource& source, const uint8_t* boot, uint64_t lba, PartInfo& out) {
  // Some card readers return their command block in place of a sector: a
  // boot sector right after one really starts at the command block's LBA.
  if (lba > 0 && IsUsbWrapperSector(source, lba - 1)) --lba;
  const BootSectorKind kind = ClassifyBootSector(boot);
  ByteView b(boot, 512);
  uint64_t start = lba;
  out.Clear();
  // The label readers below take their geometry from out.bootSector and out.startLba, so both must
  // be set before they run.
  std::memcpy(out.bootSector.data(), boot, 512);
  if (kind == BootSectorKind::kNtfs &&
      (ConfirmNtfs(source, boot, lba) || ConfirmNtfsBackup(source, boot, lba, &start))) {
    out.startLba = start;
    out.sectorCount = NtfsVolumeSectors(boot);
    out.fsType = kFsNtfs;
    out.volumeSerial = b.u32(72).value_or(0);
    // The result is ignored: a confirmed volume without a readable label is still reported.
    ReadNtfsLabel(source, out);
    return true;
  }
  if ((kind == BootSectorKind::kFat16 || kind == BootSectorKind::kFat32) &&
      (ConfirmFat(source, boot, lba) || ConfirmFatBackup(source, boot, lba, &start))) {
    out.startLba = start;
    out.sectorCount = ReadFatGeometry(boot).totalSectors;
    out.fsType = kind == BootSectorKind::kFat32 ? kFsFat32 : kFsFat16;
    out.volumeSerial = b.u32(kind == BootSectorKind::kFat32 ? 67 : 39).value_or(0);
    ReadFatLabel(source, out);
    return true;
  }
  if (kind == BootSectorKind::kExfat && ConfirmExfat(source, boot, lba, &start)) {
    out.startLba = start;
    out.sectorCount = b.u64(72).value_or(0);
    out.fsType = kFsExfat;
    out.volumeSerial = b.u32(100).value_or(0);
    ReadExfatLabel(source, out);
    return true;
  }
  out.Clear();
  return false;
}

}  // namespace kestrun
