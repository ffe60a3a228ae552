// Walking partition tables: the MBR with its EBR chain, and the GPT.
#include "parsefilesystem/PartitionTable.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>

#include <zlib.h>

#include "base/ByteView.h"

namespace kestrun {
namespace {

constexpr int kMaxEbrDepth = 256;  // a chain longer than this is broken or hostile

struct Interval {
  uint64_t start, end;  // [start, end)
};

// Sectors of a region that lie on the device: a table may claim more than
// the disk has, and what is on the disk is still worth reading.
uint64_t OnDisk(const PartInfo& disk, uint64_t start, uint64_t length) {
  if (disk.deviceSectors == 0) return length;
  return start >= disk.deviceSectors ? 0 : std::min(length, disk.deviceSectors - start);
}

// A table LBA in 512-byte sectors; one that cannot be on any disk reads as
// nowhere.
uint64_t Scaled(uint64_t lba, uint32_t unit) { return lba >= kNowhereLba / unit ? kNowhereLba : lba * unit; }

// What a walk reads from and where it may look: partitions that start on a
// mounted volume are that volume, listed by the caller, and not built again.
// The tables count in the device's logical sectors, `unit` 512-byte sectors
// each; everything the walk builds counts 512-byte sectors.
struct Walk {
  const PartInfo& disk;
  SectorSource& source;
  const std::vector<PartInfo>& freeRegions;
  uint32_t unit = 1;
  std::vector<LbaRun>* unreadable = nullptr;  // table sectors that could not be read
};

// A sector the walk depends on; one that does not read is listed as damage,
// so that "unreadable" is never taken for "no table".
bool ReadWalkSectors(SectorSource& source, uint64_t lba, uint32_t count, uint8_t* out, std::vector<LbaRun>* unreadable) {
  if (ReadSectorsToEnd(source, lba, count, out)) return true;
  if (unreadable) unreadable->push_back({lba, count});
  return false;
}

// What a partition the table names holds when it is none of the file
// systems read here, by the signatures of the common others; empty when
// none matches.
std::string ForeignFsName(SectorSource& source, uint64_t start) {
  std::array<uint8_t, 4096> head{};
  if (!ReadSectorsToEnd(source, start, 8, head.data())) return {};
  const ByteView v(head.data(), head.size());
  if (v.u16(1024 + 56).value_or(0) == 0xEF53) {  // ext2/3/4 superblock at 1 KiB
    const uint32_t compat = v.u32(1024 + 92).value_or(0), incompat = v.u32(1024 + 96).value_or(0);
    if (incompat & (0x40 | 0x80 | 0x200)) return "Linux ext4";  // extents, 64-bit, flex_bg
    return compat & 0x4 ? "Linux ext3" : "Linux ext2";            // a journal
  }
  if (std::memcmp(head.data() + 4086, "SWAPSPACE2", 10) == 0 || std::memcmp(head.data() + 4086, "SWAP-SPACE", 10) == 0)
    return "Linux swap";
  if (std::memcmp(head.data(), "XFSB", 4) == 0) return "XFS";
  if (std::memcmp(head.data(), "LUKS\xba\xbe", 6) == 0) return "LUKS encrypted";
  if (std::memcmp(head.data() + 32, "NXSB", 4) == 0) return "APFS";
  if (std::memcmp(head.data() + 1024, "H+", 2) == 0 || std::memcmp(head.data() + 1024, "HX", 2) == 0) return "HFS+";
  uint8_t btrfs[512];
  if (ReadSectorsToEnd(source, start + 128, 1, btrfs) && std::memcmp(btrfs + 64, "_BHRfS_M", 8) == 0) return "Btrfs";
  return {};
}

// A partition the table names, built whatever its size.
void AddNamed(const Walk& w, uint64_t start, uint64_t count, uint8_t bootFlag, std::vector<PartInfo>& out) {
  const uint64_t length = OnDisk(w.disk, start, count);
  PartInfo p;
  if (length == 0 || !ContainedIn(w.freeRegions, start, 1) || !BuildFromRegion(w.disk, w.source, start, length, p))
    return;
  p.bootable = bootFlag == 0x80 ? 1 : 0;
  p.entryKind = 3;
  if (p.fsType == kFsNone) {
    // The table names it: a partition of a file system not read here (or
    // one whose first sector does not read), never free space.
    uint8_t first[512];
    p.sourceKind = kSourcePartition;
    if (ReadWalkSectors(w.source, start, 1, first, w.unreadable)) p.fsName = ForeignFsName(w.source, start);
  }
  out.push_back(p);
}

// The logical partitions of an EBR chain, depth first, with a visited set so
// a chain that links back to itself or to an earlier EBR ends instead of
// looping.
void WalkEbr(const Walk& w, uint64_t ebr, uint64_t extendedStart, std::set<uint64_t>& seen, int depth,
             std::vector<PartInfo>& out) {
  if (depth > kMaxEbrDepth || !seen.insert(ebr).second) return;
  uint8_t s[512];
  if (!ReadWalkSectors(w.source, ebr, 1, s, w.unreadable) || !HasBootSignature(s)) return;
  for (int i = 0; i < 4; ++i) {
    const TableEntry e = ReadTableEntry(s, i);
    if (!e.Named()) continue;
    if (e.IsExtended())
      WalkEbr(w, extendedStart + Scaled(e.firstSector, w.unit), extendedStart, seen, depth + 1, out);
    else
      AddNamed(w, ebr + Scaled(e.firstSector, w.unit), Scaled(e.sectorCount, w.unit), e.bootFlag, out);
  }
}

// Space the table leaves between its partitions (in whatever order the
// entries list them) may hold a volume the table lost: each gap of more than
// 102,400 sectors before the last partition's end is probed. A gap at sector
// 0 starts with the table itself, so it stays free space.
void AddGaps(const Walk& w, std::vector<PartInfo>& found) {
  std::vector<Interval> spans;
  for (const auto& p : found) spans.push_back({p.startLba, p.startLba + p.RegionSectors()});
  std::sort(spans.begin(), spans.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  uint64_t cursor = 0;
  for (const auto& sp : spans) {
    if (cursor > 0 && sp.start > cursor && sp.start - cursor > kMinPartitionSectors &&
        ContainedIn(w.freeRegions, cursor, 1)) {
      PartInfo p;
      if (BuildFromRegion(w.disk, w.source, cursor, sp.start - cursor, p)) found.push_back(p);
    }
    cursor = std::max(cursor, sp.end);
  }
}

// The sectors a built entry's file system occupies.
uint64_t BuiltSectors(const PartInfo& p) { return std::min(p.sectorCount, p.RegionSectors()); }

void FinishWithFree(const PartInfo& disk, std::vector<PartInfo>& freeRegions, std::vector<PartInfo>& found,
                    std::vector<PartInfo>& out) {
  std::vector<PartInfo> kept;
  for (const auto& p : found)
    if (ContainedIn(freeRegions, p.startLba, BuiltSectors(p))) kept.push_back(p);
  out.insert(out.end(), kept.begin(), kept.end());
  SplitFreeRegions(disk, freeRegions, kept);
  out.insert(out.end(), freeRegions.begin(), freeRegions.end());
  SortByStart(out);
}

void CollectMbr(const Walk& w, const uint8_t* s, std::vector<PartInfo>& found) {
  for (int i = 0; i < 4; ++i) {
    const TableEntry e = ReadTableEntry(s, i);
    if (!e.Named() || e.type == 0xEE) continue;
    const uint64_t first = Scaled(e.firstSector, w.unit);
    if (e.IsExtended()) {
      std::set<uint64_t> seen;
      WalkEbr(w, first, first, seen, 0, found);
    } else {
      AddNamed(w, first, Scaled(e.sectorCount, w.unit), e.bootFlag, found);
    }
  }
  AddGaps(w, found);
}

// GPT header (LBA 1, and its backup at the disk's last sector):
//   0 "EFI PART"; 12 header size u32 (92..512); 16 header CRC32 (taken with
//   this field zero); 24 this header's LBA; 32 the other header's LBA;
//   72 entry array LBA; 80 entry count u32; 84 entry size u32; 88 array CRC32.
// Entry: 0 type GUID; 32 first LBA; 40 last LBA (inclusive).
constexpr uint32_t kMaxGptArrayBytes = 1u << 20;

struct GptArray {
  std::vector<uint8_t> bytes;
  uint32_t entrySize = 128;
};

// The header at table LBA lba: the first 512 bytes of that sector (a header
// is at most 512 bytes, whatever the sector size).
std::optional<GptHeader> ReadGptHeader(SectorSource& source, uint64_t lba, uint32_t unit,
                                       std::vector<LbaRun>* unreadable = nullptr) {
  uint8_t s[512];
  if (!ReadWalkSectors(source, Scaled(lba, unit), 1, s, unreadable)) return std::nullopt;
  return ParseGptHeader(s, lba);
}

// The header's entry array, when it reads whole and matches its CRC.
bool ReadGptArray(SectorSource& source, const GptHeader& h, uint32_t unit, GptArray& out, std::vector<LbaRun>* unreadable) {
  const uint64_t bytes = static_cast<uint64_t>(h.entryCount) * h.entrySize;
  const uint64_t sectors = (bytes + 511) / 512;
  std::vector<uint8_t> array(static_cast<size_t>(sectors) * 512);
  if (!ReadWalkSectors(source, Scaled(h.arrayLba, unit), static_cast<uint32_t>(sectors), array.data(), unreadable))
    return false;
  array.resize(static_cast<size_t>(bytes));
  if (GptCrc32(array.data(), array.size()) != h.arrayCrc) return false;
  out.bytes = std::move(array);
  out.entrySize = h.entrySize;
  return true;
}

// The primary header and array; when either is damaged, the backup at the
// disk's end; when both are, the 128 entries at LBA 2 as they stand.
GptArray ReadGptEntries(const PartInfo& disk, SectorSource& source, uint32_t unit, std::vector<LbaRun>* unreadable) {
  GptArray a;
  // What does not read is damage only when no copy stands in for it.
  std::vector<LbaRun> missed;
  const auto primary = ReadGptHeader(source, 1, unit, &missed);
  if (primary && ReadGptArray(source, *primary, unit, a, &missed)) return a;
  std::vector<uint64_t> backups;
  if (primary && primary->otherLba > 1) backups.push_back(primary->otherLba);
  if (disk.deviceSectors / unit > 2) backups.push_back(disk.deviceSectors / unit - 1);
  for (uint64_t lba : backups) {
    const auto backup = ReadGptHeader(source, lba, unit, &missed);
    if (backup && ReadGptArray(source, *backup, unit, a, &missed)) return a;
  }
  a.bytes.assign(32 * 512, 0);
  a.entrySize = 128;
  if (!ReadWalkSectors(source, Scaled(2, unit), 32, a.bytes.data(), &missed)) a.bytes.clear();
  if (unreadable) unreadable->insert(unreadable->end(), missed.begin(), missed.end());
  return a;
}

void CollectGpt(const Walk& w, std::vector<PartInfo>& found) {
  const GptArray a = ReadGptEntries(w.disk, w.source, w.unit, w.unreadable);
  ByteView v(a.bytes.data(), a.bytes.size());
  for (size_t at = 0; at + a.entrySize <= a.bytes.size(); at += a.entrySize) {
    const uint64_t first = v.u64(at + 32).value_or(0);
    const uint64_t last = v.u64(at + 40).value_or(0);
    if (first == 0 || last < first) continue;
    AddNamed(w, Scaled(first, w.unit), Scaled(last - first + 1, w.unit), 0, found);
  }
  for (auto& p : found) p.entryKind = 0;
}

// 512-byte sectors per table sector: the device's logical sector size when
// the platform named it; for an image, 8 when a sound GPT header sits at byte
// 4096 (LBA 1 of 4096-byte sectors) and none at byte 512, else 1.
uint32_t TableUnit(const PartInfo& disk, SectorSource& source) {
  if (disk.logicalSectorSize >= 1024 && disk.logicalSectorSize % 512 == 0) return disk.logicalSectorSize / 512;
  if (disk.logicalSectorSize != 0 || ReadGptHeader(source, 1, 1)) return 1;
  return ReadGptHeader(source, 1, 8) ? 8 : 1;
}

// The 1 KiB stand-in the kernel lists for an extended partition holds nothing.
bool IsKnownPartition(const LbaRun& k) { return k.count > 16; }

// The partitions the operating system lists, and what the gaps between them
// hold.
void CollectKnown(const Walk& w, const std::vector<LbaRun>& known, std::vector<PartInfo>& found) {
  for (const auto& k : known)
    if (IsKnownPartition(k)) {
      AddNamed(w, k.lba, k.count, 0, found);
      if (!found.empty() && found.back().startLba == k.lba) found.back().entryKind = 3;
    }
  AddGaps(w, found);
}

}  // namespace

uint32_t GptCrc32(const uint8_t* data, size_t bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  while (bytes > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(bytes, 1u << 30));
    crc = crc32(crc, data, n);
    data += n;
    bytes -= n;
  }
  return static_cast<uint32_t>(crc);
}

std::optional<GptHeader> ParseGptHeader(const uint8_t* sector, uint64_t lba) {
  ByteView v(sector, 512);
  if (!v.startsWith("EFI PART")) return std::nullopt;
  const uint32_t size = v.u32(12).value_or(0);
  if (size < 92 || size > 512) return std::nullopt;
  std::array<uint8_t, 512> copy;
  std::memcpy(copy.data(), sector, 512);
  std::memset(copy.data() + 16, 0, 4);
  if (GptCrc32(copy.data(), size) != v.u32(16).value_or(0)) return std::nullopt;
  GptHeader h;
  h.myLba = v.u64(24).value_or(0);
  h.otherLba = v.u64(32).value_or(0);
  h.arrayLba = v.u64(72).value_or(0);
  h.entryCount = v.u32(80).value_or(0);
  h.entrySize = v.u32(84).value_or(0);
  h.arrayCrc = v.u32(88).value_or(0);
  if (h.myLba != lba || h.arrayLba == 0 || h.arrayLba >= kNowhereLba || h.entryCount == 0 || h.entrySize < 128 ||
      h.entrySize % 8 != 0 || static_cast<uint64_t>(h.entryCount) * h.entrySize > kMaxGptArrayBytes)
    return std::nullopt;
  return h;
}

bool ContainedIn(const std::vector<PartInfo>& list, uint64_t start, uint64_t length) {
  for (const auto& p : list) {
    const uint64_t n = p.RegionSectors();
    if (start >= p.startLba && start - p.startLba <= n && length <= n - (start - p.startLba)) return true;
  }
  return false;
}

bool SameStart(const std::vector<PartInfo>& list, uint64_t start) {
  return std::any_of(list.begin(), list.end(), [&](const PartInfo& p) { return p.startLba == start; });
}

void SortByStart(std::vector<PartInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const PartInfo& a, const PartInfo& b) { return a.startLba < b.startLba; });
}

void WalkEbrChain(const PartInfo& disk, SectorSource& source, uint64_t ebrLba, std::vector<PartInfo>& out) {
  std::set<uint64_t> seen;
  PartInfo whole = disk;
  whole.startLba = 0;
  whole.sectorCount = whole.tableSectors = disk.deviceSectors ? disk.deviceSectors : kOpenEndedSectors;
  const std::vector<PartInfo> everywhere{whole};
  WalkEbr({disk, source, everywhere, TableUnit(disk, source), nullptr}, ebrLba, ebrLba, seen, 0, out);
}

void WalkMbr(const PartInfo& disk, SectorSource& source, std::vector<PartInfo>& freeRegions, std::vector<PartInfo>& out) {
  uint8_t s[512];
  if (!ReadSectorsToEnd(source, 0, 1, s) || !HasBootSignature(s)) return;
  std::vector<PartInfo> found;
  CollectMbr({disk, source, freeRegions, TableUnit(disk, source), nullptr}, s, found);
  FinishWithFree(disk, freeRegions, found, out);
}

void WalkGpt(const PartInfo& disk, SectorSource& source, std::vector<PartInfo>& freeRegions, std::vector<PartInfo>& out) {
  std::vector<PartInfo> found;
  CollectGpt({disk, source, freeRegions, TableUnit(disk, source), nullptr}, found);
  FinishWithFree(disk, freeRegions, found, out);
}

bool WalkTables(const PartInfo& disk, SectorSource& source, std::vector<PartInfo>& freeRegions,
                std::vector<PartInfo>& out, const std::vector<LbaRun>& known, std::vector<LbaRun>* unreadable) {
  uint8_t s[512];
  if (!ReadWalkSectors(source, 0, 1, s, unreadable)) return false;
  const uint32_t unit = TableUnit(disk, source);
  // A volume that starts at sector 0 has no table, whatever its boot code
  // looks like at the entries' offsets.
  const bool mbr = HasBootSignature(s) && ClassifyBootSector(s, BootSectorOrigin::kNamed) == BootSectorKind::kNone;
  bool protective = false, named = false;
  if (mbr && ReadTableEntry(s, 0).type != 0x42) {  // 0x42: a dynamic disk, not read here
    for (int i = 0; i < 4; ++i) {
      const TableEntry e = ReadTableEntry(s, i);
      protective = protective || e.type == 0xEE;
      named = named || (e.Named() && e.type != 0xEE);
    }
  }
  // A GPT is read whenever a sound header sits at LBA 1 or any entry is
  // 0xEE: a hybrid MBR names only some of the GPT's partitions, in any slot.
  const bool gpt = protective || ReadGptHeader(source, 1, unit, unreadable).has_value();
  const bool knownAny = std::any_of(known.begin(), known.end(), IsKnownPartition);
  if (!gpt && !named && !knownAny) return false;
  std::vector<PartInfo> found;
  const Walk w{disk, source, freeRegions, unit, unreadable};
  if (knownAny) {
    // The system's reading of the tables is the authority on where its
    // partitions lie, whatever kind of table or sector size it met.
    CollectKnown(w, known, found);
  } else if (protective) {
    CollectGpt(w, found);
    if (found.empty() && named) CollectMbr(w, s, found);
  } else {
    // A GPT header without a protective entry may be left over from before the
    // disk was partitioned with an MBR: the MBR's partitions come first, and
    // only GPT partitions that overlap none of them are added.
    if (named) CollectMbr(w, s, found);
    if (gpt) {
      std::vector<PartInfo> fromGpt;
      CollectGpt(w, fromGpt);
      for (auto& g : fromGpt) {
        const uint64_t gs = g.startLba, ge = g.startLba + g.RegionSectors();
        const bool overlaps = std::any_of(found.begin(), found.end(), [&](const PartInfo& m) {
          return gs < m.startLba + m.RegionSectors() && m.startLba < ge;
        });
        if (!overlaps) found.push_back(std::move(g));
      }
    }
  }
  FinishWithFree(disk, freeRegions, found, out);
  return true;
}

void SplitFreeRegions(const PartInfo& disk, std::vector<PartInfo>& freeRegions, const std::vector<PartInfo>& parts) {
  std::vector<Interval> spans;
  for (const auto& f : freeRegions) spans.push_back({f.startLba, f.startLba + f.RegionSectors()});
  // Each partition is cut out of every span it touches, so partitions that
  // overlap each other or a span's edge leave no free piece over them.
  for (const auto& p : parts) {
    const uint64_t ps = p.startLba, pe = p.startLba + p.RegionSectors();
    std::vector<Interval> next;
    for (const auto& sp : spans) {
      if (pe <= sp.start || ps >= sp.end) {
        next.push_back(sp);
        continue;
      }
      if (ps > sp.start && ps - sp.start > kMinPartitionSectors) next.push_back({sp.start, ps});
      if (pe < sp.end && sp.end - pe > kMinPartitionSectors) next.push_back({pe, sp.end});
    }
    spans = std::move(next);
  }
  freeRegions.clear();
  for (const auto& s : spans) {
    PartInfo f = disk;
    f.startLba = f.rangeStart = s.start;
    f.sectorCount = f.tableSectors = s.end - s.start;
    f.sourceKind = kSourceUnknownFs;
    f.fsType = kFsNone;
    f.fsName.clear();
    f.label.clear();
    f.freeSectors = 0;
    f.isVolume = 0;
    f.devicePath = disk.devicePath;
    freeRegions.push_back(f);
  }
}

std::vector<PartInfo> ListPartitions(const PartInfo& disk, SectorSource& source, const std::vector<LbaRun>& known,
                                     std::vector<LbaRun>* unreadable) {
  std::vector<PartInfo> out;
  uint8_t s[512];
  if (!ReadWalkSectors(source, 0, 1, s, unreadable)) return out;
  PartInfo whole = disk;
  whole.startLba = 0;
  whole.sectorCount = whole.tableSectors = disk.deviceSectors;
  std::vector<PartInfo> freeRegions{whole};
  if (WalkTables(disk, source, freeRegions, out, known, unreadable)) return out;
  // No table: a volume that starts at sector 0 (a "superfloppy" card or a
  // partition image), whatever its size, or nothing known.
  PartInfo p;
  bool built = false;
  switch (ClassifyBootSector(s, BootSectorOrigin::kNamed)) {
    case BootSectorKind::kNtfs: built = BuildNtfsPart(disk, source, s, 0, disk.deviceSectors, p); break;
    case BootSectorKind::kFat16:
    case BootSectorKind::kFat32: built = BuildFatPart(disk, source, s, 0, disk.deviceSectors, p); break;
    case BootSectorKind::kExfat: built = BuildExfatPart(disk, source, s, 0, disk.deviceSectors, p); break;
    case BootSectorKind::kNone:
      // A volume whose boot sector is gone may keep its backup; an unknown
      // region counts only above the size threshold.
      built = BuildFromRegion(disk, source, 0, disk.deviceSectors, p) &&
              (p.fsType != kFsNone || disk.deviceSectors >= kMinPartitionSectors);
      break;
  }
  if (built) {
    p.tableSectors = disk.deviceSectors;
    out.push_back(p);
  }
  return out;
}

}  // namespace kestrun
