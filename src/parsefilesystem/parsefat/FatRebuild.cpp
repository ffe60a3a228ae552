/*
 * Rebuilds lost FAT32 volumes, and adds to known ones, from directory sectors and FAT copies found
 * by scanning the disk. CollectFatStructures turns sectors into hits in ascending LBA order, and
 * GatherDirRuns relies on that order to join neighbouring directory hits into runs. FatRebuildPass
 * offers the runs to known partitions first, lets the rest vote on a data start and cluster size,
 * builds volumes with and then without a root, and finally places leftovers by position alone. One
 * visited set of sector addresses goes through the walks, so a run whose start is already in it is
 * not parsed again.
 */
#include "parsefilesystem/parsefat/FatRebuild.h"

#include <algorithm>
#include <cstring>

#include "base/ByteView.h"
#include "base/StrFormat.h"
#include "base/Trace.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/parsefat/FatTree.h"
#include "results/PackedTime.h"

namespace kestrun {
namespace {

// The cluster number is split in a short entry: high 16 bits at byte 20, low 16 bits at byte 26,
// both little-endian.
uint32_t EntryCluster(const uint8_t* e) {
  return (static_cast<uint32_t>(e[20] | (e[21] << 8)) << 16) | static_cast<uint32_t>(e[26] | (e[27] << 8));
}

// Duplicate check in constant space: k is compared only with the last cluster stored under the
// same low byte. After 5, a second 5 fails, while 261 shares the slot and replaces it. Slots start
// at 0, so k must not be 0.
bool TakeSlot(uint32_t k, std::array<uint32_t, 256>& slots) {
  uint32_t& slot = slots[k & 0xFF];
  if (slot == k) return false;  // two entries naming one cluster
  slot = k;
  return true;
}

// All 16 entries are in use, so the folder may go on in the next sector. The leading label or the
// two dot entries are not in shortCount and are added here: a subfolder's first sector is full at
// 2 + 14.
bool FullSector(const FatDirDigest& d) {
  const int lead = d.sectorForm == 1 ? 1 : d.sectorForm == 2 ? 2 : 0;
  return lead + d.shortCount + d.longCount == 16;
}

// Keeps the earliest non-zero time and the highest cluster for the whole run. The entry counts,
// sectorForm and dot clusters stay those of the run's first sector.
void Merge(FatDirDigest& into, const FatDirDigest& more) {
  if (more.entryTime && (!into.entryTime || more.entryTime < into.entryTime)) into.entryTime = more.entryTime;
  into.maxCluster = std::max(into.maxCluster, more.maxCluster);
  into.dirCount = static_cast<uint8_t>(std::min(255, into.dirCount + more.dirCount));
}

// Data clusters are numbered from 2: with dataStart 1000 and c = 8, a run at sector 1016 is
// cluster 16 / 8 + 2 = 4. The division rounds down, so a run starting inside a cluster gets that
// cluster's number.
uint64_t ClusterOfRun(const DirRun& r, uint64_t dataStart, uint32_t c) { return (r.first - dataStart) / c + 2; }

// The made-up geometry of a rebuilt FAT32 volume: the data area at its start.
PartInfo RebuiltPartition(uint64_t dataStart, uint32_t c, const FatTableCandidate* table, const std::string& device) {
  PartInfo p;
  p.fsType = kFsFat32Rebuilt;
  p.fsName = "FAT32";
  p.sourceKind = kSourcePartition;
  p.startLba = p.rangeStart = dataStart;
  p.devicePath = device;
  uint8_t* b = p.bootSector.data();
  // Boot sector fields in their standard places: bytes per sector, sectors per cluster and, below,
  // root cluster 2, which is where the data area begins.
  PutU16(b + 11, 512);
  b[13] = static_cast<uint8_t>(c);
  PutU32(b + 44, 2);
  std::memcpy(b + 82, "FAT32", 5);
  // One FAT entry is 4 bytes, so a 1 MiB table gives 262144 entries and, at 8 sectors per cluster,
  // 2097152 sectors. Without a table the size is an upper bound, not a measurement. From 32
  // sectors per cluster it no longer fits the 32-bit boot field, which is capped while
  // p.sectorCount keeps the full value.
  const uint64_t entries = table ? table->bytes.size() / 4 : 0x0FFFFFEF;
  p.sectorCount = static_cast<uint64_t>(c) * entries;
  PutU32(b + 32, static_cast<uint32_t>(std::min<uint64_t>(p.sectorCount, 0xFFFFFFFF)));
  // Copied, because the same candidate may be matched again for another root.
  if (table) p.fatTable = std::make_shared<std::vector<uint8_t>>(table->bytes);
  return p;
}

// Parses runs into a partition: a run whose parent run is not selected gets a
// found-directory folder and is walked from there.
void ParseRunsInto(SectorSource& source, PartInfo& p, const std::vector<DirRun>& runs, uint64_t dataStart, uint32_t c,
                   std::set<uint64_t>& visited, const FatTreeContext& ctx) {
  std::vector<FoundFolder> folders;
  // A ".." cluster of 0 means the parent is the root, which has no dot entry to find it by. Runs
  // are told apart by address, so r must be an element of `runs` itself.
  auto hasParent = [&](const DirRun& r) {
    if (r.digest.dotdotCluster == 0) return false;
    return std::any_of(runs.begin(), runs.end(), [&](const DirRun& o) { return &o != &r && o.digest.dotCluster == r.digest.dotdotCluster; });
  };
  // The first pass walks only runs without a parent here, so that a child can be reached through
  // its parent and keep its place in the tree. The second pass takes what is still not visited,
  // such as a child its parent no longer lists or folders naming each other as parent.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& r : runs) {
      if ((pass == 0 && hasParent(r)) || visited.count(r.first)) continue;
      const uint64_t k = ClusterOfRun(r, dataStart, c);
      const uint32_t folder = AddFoundDirFolder(p, k, r.first);
      if (!folder) continue;
      if (r.digest.sectorForm == 3 && p.fatNameSeams) p.fatNameSeams->continuations.push_back(folder);
      folders.push_back({r.first, folder});
      WalkFatDirectories(source, p, {{k, folder}}, visited, ctx);
    }
  }
  // Runs after both passes, when the list holds every folder made above with the sector it starts
  // at.
  AdoptFoundFolders(p, folders);
  JoinCutLongNames(p);
}

std::optional<PartInfo> BuildRebuilt(SectorSource& source, const std::vector<DirRun>& tree, bool hasRoot,
                                     const FatTableCandidate* table, uint64_t dataStart, uint32_t c,
                                     std::set<uint64_t>& visited, const FatRebuildContext& rc) {
  PartInfo p = RebuiltPartition(dataStart, c, table, rc.devicePath);
  // Must be set before ParseRunsInto, which records continuation folders only when this object
  // exists.
  p.fatNameSeams = std::make_shared<FatNameSeams>();
  FatTreeContext ctx;
  ctx.lostFolderName = rc.lostFolderName;
  AddRootAndLost(p, rc.lostFolderName);
  // The root goes first, so folders reachable from it hang under it; ParseRunsInto then makes
  // found folders only for runs still unvisited.
  if (hasRoot) WalkFatDirectories(source, p, {{0, kRootId}}, visited, ctx);
  ParseRunsInto(source, p, tree, dataStart, c, visited, ctx);
  RelocateDeletedFiles(source, p, kRootId, p.nodeCount, true, ctx);
  MarkGuessedFatPlacements(p);
  ComputeTimeAndRange(p);
  // Set after ComputeTimeAndRange so that this value stands: the last step of FatRebuildPass uses
  // rangeEnd to decide which leftover runs lie in the volume.
  p.rangeEnd = p.startLba + p.sectorCount;
  RebuildChildLists(p, true);
  if (CountValidNodes(p) <= 2) return std::nullopt;  // nothing beyond the root and the lost files
  return p;
}

// Picks the subfolders whose own "." cluster agrees exactly with where they lie. With dataStart
// 1000 and c = 8, a folder naming itself cluster 5 must start at 1000 + 8 * 3 = 1024. The two
// lower bounds are tested first because the subtractions are unsigned.
std::vector<DirRun> TreeFor(const std::vector<DirRun>& runs, uint64_t dataStart, uint32_t c) {
  std::vector<DirRun> tree;
  for (const auto& r : runs)
    if (r.digest.sectorForm == 2 && r.digest.dotCluster >= 2 && r.first >= dataStart &&
        r.first - dataStart == static_cast<uint64_t>(c) * (r.digest.dotCluster - 2))
      tree.push_back(r);
  return tree;
}

}  // namespace

// Summarises one 512-byte directory sector and returns false on the first entry that contradicts a
// real directory. d is reset first, and is only partly filled when the result is false.
bool MakeFatDirDigest(const uint8_t* s, FatDirDigest& d) {
  d = FatDirDigest{};
  std::array<uint32_t, 256> slots{};
  int first = 0;
  if (std::memcmp(s, ".   ", 4) == 0 && std::memcmp(s + 32, "..  ", 4) == 0) {
    d.sectorForm = 2;
    d.dotCluster = EntryCluster(s);
    d.dotdotCluster = EntryCluster(s + 32);
    // The folder and its parent take slots too, so a later entry pointing back at either one is
    // refused as a duplicate. A parent of 0, the root, is left out.
    for (uint32_t k : {d.dotCluster, d.dotdotCluster})
      if (k >= 2 && k <= 0xFFFFFFEF && !TakeSlot(k, slots)) return false;
    first = 2;
  }
  bool labelSeen = false;
  for (int i = first; i < 16; ++i) {
    const uint8_t* e = s + 32 * i;
    if (e[0] == 0) break;
    const uint8_t attr = e[11];
    // A label in entry 0 marks the start of a root directory. Elsewhere one label is accepted, but
    // not a second one and not in a sector that starts with dot entries, since subfolders carry no
    // label.
    if (attr == 0x08 || attr == 0x28) {
      if (i == 0) {
        d.sectorForm = 1;
        labelSeen = true;
        continue;
      }
      if (labelSeen || d.sectorForm == 2) return false;
      labelSeen = true;
      continue;
    }
    if (attr == 0x0F) {
      ++d.longCount;
      continue;
    }
    // Deleted entries count as well: they still occupy the sector, and FullSector needs the number
    // of used entries.
    ++d.shortCount;
    if (attr & 0x10) ++d.dirCount;
    const uint16_t date = static_cast<uint16_t>(e[16] | (e[17] << 8)), time = static_cast<uint16_t>(e[14] | (e[15] << 8));
    // An entry without a date gives 0, which Merge treats as no time.
    d.entryTime = date ? PackTime(1980 + (date >> 9), (date >> 5) & 0xF, date & 0x1F, time >> 11, (time >> 5) & 0x3F, time & 0x1F) : 0;
    const uint32_t size = static_cast<uint32_t>(e[28] | (e[29] << 8) | (e[30] << 16) | (static_cast<uint32_t>(e[31]) << 24));
    // Only live folders and non-empty files must name a valid cluster; an empty file has none, and
    // a deleted entry's cluster proves nothing. Values above 0x0FFFFFEF pass but are kept out of
    // maxCluster and the duplicate check.
    if (e[0] != 0xE5 && ((attr & 0x10) || size != 0)) {
      const uint32_t k = EntryCluster(e);
      if (k < 2 || k > 0x0FFFFFFF) return false;
      if (k <= 0x0FFFFFEF) {
        d.maxCluster = std::max(d.maxCluster, k);
        if (!TakeSlot(k, slots)) return false;
      }
    }
  }
  // Dot entries, labels and name parts alone are not enough, so the first sector of an empty
  // subfolder is refused.
  return d.shortCount > 0;
}

// Finds the size of one FAT by looking for the place where its second copy starts. `length` is
// written only for kMeasured; a table with no second copy within n bytes ends as kNeedMore or
// kNotATable.
TableMeasure MeasureFatTable(const uint8_t* bytes, size_t n, uint64_t& length) {
  if (n < 512 || !IsFat32TableStart(bytes)) return TableMeasure::kNotATable;
  if (n < 8192) return TableMeasure::kNeedMore;
  ByteView v(bytes, n);
  uint32_t lastPointer = 0;
  std::set<uint32_t> remembered;
  for (uint64_t i = 2;; ++i) {
    if (4 * i + 4 > n) return TableMeasure::kNeedMore;  // n need not be a multiple of 4
    // Copies start on a sector boundary, hence every 128th entry. The first place tried is byte
    // 8704, which keeps the 8192 compared bytes of the two copies from overlapping.
    if (4 * i > 8192 && i % 128 == 0 && v.has(4 * i, 512) && IsFat32TableStart(bytes + 4 * i)) {
      if (n - 4 * i < 8192) return TableMeasure::kNeedMore;
      if (std::memcmp(bytes + 4 * i, bytes, 8192) == 0) {  // the second copy starts here
        length = 4 * i;
        return TableMeasure::kMeasured;
      }
    }
    const uint32_t e = v.u32Unchecked(4 * i);
    // Free entries and the reserved, bad and end marks point nowhere, so they say nothing about
    // chains.
    if (e == 0 || (e >= 0x0FFFFFF0 && e <= 0x0FFFFFFF)) continue;
    if (e == 1 || e > 0x0FFFFFFF) return TableMeasure::kNotATable;
    // No two entries may lead to the same cluster. Pointers that simply count up are not stored,
    // which keeps the set small on a large table. If entry 9 holds 40 it is remembered, 41 in
    // entry 10 passes as the next in line, and another 40 in entry 20 rejects the table.
    if (e != i + 1 && e != lastPointer + 1 && !remembered.insert(e).second) return TableMeasure::kNotATable;
    lastPointer = e;
  }
}

void CollectFatStructures(SectorSource& source, uint64_t first, uint64_t count, std::vector<FatHit>& hits) {
  constexpr uint32_t kStep = 16384;
  // Largest table accepted, in bytes (64 MiB). The read below adds 8192 so that a table of exactly
  // this size can still be compared with the start of its copy.
  constexpr uint64_t kMaxTable = 0x4000000;
  std::vector<uint8_t> buf(kStep * 512ull);
  for (uint64_t at = first; at < first + count; at += kStep) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kStep, first + count - at));
    // Sectors that cannot be read come back as zeros and match nothing; the
    // rest of the stretch is searched all the same.
    if (!ReadSectorsToEnd(source, at, n, buf.data()) && platform::IsDeviceGoneError(source.lastError)) continue;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* s = buf.data() + static_cast<size_t>(i) * 512;
      FatHit h;
      h.lba = at + i;
      if (s[0] == 0xF8 && s[1] == 0xFF && s[2] == 0xFF && s[3] == 0x0F && IsFat32TableStart(s)) {
        // Measure it from the disk: a table runs on past this buffer.
        const uint64_t want = std::min<uint64_t>(kMaxTable + 8192, (first + count - h.lba) * 512) / 512 * 512;
        std::vector<uint8_t> table(static_cast<size_t>(want));
        if (ReadSectorsToEnd(source, h.lba, static_cast<uint32_t>(want / 512), table.data())) {
          h.kind = 228;
          h.status = MeasureFatTable(table.data(), table.size(), h.length);
          // Stored whatever the status; FatRebuildPass uses only hits that were measured.
          hits.push_back(h);
        }
        continue;
      }
      if (IsFatDirectorySector(s, 512) && MakeFatDirDigest(s, h.digest)) {
        h.kind = 229;
        hits.push_back(h);
      }
    }
  }
}

// Joins directory hits into runs of consecutive sectors. If 500 starts with dot entries and is
// full, 501 is full and 502 holds three entries, the result is one run at 500 of length 3, closed
// by the part-filled sector.
std::vector<DirRun> GatherDirRuns(const std::vector<FatHit>& hits, const std::set<uint64_t>& visited) {
  std::vector<DirRun> runs;
  bool runOpen = false;
  for (size_t i = 0; i < hits.size(); ++i) {
    const FatHit& h = hits[i];
    if (h.kind != 229) continue;
    const FatDirDigest& d = h.digest;
    if (d.sectorForm == 1 || d.sectorForm == 2) {
      runs.push_back({h.lba, 1, d});
    } else if (runOpen && !runs.empty()) {
      DirRun& last = runs.back();
      if (last.first + last.length == h.lba) {
        ++last.length;
        Merge(last.digest, d);
      } else {
        runs.push_back({h.lba, 1, d});
      }
    } else if ((i + 1 < hits.size() && hits[i + 1].lba == h.lba + 1) || !FullSector(d)) {
      // A lone sector starts a run when the sector after it holds something
      // the scan found too, or when a folder ends in it: a grown folder's
      // last cluster often holds a few entries in its first sector and zeros
      // after them, and those files are nowhere else. A full sector whose
      // neighbours are gone is a fragment of no use.
      runs.push_back({h.lba, 1, d});
    } else {
      runOpen = false;
      continue;
    }
    runOpen = FullSector(d);
  }
  // Visited runs are dropped only after joining. Removed earlier, their later sectors would have
  // started runs of their own.
  std::erase_if(runs, [&](const DirRun& r) { return visited.count(r.first) != 0; });
  return runs;
}

// Each subfolder knows its own cluster number, so for every cluster size it implies one data
// start. A folder at 1024 naming cluster 5 votes for 1000 with size 8 and 1012 with size 4; one at
// 1016 naming cluster 4 votes for 1000 and 1008. Only the true pair, 1000 with 8, collects votes
// from both.
std::vector<RootVote> VoteDataStarts(const std::vector<DirRun>& runs) {
  std::vector<RootVote> votes;
  for (const auto& r : runs) {
    if (r.digest.sectorForm != 2 || r.digest.dotCluster < 2 || r.digest.dotCluster > 0x0FFFFFEF) continue;
    const uint64_t cl = r.digest.dotCluster - 2;
    for (uint32_t c = 1; c <= 128; c <<= 1) {
      if (r.first < cl * c) continue;
      const uint64_t start = r.first - cl * c;
      auto it = std::find_if(votes.begin(), votes.end(), [&](const RootVote& v) { return v.dataStart == start && v.clusterSectors == c; });
      if (it == votes.end())
        votes.push_back({1, start, c});
      else
        ++it->votes;
    }
  }
  // Strongest first, as the pruning below pops from the weak end and FatRebuildPass tries the
  // votes in this order.
  std::sort(votes.begin(), votes.end(), [](const RootVote& a, const RootVote& b) {
    return std::tie(a.votes, a.dataStart, a.clusterSectors) > std::tie(b.votes, b.dataStart, b.clusterSectors);
  });
  while (votes.size() >= 2 && votes.back().votes <= 5) votes.pop_back();
  // Among several candidates only those with more than 5 votes stay, but the last one left needs
  // just 4. Votes of 9, 5 and 1 leave the 9; 4 and 2 leave the 4; 3 and 1 leave nothing.
  if (votes.size() == 1 && votes[0].votes <= 3) votes.clear();
  return votes;
}

// Returns the index of the first table that agrees with 32 live entries found by walking down from
// the root at cluster 2, without one contradiction. A volume with fewer entries to check gets no
// table.
std::optional<size_t> MatchFatTable(SectorSource& source, uint64_t rootLba, uint32_t c,
                                    const std::vector<FatTableCandidate>& tables) {
  for (size_t t = 0; t < tables.size(); ++t) {
    const auto& table = tables[t];
    if (table.first >= rootLba || rootLba - table.first >= 0x23000) continue;
    ByteView fat(table.bytes.data(), table.bytes.size());
    const uint64_t entries = table.bytes.size() / 4;
    uint32_t matches = 0;
    bool mismatch = false;
    std::vector<uint64_t> pending{2};
    std::set<uint64_t> seen;
    std::vector<uint8_t> cluster(static_cast<size_t>(c) * 512);
    // `seen` stops folder loops and also bounds the work to 4096 folders. Only the first cluster
    // of each folder is read.
    while (!pending.empty() && !mismatch && matches < 32 && seen.size() < 4096) {
      const uint64_t k = pending.back();
      pending.pop_back();
      if (!seen.insert(k).second || !ReadSectorsToEnd(source, rootLba + (k - 2) * c, c, cluster.data())) continue;
      for (size_t at = 0; at + 32 <= cluster.size() && !mismatch && matches < 32; at += 32) {
        const uint8_t* e = cluster.data() + at;
        if (e[0] == 0) break;
        if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08) || e[0] == '.') continue;
        const uint64_t first = EntryCluster(e);
        // Keeps both lookups below, at first - 1 and first, inside the table.
        if (first < 2 || first >= entries) continue;
        const uint32_t prev = fat.u32Unchecked((first - 1) * 4) & 0x0FFFFFFF;
        const uint32_t here = fat.u32Unchecked(first * 4) & 0x0FFFFFFF;
        const uint32_t size = ByteView(e, 32).u32Unchecked(28);
        if (e[11] & 0x10) {
          // A folder's first cluster must be in use and must not be what the cluster before it
          // points to, since a chain's start has no predecessor.
          mismatch = prev == first || here == 0;
          if (!mismatch) {
            ++matches;
            pending.push_back(first);
          }
        } else if (size != 0) {
          const bool oneCluster = size <= static_cast<uint64_t>(c) * 512;
          // The chain must also fit the size: at 8 sectors per cluster, a 3000-byte file needs the
          // end mark in its first entry, and a 5000-byte file must have something else there.
          mismatch = prev == first || here == 0 || (oneCluster != (here == 0x0FFFFFFF));
          if (!mismatch) ++matches;
        }
      }
    }
    if (!mismatch && matches >= 32) {
      TraceLine(StrFormat("MatchFatTable MatchNum: %u  FatTableLba: %llu  FatTableSize: %u", matches,
                          static_cast<unsigned long long>(table.first), static_cast<unsigned>(table.bytes.size())));
      return t;
    }
  }
  return std::nullopt;
}

void FatRebuildPass(SectorSource& source, const std::vector<FatHit>& hits, std::vector<PartInfo>& partitions,
                    const FatRebuildContext& rc) {
  std::set<uint64_t> ownVisited;
  std::set<uint64_t>& visited = rc.visited ? *rc.visited : ownVisited;
  std::vector<DirRun> runs = GatherDirRuns(hits, visited);
  FatTreeContext ctx;
  ctx.lostFolderName = rc.lostFolderName;
  // Runs inside known FAT32 partitions join them.
  for (size_t i = 0; i < partitions.size(); ++i) {
    PartInfo& p = partitions[i];
    if (p.fsType != kFsFat32) continue;
    if (p.viewKind == kViewExisting && i + 1 < partitions.size() && partitions[i + 1].viewKind == kViewDeleted &&
        partitions[i + 1].volumePath == p.volumePath)
      continue;  // its twin with the deleted files takes them
    const FatLayout l = FatLayoutOf(p);
    if (l.clusterSectors == 0) continue;
    std::vector<DirRun> selected;
    std::erase_if(runs, [&](const DirRun& r) {
      // A run joins only if everything it tells agrees: inside the data area, on a cluster
      // boundary, no cluster beyond the volume, times within the partition's, and a "." cluster
      // that matches its place. Root starts are left for the rebuild. The upper time limit applies
      // only to a partition without a volumePath.
      const bool take = r.digest.sectorForm != 1 && r.first >= l.dataStart && r.first < p.startLba + p.sectorCount &&
                        (r.first - l.dataStart) % l.clusterSectors == 0 && r.digest.maxCluster <= l.clusters &&
                        r.digest.entryTime >= p.earliestTime && (!p.volumePath.empty() || r.digest.entryTime <= p.latestTime) &&
                        (r.digest.sectorForm != 2 || r.first - l.dataStart == static_cast<uint64_t>(l.clusterSectors) * (r.digest.dotCluster - 2));
      if (take) selected.push_back(r);
      return take;
    });
    if (!selected.empty()) {
      ParseRunsInto(source, p, selected, l.dataStart, l.clusterSectors, visited, ctx);
      MarkGuessedFatPlacements(p);
      RebuildChildLists(p, true);
    }
  }
  // Voting comes after the known partitions took their runs, so those do not sway the result.
  const std::vector<RootVote> votes = VoteDataStarts(runs);
  std::vector<FatTableCandidate> tables;
  for (const auto& h : hits) {
    if (h.kind != 228 || h.status != TableMeasure::kMeasured || h.length == 0 || h.length > 0x4000000 || visited.count(h.lba))
      continue;
    FatTableCandidate t;
    t.first = h.lba;
    t.bytes.resize(static_cast<size_t>(h.length / 512 * 512));
    if (!t.bytes.empty() && ReadSectorsToEnd(source, h.lba, static_cast<uint32_t>(t.bytes.size() / 512), t.bytes.data()))
      tables.push_back(std::move(t));
  }
  // Roots at a voted data start, with a FAT that agrees when one does.
  for (const auto& r : runs) {
    if (r.digest.sectorForm == 2) continue;
    for (const auto& v : votes) {
      if (v.dataStart != r.first) continue;
      std::vector<DirRun> tree = TreeFor(runs, v.dataStart, v.clusterSectors);
      tree.insert(tree.begin(), r);
      // The root and at least two subfolders that fit the geometry.
      if (tree.size() < 3) continue;
      auto matched = MatchFatTable(source, r.first, v.clusterSectors, tables);
      if (auto p = BuildRebuilt(source, tree, true, matched ? &tables[*matched] : nullptr, v.dataStart, v.clusterSectors, visited, rc))
        partitions.push_back(std::move(*p));
    }
  }
  // Groups of subdirectories without their root.
  std::vector<DirRun> pool;
  for (const auto& r : runs)
    if (r.digest.sectorForm == 2 && !visited.count(r.first)) pool.push_back(r);
  // Takes the strongest vote that still gathers three subfolders, then starts over with the
  // smaller pool. The group leaves the pool even when BuildRebuilt returns nothing, so each round
  // shrinks it and the loop ends.
  for (bool built = true; built;) {
    built = false;
    for (const auto& v : votes) {
      std::vector<DirRun> tree = TreeFor(pool, v.dataStart, v.clusterSectors);
      if (tree.size() < 3) continue;
      std::erase_if(pool, [&](const DirRun& r) {
        return std::any_of(tree.begin(), tree.end(), [&](const DirRun& t) { return t.first == r.first; });
      });
      if (auto p = BuildRebuilt(source, tree, false, nullptr, v.dataStart, v.clusterSectors, visited, rc))
        partitions.push_back(std::move(*p));
      built = true;
      break;
    }
  }
  // What is left joins the FAT32 partition it lies in.
  for (size_t i = 0; i < partitions.size(); ++i) {
    PartInfo& p = partitions[i];
    if (p.fsType != kFsFat32 && p.fsType != kFsFat32Rebuilt) continue;
    if (p.viewKind == kViewExisting && i + 1 < partitions.size() && partitions[i + 1].viewKind == kViewDeleted && partitions[i + 1].startLba == p.startLba)
      continue;
    const FatLayout l = FatLayoutOf(p);
    std::vector<DirRun> selected;
    std::erase_if(runs, [&](const DirRun& r) {
      // Position alone decides here, without the time, alignment or cluster checks made earlier.
      // `runs` still holds the runs used for rebuilt volumes, so the visited test is what keeps
      // them out.
      const bool take = r.first >= p.startLba && r.first < p.rangeEnd && !visited.count(r.first);
      if (take) selected.push_back(r);
      return take;
    });
    if (!selected.empty() && l.clusterSectors) {
      ParseRunsInto(source, p, selected, l.dataStart, l.clusterSectors, visited, ctx);
      MarkGuessedFatPlacements(p);
      RebuildChildLists(p, true);
    }
  }
}

}  // namespace kestrun
