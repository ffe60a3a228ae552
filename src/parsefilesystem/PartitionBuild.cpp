// Building PartInfo entries from boot sectors and table entries, with their
// labels and free space.
#include <bit>
#include <cstring>

#include "base/ByteView.h"
#include "base/Utf.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/parsentfs/NtfsGeometry.h"
#include "parsefilesystem/parsentfs/NtfsRecord.h"
#include "platform/CodePage.h"

namespace kestrun {
namespace {

// ReadFatFreeSpace holds the whole FAT in memory and gives up on one larger than this, which is
// 33,554,432 FAT32 entries.
constexpr uint64_t kMaxFatBytes = 128ull << 20;

// Must run first in each builder, because it overwrites all of out with the device's entry and
// then resets what belongs to a single volume. The label and free-space readers depend on the boot
// sector and start set here, and they leave their field alone when they fail, so the device's own
// label must not survive.
void SetCommon(PartInfo& out, const PartInfo& device, const uint8_t* boot, uint64_t start) {
  out = device;
  out.startLba = start;
  out.rangeStart = start;
  std::memcpy(out.bootSector.data(), boot, 512);
  out.sourceKind = kSourcePartition;
  out.devicePath = device.devicePath;
  out.label.clear();
  out.freeSectors = 0;
  out.isVolume = 0;
  out.mountPoint.clear();
  out.volumePath.clear();
}

std::string LocalDisk(SectorSource& s) { return s.context().Lang("LocalDisk"); }

}  // namespace

const char* FsTypeName(uint32_t fsType) {
  switch (fsType) {
    case kFsNtfs: return "NTFS";
    case kFsFat16: return "FAT";
    case kFsFat32: return "FAT32";
    case kFsExfat: return "exFAT";
    case kFsFat32Rebuilt: return "FAT32";
    case kFsExfatRebuilt: return "exFAT";
    default: return "";
  }
}

// For NTFS, label "Data" mounted at "D:" gives "Data (D: NTFS)", and without a mount point "Data
// (*: NTFS)". A label of more than 31 UTF-16 units is left out. Other file systems show just the
// label, or localDiskText when it is empty. Label and fsName must be set before the call.
std::string PartitionTitle(const PartInfo& p, const std::string& localDiskText) {
  if (p.fsType == kFsNtfs) {
    const size_t chars = Utf16Length(p.label);
    std::string t = chars >= 1 && chars <= 31 ? p.label : std::string();
    t += p.mountPoint.empty() ? " (*: " : " (" + p.mountPoint + " ";
    return t + p.fsName + ")";
  }
  return p.label.empty() ? localDiskText : p.label;
}

// Does not check that boot really is NTFS; the caller has decided that, and the result is true
// even when label or free space cannot be read. A length of 0 means no limit from a table.
bool BuildNtfsPart(const PartInfo& device, SectorSource& source, const uint8_t* boot, uint64_t start, uint64_t length,
                   PartInfo& out) {
  SetCommon(out, device, boot, start);
  ByteView b(boot, 512);
  out.sectorCount = NtfsVolumeSectors(boot);
  // The smaller size wins: a boot sector claiming 2,000,000 sectors in a region of 1,500,000 gives
  // 1,500,000. This has to come before the free-space call, which subtracts the used sectors from
  // sectorCount.
  if (length && length < out.sectorCount) out.sectorCount = length;
  out.fsType = kFsNtfs;
  out.fsName = "NTFS";
  out.volumeSerial = b.u32(72).value_or(0);
  ReadNtfsLabel(source, out);
  out.title = PartitionTitle(out, LocalDisk(source));
  if (!ReadNtfsFreeSpace(source, out)) out.freeSectors = 0;
  return true;
}

bool BuildFatPart(const PartInfo& device, SectorSource& source, const uint8_t* boot, uint64_t start, uint64_t length,
                  PartInfo& out) {
  SetCommon(out, device, boot, start);
  const FatGeometry g = ReadFatGeometry(boot);
  out.sectorCount = g.totalSectors;
  // FAT stores its sector count in at most 32 bits, so a length of 2^32 or more could not shorten
  // it.
  if (length && length < (1ull << 32) && length < out.sectorCount) out.sectorCount = length;
  // The geometry decides between FAT16 and FAT32 here, not the kind the caller classified; both
  // kinds come through this builder.
  out.fsType = g.fat32 ? kFsFat32 : kFsFat16;
  out.fsName = g.fat32 ? "FAT32" : "FAT";
  out.volumeSerial = ByteView(boot, 512).u32(g.fat32 ? 67 : 39).value_or(0);
  ReadFatLabel(source, out);
  out.title = PartitionTitle(out, LocalDisk(source));
  if (!ReadFatFreeSpace(source, out)) out.freeSectors = 0;
  return true;
}

bool BuildExfatPart(const PartInfo& device, SectorSource& source, const uint8_t* boot, uint64_t start, uint64_t length,
                    PartInfo& out) {
  SetCommon(out, device, boot, start);
  ByteView b(boot, 512);
  out.sectorCount = b.u64(72).value_or(0);
  if (length && length < out.sectorCount) out.sectorCount = length;
  out.fsType = kFsExfat;
  out.fsName = "exFAT";
  out.volumeSerial = b.u32(100).value_or(0);
  ReadExfatLabel(source, out);
  if (!ReadExfatFreeSpace(source, out)) out.freeSectors = 0;
  out.title = PartitionTitle(out, LocalDisk(source));
  return true;
}

namespace {

// A region whose first sector is no boot sector may still hold its volume:
// FAT32 keeps a copy 6 sectors in, exFAT 12 sectors in, NTFS in the
// volume's last sector. A copy counts when what it points to confirms it.
bool BuildFromBackupBootSector(const PartInfo& device, SectorSource& source, uint64_t start, uint64_t length,
                               PartInfo& out) {
  uint8_t b[512];
  // ConfirmFat gets start rather than start + 6, so the copy counts only if the FAT lies where a
  // volume beginning at this region would have it.
  if (length > 6 && ReadSectorsToEnd(source, start + 6, 1, b) && IsFat32BootSector(b) && ConfirmFat(source, b, start))
    return BuildFatPart(device, source, b, start, length, out);
  uint64_t confirmedAt = 0;
  // ConfirmExfat also accepts a volume 12 sectors before the LBA it is given. The comparison with
  // start drops that case, since such a volume would begin outside the region.
  if (length > 12 && ReadSectorsToEnd(source, start + 12, 1, b) && IsExfatBootSector(b) &&
      ConfirmExfat(source, b, start, &confirmedAt) && confirmedAt == start)
    return BuildExfatPart(device, source, b, start, length, out);
  // The last sector, or the last 4 KiB one of a volume with 4 KiB sectors.
  for (const uint64_t back : {1u, 8u})
    if (length > back && ReadSectorsToEnd(source, start + length - back, 1, b) &&
        IsNtfsBootSector(b, BootSectorOrigin::kNamed) && NtfsVolumeSectors(b) < length && ConfirmNtfs(source, b, start))
      return BuildNtfsPart(device, source, b, start, length, out);
  return false;
}

}  // namespace

// Returns false only for an empty region. The first sector is tried, then the backup copies, and
// if neither builds a volume the region is still listed, without a file system.
bool BuildFromRegion(const PartInfo& device, SectorSource& source, uint64_t start, uint64_t length, PartInfo& out) {
  if (length == 0) return false;
  uint8_t s[512];
  // The result is kept because s holds nothing usable after a failed read; the fallback below asks
  // again before it looks at s.
  const bool read = ReadSectorsToEnd(source, start, 1, s);
  bool built = false;
  if (read) {
    switch (ClassifyBootSector(s, BootSectorOrigin::kNamed)) {
      case BootSectorKind::kNtfs: built = BuildNtfsPart(device, source, s, start, length, out); break;
      case BootSectorKind::kFat16:
      case BootSectorKind::kFat32: built = BuildFatPart(device, source, s, start, length, out); break;
      case BootSectorKind::kExfat: built = BuildExfatPart(device, source, s, start, length, out); break;
      case BootSectorKind::kNone: break;
    }
  }
  // Also reached when the first sector could not be read, as a copy further in may still be
  // readable.
  if (!built) built = BuildFromBackupBootSector(device, source, start, length, out);
  if (built) {
    // tableSectors keeps the length given by the caller while sectorCount holds the file system's
    // size: a 900,000-sector volume in a 1,000,000-sector region keeps both numbers.
    out.tableSectors = length;
    return true;
  }
  out = device;
  out.startLba = out.rangeStart = start;
  out.sectorCount = out.tableSectors = length;
  out.freeSectors = 0;
  out.fsType = kFsNone;
  out.fsName.clear();
  out.label.clear();
  out.isVolume = 0;
  out.mountPoint.clear();
  out.volumePath.clear();
  // The boot signature alone separates the two fallback kinds, and the title below follows from
  // the choice. An unreadable sector counts as having no signature.
  out.sourceKind = read && HasBootSignature(s) ? kSourcePartition : kSourceUnknownFs;
  if (read) std::memcpy(out.bootSector.data(), s, 512);
  out.title = source.context().Lang(out.sourceKind == kSourcePartition ? "LostPart" : "OtherPart");
  return true;
}

// Takes the file system mainly from the entry's type byte, not from a confirmed boot sector. base
// is added to the entry's first sector. Fails only when a partition's first sector cannot be read;
// extended entries are not read at all.
bool BuildFromTableEntry(PartInfo& out, SectorSource& source, const TableEntry& e, uint64_t base) {
  out.Clear();
  out.bootable = e.bootFlag == 0x80 ? 1 : 0;
  out.entryKind = e.IsExtended() ? 2 : 3;
  out.startLba = out.rangeStart = base + e.firstSector;
  out.sectorCount = out.tableSectors = e.sectorCount;
  out.devicePath = source.devicePath;
  if (out.entryKind == 3 && !ReadSectorsToEnd(source, out.startLba, 1, out.bootSector.data())) return false;
  const uint8_t* b = out.bootSector.data();
  const bool exfatSig = HasExfatSignature(b);
  const bool ntfsSig = std::memcmp(b + 3, "NTFS", 4) == 0;
  switch (e.type) {
    // Type 7 is shared by NTFS and exFAT, so the signature in the boot sector has to settle it.
    case 7: out.fsType = exfatSig ? kFsExfat : kFsNtfs; break;
    case 4: case 6: case 14: case 20: case 22: case 30: out.fsType = kFsFat16; break;
    case 11: case 12: case 27: case 28: out.fsType = kFsFat32; break;
    // A type not listed above still becomes NTFS when the sector carries that name at byte 3.
    default: out.fsType = (e.type == 23 || ntfsSig) ? kFsNtfs : kFsNone; break;
  }
  ByteView bv(b, 512);
  if (out.fsType == kFsExfat) {
    ReadExfatLabel(source, out);
    if (!ReadExfatFreeSpace(source, out)) out.freeSectors = 0;
    out.volumeSerial = bv.u32(100).value_or(0);
  } else if (out.fsType == kFsFat16 || out.fsType == kFsFat32) {
    ReadFatLabel(source, out);
    out.volumeSerial = bv.u32(out.fsType == kFsFat32 ? 67 : 39).value_or(0);
  } else if (out.fsType == kFsNtfs) {
    ReadNtfsLabel(source, out);
    out.volumeSerial = bv.u32(72).value_or(0);
  }
  out.fsName = FsTypeName(out.fsType);
  // Comes after the readers, which leave the label alone when they find none.
  if (out.label.empty()) out.label = source.context().Lang("LocalDisk");
  return true;
}

// The volume name is an attribute of MFT record 3. The record is looked up through the MFT's
// extents, and p.label changes only on success.
bool ReadNtfsLabel(SectorSource& source, PartInfo& p) {
  const NtfsGeometry g = ReadNtfsGeometry(p.bootSector.data(), p.startLba);
  std::vector<SectorExtent> mft;
  if (!LocateMft(source, g, mft)) return false;
  auto lba = MftRecordLba(mft, 3, g.RecordSectors());
  std::vector<uint8_t> rec, value;
  if (!lba || !ReadFileRecords(source, *lba, 1, rec, g.recordBytes)) return false;
  ByteView r(rec.data(), rec.size());
  if (!r.startsWith("FILE") || !ReadAttributeValue(source, g, r, kAttrVolumeName, 520, value)) return false;
  std::u16string name;
  // Two bytes make one UTF-16 unit, low byte first, so 0x41 0x00 is "A". An odd last byte is
  // dropped: 5 bytes give 2 units.
  for (size_t i = 0; i + 1 < value.size(); i += 2) name.push_back(static_cast<char16_t>(value[i] | (value[i + 1] << 8)));
  p.label = Utf16ToUtf8(name);
  return true;
}

// Counts the set bits of the cluster bitmap, whose file is MFT record 6, and subtracts the used
// sectors from p.sectorCount. On failure freeSectors keeps its old value, so the callers set it to
// 0 themselves.
bool ReadNtfsFreeSpace(SectorSource& source, PartInfo& p) {
  const NtfsGeometry g = ReadNtfsGeometry(p.bootSector.data(), p.startLba);
  if (g.sectorsPerCluster == 0) return false;
  std::vector<uint8_t> rec;
  // Record 6 is addressed straight from the MFT's first cluster, which takes the first seven
  // records to be contiguous. With 8 sectors per cluster, MFT cluster 786,432 and 2-sector
  // records, it lies 6,291,456 + 12 sectors after the start.
  const uint64_t bitmapRecord = g.startLba + g.mftCluster * g.sectorsPerCluster + 6ull * g.RecordSectors();
  if (!ReadFileRecords(source, bitmapRecord, 1, rec, g.recordBytes)) return false;
  ByteView r(rec.data(), rec.size());
  auto at = FindAttribute(r, kAttrData);
  if (!r.startsWith("FILE") || !at) return false;
  auto attr = r.sub(*at, r.u32(*at + 4).value_or(0));
  // Byte 8 is 1 for a non-resident attribute. Only that form has the data size at 48 and the run
  // list offset at 32 that are read next.
  if (!attr || attr->u8(8).value_or(0) != 1) return false;
  uint64_t bytesLeft = attr->u64(48).value_or(0);
  std::vector<NtfsRun> runs;
  if (!DecodeRunList(attr->from(attr->u16(32).value_or(0)), runs)) return false;
  // Count the set bits as the bitmap streams by; it can be large. Bits past
  // the last cluster (the bitmap is kept in whole 8-byte words, and with
  // large clusters those words hold more bits than the volume has clusters)
  // are no clusters.
  bytesLeft = std::min<uint64_t>(bytesLeft, (g.totalSectors / g.sectorsPerCluster + 7) / 8);
  const uint64_t clusters = g.totalSectors / g.sectorsPerCluster;
  uint64_t used = 0, bit = 0;
  std::vector<uint8_t> buf;
  for (const auto& e : RunsToExtents(runs, g.startLba, g.sectorsPerCluster)) {
    for (uint64_t done = 0; done < e.sectorCount && bytesLeft > 0;) {
      // Each read stops at the end of the extent, at 2048 sectors (1 MiB), or at the sector
      // holding the last bitmap byte needed, whichever comes first.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({e.sectorCount - done, 2048, (bytesLeft + 511) / 512}));
      buf.resize(static_cast<size_t>(n) * 512);
      if (!ReadSectorsToEnd(source, e.firstLba + done, n, buf.data())) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytesLeft));
      // bit runs on across reads and extents, as the extents are consecutive pieces of one bitmap.
      for (size_t i = 0; i < take; ++i, bit += 8) {
        // With 1001 clusters the cap above leaves 126 bytes. At the last one bit is 1000, so the
        // mask is 1 and a single bit counts. The same cap keeps bit below clusters, so the
        // subtraction cannot wrap.
        const unsigned mask = clusters - bit >= 8 ? 0xFFu : (1u << (clusters - bit)) - 1;
        used += static_cast<uint64_t>(std::popcount(static_cast<unsigned>(buf[i]) & mask));
      }
      bytesLeft -= take;
      done += n;
    }
  }
  const uint64_t usedSectors = used * g.sectorsPerCluster;
  // sectorCount may have been cut to the table's length while the bitmap covers the whole volume,
  // so used can exceed it; the result then stays at 0.
  p.freeSectors = p.sectorCount > usedSectors ? p.sectorCount - usedSectors : 0;
  return true;
}

namespace {

// FAT16 has its root folder right after the FATs; FAT32 keeps it in a cluster of the data area.
// Start 2048, 32 reserved sectors, two FATs of 1000 and 8 sectors per cluster put FAT32 root
// cluster 2 at 4080 and cluster 3 at 4088.
std::optional<uint64_t> FatRootSector(const PartInfo& p) {
  const FatGeometry g = ReadFatGeometry(p.bootSector.data());
  uint64_t lba = p.startLba + g.reservedSectors + static_cast<uint64_t>(g.fatCount) * g.sectorsPerFat;
  if (g.fat32) {
    if (g.rootCluster < 2) return std::nullopt;
    lba += (static_cast<uint64_t>(g.rootEntries) * 32 + 511) / 512 + static_cast<uint64_t>(g.sectorsPerCluster) * (g.rootCluster - 2);
  }
  return lba;
}

}  // namespace

// Looks only at the first entry of the root folder, not at the boot sector's label field. A label
// stored in a later entry is not found.
bool ReadFatLabel(SectorSource& source, PartInfo& p) {
  auto lba = FatRootSector(p);
  uint8_t s[512];
  if (!lba || !ReadSkipUsbWrapper(source, *lba, 1, s)) return false;
  // Turns away an unused entry (0), a deleted one (0xE5) and one without the volume-label bit.
  // Long-name entries have that bit set too, hence the separate 0x0F test.
  if (s[0] == 0 || s[0] == 0xE5 || (s[11] & 0x08) == 0 || (s[11] & 0x0F) == 0x0F) return false;
  std::string raw(reinterpret_cast<const char*>(s), 11);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\0')) raw.pop_back();
  p.label = platform::AnsiToUtf8(raw, source.context().chineseCodePage);
  return true;
}

bool ReadFatFreeSpace(SectorSource& source, PartInfo& p) {
  const FatGeometry g = ReadFatGeometry(p.bootSector.data());
  const uint64_t bytes = static_cast<uint64_t>(g.sectorsPerFat) * 512;
  if (g.sectorsPerFat == 0 || g.sectorsPerCluster == 0 || bytes > kMaxFatBytes) return false;
  const uint64_t fatStart = p.startLba + g.reservedSectors;
  // Checked before the buffer is allocated. The first comparison keeps the subtraction from
  // wrapping; with LastLba 9999 and the FAT at 9000, up to 1000 sectors fit.
  if (fatStart > source.LastLba || g.sectorsPerFat > source.LastLba - fatStart + 1) return false;  // past the device
  std::vector<uint8_t> fat(static_cast<size_t>(bytes));
  for (uint64_t done = 0; done < g.sectorsPerFat;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(g.sectorsPerFat - done, 16384));
    if (!ReadSectorsToEnd(source, p.startLba + g.reservedSectors + done, n, fat.data() + done * 512)) return false;
    done += n;
  }
  if (g.fat32) RepairUsbFatBuffer(fat.data(), fat.size());
  // Counted from the volume's start, not the disk's. The root area rounds up to whole sectors: 512
  // entries of 32 bytes take 32 sectors.
  const uint64_t dataStart = g.reservedSectors + static_cast<uint64_t>(g.fatCount) * g.sectorsPerFat +
                             (static_cast<uint64_t>(g.rootEntries) * 32 + 511) / 512;
  const uint64_t clusters = g.totalSectors > dataStart ? (g.totalSectors - dataStart) / g.sectorsPerCluster : 0;
  const size_t width = g.fat32 ? 4 : 2;
  // Entries 0 and 1 stand for no cluster, so 1000 clusters use entries 2 to 1001. The limit by
  // buffer size is what keeps the unchecked reads below inside the FAT.
  const uint64_t last = std::min<uint64_t>(clusters + 2, fat.size() / width);
  ByteView v(fat.data(), fat.size());
  uint64_t used = 0;
  for (uint64_t i = 2; i < last; ++i) {
    // Only the low 28 bits of a FAT32 entry are its value, so 0x10000000 still means free. Any
    // other nonzero value, bad-cluster marks included, counts as used.
    const uint32_t e = g.fat32 ? (v.u32Unchecked(i * 4) & 0x0FFFFFFF) : v.u16Unchecked(i * 2);
    if (e != 0) ++used;
  }
  const uint64_t usedSectors = used * g.sectorsPerCluster;
  p.freeSectors = p.sectorCount > usedSectors ? p.sectorCount - usedSectors : 0;
  return true;
}

// Searches the root folder's first cluster, and at most 64 sectors of it, for the label entry
// (0x83). The folder's further clusters are not followed.
bool ReadExfatLabel(SectorSource& source, PartInfo& p) {
  ByteView b(p.bootSector.data(), 512);
  const uint32_t heap = b.u32(88).value_or(0);
  const uint32_t root = b.u32(96).value_or(0);
  const uint8_t shift = p.bootSector[109];
  if (root < 2 || shift > 25) return false;
  const uint64_t lba = p.startLba + heap + (static_cast<uint64_t>(root - 2) << shift);
  // Relies on the shift check above. Shift 3 reads 8 sectors; shift 8 would be 256 and is cut to
  // 64.
  const uint32_t sectors = std::min<uint32_t>(1u << shift, 64);
  std::vector<uint8_t> dir(static_cast<size_t>(sectors) * 512);
  if (!ReadSkipUsbWrapper(source, lba, sectors, dir.data())) return false;
  for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
    const uint8_t* e = dir.data() + at;
    if (e[0] == 0) break;
    // The length is in UTF-16 units. Below 16, the last byte read is at offset 31, still inside
    // the 32-byte entry.
    if (e[0] == 0x83 && e[1] < 16) {
      std::u16string name;
      for (int i = 0; i < e[1]; ++i) name.push_back(static_cast<char16_t>(e[2 + 2 * i] | (e[3 + 2 * i] << 8)));
      p.label = Utf16ToUtf8(name);
      return true;
    }
  }
  return false;
}

bool ReadExfatFreeSpace(SectorSource& source, PartInfo& p) {
  ByteView b(p.bootSector.data(), 512);
  const uint32_t heap = b.u32(88).value_or(0);
  const uint32_t clusters = b.u32(92).value_or(0);
  const uint32_t root = b.u32(96).value_or(0);
  const uint8_t shift = p.bootSector[109];
  // Byte 108 is the sector size as a power of two. Only 9 (512 bytes) passes, because the offsets
  // and the cluster shift are used below as counts of 512-byte sectors.
  if (root < 2 || shift > 25 || clusters == 0 || p.bootSector[108] != 9) return false;
  const uint32_t perCluster = std::min<uint32_t>(1u << shift, 64);
  std::vector<uint8_t> dir(static_cast<size_t>(perCluster) * 512);
  if (!ReadSkipUsbWrapper(source, p.startLba + heap + (static_cast<uint64_t>(root - 2) << shift), perCluster, dir.data()))
    return false;
  // The allocation bitmap's entry (0x81) in the root folder; the bitmap lies in consecutive clusters.
  for (size_t at = 0; at + 32 <= dir.size() && dir[at] != 0; at += 32) {
    ByteView e(dir.data() + at, 32);
    if (dir[at] != 0x81) continue;
    const uint32_t first = e.u32(20).value_or(0);
    const uint64_t bytes = std::min<uint64_t>(e.u64(24).value_or(0), (clusters + 7) / 8);
    // Valid clusters run from 2 to clusters + 1. An entry that fails here ends the search instead
    // of moving on to another one.
    if (first < 2 || first - 2 >= clusters || bytes == 0) return false;
    uint64_t used = 0, counted = 0;
    std::vector<uint8_t> buf;
    uint64_t lba = p.startLba + heap + (static_cast<uint64_t>(first - 2) << shift);
    while (counted < bytes) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, (bytes - counted + 511) / 512));
      buf.resize(static_cast<size_t>(n) * 512);
      if (!ReadSectorsToEnd(source, lba, n, buf.data())) return false;
      const size_t take = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - counted));
      for (size_t i = 0; i < take; ++i) {
        uint8_t v = buf[i];
        const uint64_t bit = (counted + i) * 8;
        // With 1001 clusters the last of 126 bytes starts at bit 1000 and is masked to 1. When the
        // count is a multiple of 8, no byte needs masking.
        if (bit + 8 > clusters) v &= static_cast<uint8_t>((1u << (clusters - bit)) - 1);  // bits past the last cluster
        used += static_cast<uint64_t>(std::popcount(v));
      }
      counted += take;
      lba += n;
    }
    // Worked out from the cluster count, not from p.sectorCount as for NTFS and FAT, so a shorter
    // table length does not change it. 1001 clusters with 401 used and shift 6 give 600 * 64 =
    // 38,400 sectors.
    p.freeSectors = (static_cast<uint64_t>(clusters) - std::min<uint64_t>(used, clusters)) << shift;
    return true;
  }
  return false;
}

}  // namespace kestrun
