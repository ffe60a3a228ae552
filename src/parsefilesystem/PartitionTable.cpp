// Walking partition tables: the MBR with its EBR chain, and the GPT.
#include "parsefilesystem/PartitionTable.h"

#include <algorithm>
#include <set>

#include "base/ByteView.h"

namespace kestrun {
namespace {

constexpr int kMaxEbrDepth = 256;  // a chain longer than this is broken or hostile

struct Interval {
  uint64_t start, end;  // [start, end)
};

void AddGapIfLarge(const PartInfo& disk, SectorSource& source, uint64_t from, uint64_t to, std::vector<PartInfo>& out) {
  if (to <= from || to - from <= kMinPartitionSectors) return;
  PartInfo p;
  if (BuildFromRegion(disk, source, from, to - from, p)) out.push_back(p);
}

// The EBR walk, depth first, with a visited set so a chain that links back
// to itself or to an earlier EBR ends instead of looping.
void WalkEbr(const PartInfo& disk, SectorSource& source, uint64_t ebr, uint64_t extendedStart, std::set<uint64_t>& seen,
             int depth, std::vector<PartInfo>& out) {
  if (depth > kMaxEbrDepth || !seen.insert(ebr).second) return;
  uint8_t s[512];
  if (!ReadSectorsToEnd(source, ebr, 1, s) || !HasBootSignature(s)) return;
  uint64_t prevEnd = ebr;
  for (int i = 0; i < 4; ++i) {
    const TableEntry e = ReadTableEntry(s, i);
    if (e.type == 0) continue;
    const uint64_t start = e.IsExtended() ? extendedStart + e.firstSector : ebr + e.firstSector;
    AddGapIfLarge(disk, source, prevEnd, start, out);
    if (e.IsExtended()) {
      WalkEbr(disk, source, start, extendedStart, seen, depth + 1, out);
    } else {
      PartInfo p;
      if (BuildFromRegion(disk, source, start, e.sectorCount, p)) {
        p.bootable = e.bootFlag == 0x80 ? 1 : 0;
        p.entryKind = 3;
        out.push_back(p);
      }
    }
    prevEnd = std::max(prevEnd, start + e.sectorCount);
  }
}

void FinishWithFree(const PartInfo& disk, std::vector<PartInfo>& freeRegions, std::vector<PartInfo>& found,
                    std::vector<PartInfo>& out) {
  std::vector<PartInfo> kept;
  for (const auto& p : found)
    if (ContainedIn(freeRegions, p.startLba, p.RegionSectors())) kept.push_back(p);
  out.insert(out.end(), kept.begin(), kept.end());
  SplitFreeRegions(disk, freeRegions, kept);
  out.insert(out.end(), freeRegions.begin(), freeRegions.end());
  SortByStart(out);
}

}  // namespace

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
  WalkEbr(disk, source, ebrLba, ebrLba, seen, 0, out);
}

void WalkMbr(const PartInfo& disk, SectorSource& source, std::vector<PartInfo>& freeRegions, std::vector<PartInfo>& out) {
  uint8_t s[512];
  if (!ReadSectorsToEnd(source, 0, 1, s) || !HasBootSignature(s)) return;
  std::vector<PartInfo> found;
  uint64_t end = 0;
  for (int i = 0; i < 4; ++i) {
    const TableEntry e = ReadTableEntry(s, i);
    if (!e.Plausible()) continue;
    AddGapIfLarge(disk, source, end, e.firstSector, found);
    if (e.IsExtended()) {
      WalkEbrChain(disk, source, e.firstSector, found);
    } else {
      PartInfo p;
      if (BuildFromRegion(disk, source, e.firstSector, e.sectorCount, p)) {
        p.bootable = e.bootFlag == 0x80 ? 1 : 0;
        p.entryKind = 3;
        found.push_back(p);
      }
    }
    end = static_cast<uint64_t>(e.firstSector) + e.sectorCount;
  }
  FinishWithFree(disk, freeRegions, found, out);
}

void WalkGpt(const PartInfo& disk, SectorSource& source, std::vector<PartInfo>& freeRegions, std::vector<PartInfo>& out) {
  std::vector<uint8_t> array(32 * 512);
  if (!ReadSectorsToEnd(source, 2, 32, array.data())) return;
  const uint64_t lastSector = disk.deviceSectors ? disk.deviceSectors - 1 : 0;
  std::vector<PartInfo> found;
  ByteView v(array.data(), array.size());
  for (size_t i = 0; i < 128; ++i) {
    const uint64_t first = v.u64(i * 128 + 32).value_or(0);
    const uint64_t last = v.u64(i * 128 + 40).value_or(0);
    if (first == 0 || last < first || last > lastSector || last - first + 1 <= kMinPartitionSectors) continue;
    if (!ContainedIn(freeRegions, first, last - first + 1)) continue;
    PartInfo p;
    if (BuildFromRegion(disk, source, first, last - first + 1, p)) found.push_back(p);
  }
  FinishWithFree(disk, freeRegions, found, out);
}

void SplitFreeRegions(const PartInfo& disk, std::vector<PartInfo>& freeRegions, const std::vector<PartInfo>& parts) {
  std::vector<Interval> spans;
  for (const auto& f : freeRegions) spans.push_back({f.startLba, f.startLba + f.RegionSectors()});
  for (const auto& p : parts) {
    const uint64_t ps = p.startLba, pe = p.startLba + p.RegionSectors();
    for (size_t i = 0; i < spans.size(); ++i) {
      if (ps < spans[i].start || pe > spans[i].end) continue;
      const Interval before{spans[i].start, ps}, after{pe, spans[i].end};
      spans.erase(spans.begin() + static_cast<long>(i));
      if (after.end - after.start > kMinPartitionSectors) spans.insert(spans.begin() + static_cast<long>(i), after);
      if (before.end - before.start > kMinPartitionSectors) spans.insert(spans.begin() + static_cast<long>(i), before);
      break;
    }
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

std::vector<PartInfo> ListPartitions(const PartInfo& disk, SectorSource& source) {
  std::vector<PartInfo> out;
  uint8_t s[512];
  if (!ReadSectorsToEnd(source, 0, 1, s)) return out;
  PartInfo whole = disk;
  whole.startLba = 0;
  whole.sectorCount = whole.tableSectors = disk.deviceSectors;
  std::vector<PartInfo> freeRegions{whole};
  const TableEntry first = ReadTableEntry(s, 0);
  if (HasBootSignature(s) && first.type != 0 && first.type != 0x42 && first.firstSector != 0 &&
      ClassifyBootSector(s, BootSectorOrigin::kNamed) == BootSectorKind::kNone) {
    if (first.type == 0xEE)
      WalkGpt(disk, source, freeRegions, out);
    else
      WalkMbr(disk, source, freeRegions, out);
    return out;
  }
  // No table: a volume that starts at sector 0 (a "superfloppy" card or a
  // partition image), whatever its size, or nothing known.
  PartInfo p;
  bool built = false;
  switch (ClassifyBootSector(s, BootSectorOrigin::kNamed)) {
    case BootSectorKind::kNtfs: built = BuildNtfsPart(disk, source, s, 0, disk.deviceSectors, p); break;
    case BootSectorKind::kFat16:
    case BootSectorKind::kFat32: built = BuildFatPart(disk, source, s, 0, disk.deviceSectors, p); break;
    case BootSectorKind::kExfat: built = BuildExfatPart(disk, source, s, 0, disk.deviceSectors, p); break;
    case BootSectorKind::kNone: built = BuildFromRegion(disk, source, 0, disk.deviceSectors, p); break;
  }
  if (built) {
    p.tableSectors = disk.deviceSectors;
    out.push_back(p);
  }
  return out;
}

}  // namespace kestrun
