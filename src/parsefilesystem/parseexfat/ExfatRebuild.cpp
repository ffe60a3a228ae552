/*
 * Rebuilds exFAT volumes from directory sectors when no boot sector leads to them.
 * CollectExfatStructures scans a stretch of sectors and turns directory starts into summaries
 * through MakeExfatDirSummary. GetExfatPartInfo first gives summaries to known exFAT partitions
 * they fit, then estimates cluster size and cluster origin for the rest and builds a volume per
 * candidate. A visited set of sectors, shared with the caller if one is supplied, keeps a
 * directory from being parsed twice within a volume.
 */
#include "parsefilesystem/parseexfat/ExfatRebuild.h"

#include <algorithm>
#include <map>

#include "base/ByteView.h"
#include "content/FileTypes.h"
#include "parsefilesystem/parseexfat/ExfatEntrySet.h"
#include "parsefilesystem/parseexfat/ExfatTree.h"
#include "results/PackedTime.h"

namespace kestrun {
namespace {

bool AllowedType(uint8_t t) {
  switch (t) {
    case 0x03: case 0x05: case 0x40: case 0x41: case 0x81: case 0x82: case 0x83: case 0x85: case 0xC0: case 0xC1:
      return true;
    default:
      return false;
  }
}

bool IsPowerOfTwo(uint64_t v) { return v && !(v & (v - 1)); }

// An exFAT stamp has the year since 1980 in its top 7 bits and seconds in steps of two. Zero stays
// zero, which the callers read as no date.
uint32_t PackStamp(uint32_t t) {
  if (t == 0) return 0;
  return PackTime(1980 + static_cast<int>(t >> 25), (t >> 21) & 0xF, (t >> 16) & 0x1F, (t >> 11) & 0x1F,
                  (t >> 5) & 0x3F, (t & 0x1F) * 2);
}

}  // namespace

// Walks the entries up to the first type that cannot belong to a directory, including the 0x00 end
// mark. A file or folder is recorded only when its last expected secondary entry is a name part.
// Kind 1 is a root start, kind 2 an ordinary directory that starts with a file entry, and 0
// neither.
ExfatDirSummary MakeExfatDirSummary(const uint8_t* b, size_t length, uint64_t sector) {
  ExfatDirSummary s;
  s.sector = sector;
  if (length >= 96) {
    if ((b[0] == 0x83 || b[0] == 0x03) && b[32] == 0x81 && b[64] == 0x82) s.kind = 1;
    else if ((b[0] == 0x85 || b[0] == 0x05) && (b[32] == 0xC0 || b[32] == 0x40) && (b[64] == 0xC1 || b[64] == 0x41)) s.kind = 2;
  }
  size_t walked = 0;
  bool open = false, deleted = false, dir = false;
  int remaining = 0;
  uint32_t created = 0, cluster = 0, nameChars = 0;
  uint64_t size = 0;
  std::string name;
  for (size_t at = 0; at + 32 <= length; at += 32) {
    const uint8_t* e = b + at;
    if (!AllowedType(e[0])) break;
    ++walked;
    ByteView v(e, 32);
    if (e[0] == 0x85 || e[0] == 0x05) {
      open = true;
      deleted = e[0] == 0x05;
      remaining = e[1];
      dir = (v.u16Unchecked(4) & 0x10) != 0;
      created = PackStamp(v.u32Unchecked(8));
      if (created && (!s.earliestCreated || created < s.earliestCreated)) s.earliestCreated = created;
      name.clear();
      nameChars = 0;
      continue;
    }
    if (!open || remaining <= 0) continue;
    if (e[0] == 0xC0 || e[0] == 0x40) {
      // Bytes 8-15 are the valid data length, which exFAT requires to equal the data length for a
      // directory, so it can serve as the directory's size below.
      size = v.u64(8).value_or(0);
      cluster = v.u32Unchecked(20);
      if (cluster) {
        if (!s.lowestCluster || cluster < s.lowestCluster) s.lowestCluster = cluster;
        s.highestCluster = std::max(s.highestCluster, cluster);
      }
      --remaining;
      continue;
    }
    if (e[0] != 0xC1 && e[0] != 0x41) continue;
    --remaining;
    if (nameChars + 15 > 259) {
      if (nameChars == 0) break;
    } else {
      // Only the extension matters for the type lookup, so characters outside ASCII can become
      // underscores.
      for (int i = 0; i < 15; ++i) {
        const uint16_t c = v.u16Unchecked(2 + 2 * i);
        if (c == 0) break;
        name.push_back(c < 0x80 ? static_cast<char>(c) : '_');
      }
      nameChars += 15;
    }
    if (remaining != 0) continue;
    open = false;
    if (s.items.size() >= 24) continue;
    if (dir) {
      // Directories occupy whole clusters, so the smallest power-of-two length is the best guess
      // at the cluster size. Lengths 65536, 32768, 32768 give dirLength 32768 with a count of 2,
      // because a smaller length restarts the count.
      if (size != 0 && size % 512 == 0 && IsPowerOfTwo(size) && size <= 8388608) {
        if (!s.dirLength || size < s.dirLength) {
          s.dirLength = static_cast<uint32_t>(size);
          s.dirLengthCount = 1;
        } else if (size == s.dirLength) {
          ++s.dirLengthCount;
        }
        s.items.push_back({231, cluster, static_cast<uint32_t>(size), created});
      }
    } else {
      const uint32_t t = TypeIdFromFileName(name);
      static const uint32_t kKinds[] = {46, 48, 37, 38, 89, 61, 62, 53, 86, 39};
      const bool wanted = std::find(std::begin(kKinds), std::end(kKinds), t) != std::end(kKinds);
      // Files stop at 18 items, and deleted ones once the list holds 8, which leaves slots up to
      // 24 for directories, the items that vote on the cluster origin.
      if (wanted && s.items.size() < (deleted ? 8u : 18u))
        s.items.push_back({static_cast<uint8_t>(t), cluster, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFF)), created});
    }
  }
  // A sector holds 16 entries, so 17 walked entries span 2 sectors; no entries give 0, which
  // ParseGroup rejects.
  s.sectorSpan = static_cast<uint32_t>((walked + 15) / 16);
  return s;
}

// Reads 8 MiB at a time and appends a summary for each directory start found, in ascending sector
// order. The later steps treat neighbouring summaries as neighbours on disk, so that order
// matters.
void CollectExfatStructures(SectorSource& source, uint64_t first, uint64_t count, std::vector<ExfatDirSummary>& out) {
  constexpr uint32_t kStep = 16384;
  std::vector<uint8_t> buf(kStep * 512ull);
  uint64_t lastRemembered = ~0ull;
  for (uint64_t at = first; at < first + count; at += kStep) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kStep, first + count - at));
    // Sectors that cannot be read come back as zeros and match nothing; the
    // rest of the stretch is searched all the same.
    if (!ReadSectorsToEnd(source, at, n, buf.data()) && platform::IsDeviceGoneError(source.lastError)) continue;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* s = buf.data() + static_cast<size_t>(i) * 512;
      const uint64_t lba = at + i;
      const bool rootStart = (s[0] == 0x83 || s[0] == 0x03) && s[32] == 0x81 && s[64] == 0x82 && IsValidEntrySetSector(s, 3);
      bool hit = rootStart;
      if (!hit) {
        const uint8_t t = s[0];
        const bool lead = t == 0x85 || t == 0xC0 || t == 0xC1 || t == 0x05 || t == 0x40 || t == 0x41 || t == 0x83 || t == 0x03;
        // A sector right after another entry sector continues the same directory and is no new
        // start. A labelled root start counts even there.
        hit = lead && IsValidEntrySetSector(s, 0) && lba != lastRemembered + 1;
      }
      const bool entrySector = rootStart || (IsValidEntrySetSector(s, 0) && s[0] != 0);
      if (entrySector) lastRemembered = lba;
      if (!hit) continue;
      // Measure: 4096 bytes, then more while the last sector still holds entry sets.
      std::vector<uint8_t> bytes;
      // Grows in 8-sector reads from the hit itself, so it may run past the scanned stretch. It
      // ends when the last sector holds no valid sets, its last entry is empty, or 64 MiB is
      // reached.
      for (uint64_t from = lba; bytes.size() < (64u << 20); from += 8) {
        std::vector<uint8_t> more(4096);
        if (!ReadSectorsToEnd(source, from, 8, more.data())) break;
        bytes.insert(bytes.end(), more.begin(), more.end());
        const uint8_t* last = bytes.data() + bytes.size() - 512;
        if (!IsValidEntrySetSector(last, 0) || bytes[bytes.size() - 32] == 0) break;
      }
      if (!bytes.empty()) out.push_back(MakeExfatDirSummary(bytes.data(), bytes.size(), lba));
    }
  }
}

namespace {

// A range of groups, both ends included, taken to share one volume. The base is the sector where
// cluster 0 would lie and c the sectors per cluster, so cluster n is at base + n * c and the heap,
// which starts with cluster 2, at base + 2 * c.
struct Candidate {
  size_t firstGroup = 0, lastGroup = 0;
  uint64_t base = 0;
  uint32_t c = 0;
};

uint32_t FoundFolderFor(PartInfo& p, const ExfatDirSummary& g, uint64_t heap, uint32_t c) {
  // With heap 2048, c 64 and a volume start of 0, sector 2176 is cluster 128 / 64 + 2 = 4. A
  // sector before the heap gets cluster 0.
  const uint64_t cluster = g.sector >= p.startLba + heap ? (g.sector - p.startLba - heap) / c + 2 : 0;
  return AddFoundDirFolder(p, cluster, g.sector);
}

// Parses a group into its own found-directory folder (or under the root).
void ParseGroup(SectorSource& source, PartInfo& p, const ExfatDirSummary& g, uint32_t parent, std::set<uint64_t>& visited,
                const ExfatTreeContext& ctx, std::vector<FoundFolder>& folders, uint64_t heap, uint32_t c) {
  // The sector is marked before it is read, so a group already reached through another directory
  // is not parsed again. Parent 0 asks for a found-directory folder, which is noted for
  // AdoptFoundFolders.
  if (g.sectorSpan == 0 || !visited.insert(g.sector).second) return;
  if (parent == 0) {
    parent = FoundFolderFor(p, g, heap, c);
    if (!parent) return;
    folders.push_back({g.sector, parent});
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(g.sectorSpan) * 512);
  if (!ReadSectorsToEnd(source, g.sector, g.sectorSpan, bytes.data())) return;
  std::vector<ExfatDirRef> sub;
  ParseEntrySets(p, bytes.data(), bytes.size(), parent, true, sub);
  WalkExfatDirectories(source, p, sub, visited, ctx);
}

// The dominant directory length from group g on: the first to reach a weight
// of 10, else the heaviest.
std::pair<uint32_t, uint64_t> Dominant(const std::vector<ExfatDirSummary>& groups, size_t g) {
  std::map<uint32_t, uint64_t> sums;
  // Keeps the lengths in order of first appearance, so that equal weights go to the one seen
  // first. No lengths at all give {0, 0}.
  std::vector<uint32_t> order;
  for (size_t i = g; i < groups.size(); ++i) {
    const uint32_t len = groups[i].dirLength;
    if (!len) continue;
    if (!sums.count(len)) order.push_back(len);
    sums[len] += groups[i].dirLengthCount;
    if (sums[len] >= 10) return {len, sums[len]};
  }
  std::pair<uint32_t, uint64_t> best{0, 0};
  for (uint32_t len : order)
    if (sums[len] > best.second) best = {len, sums[len]};
  return best;
}

}  // namespace

// Appends rebuilt volumes to the partitions and may add folders to those already there. Groups
// whose sector was visited earlier are left out from the start.
void GetExfatPartInfo(SectorSource& source, const std::vector<ExfatDirSummary>& all, std::vector<PartInfo>& partitions,
                      const ExfatRebuildContext& rc) {
  std::set<uint64_t> ownVisited;
  std::set<uint64_t>& visited = rc.visited ? *rc.visited : ownVisited;
  ExfatTreeContext ctx;
  ctx.lostFolderName = rc.lostFolderName;
  ctx.visited = &visited;
  std::vector<ExfatDirSummary> groups;
  for (const auto& g : all)
    if (!visited.count(g.sector)) groups.push_back(g);
  // Groups inside known exFAT partitions join them.
  for (size_t i = 0; i < partitions.size(); ++i) {
    PartInfo& p = partitions[i];
    if (p.fsType != kFsExfat || p.bootSector[109] == 0) continue;
    // When a deleted view of the same volume follows the existing one, the groups are left for the
    // deleted view.
    if (p.viewKind == kViewExisting && i + 1 < partitions.size() && partitions[i + 1].viewKind == kViewDeleted && partitions[i + 1].startLba == p.startLba)
      continue;
    const ExfatLayout l = ExfatLayoutOf(p);
    if (!l.clusterSectors) continue;
    const uint64_t heapStart = p.startLba + l.heapOffset;
    std::vector<FoundFolder> folders;
    std::erase_if(groups, [&](const ExfatDirSummary& g) {
      // The group must start on a cluster boundary inside the heap, name no cluster beyond the
      // volume's size and fit its time range. The upper time limit is waived for a partition with
      // a volume path. Taken groups are parsed here, inside the predicate, and leave the list.
      const bool take = g.sector >= heapStart && g.sector < p.startLba + p.sectorCount &&
                        (g.sector - heapStart) % l.clusterSectors == 0 &&
                        g.highestCluster <= (p.sectorCount >> p.bootSector[109]) && g.earliestCreated >= p.earliestTime &&
                        (!p.volumePath.empty() || g.earliestCreated <= p.latestTime);
      if (take) ParseGroup(source, p, g, 0, visited, ctx, folders, l.heapOffset, l.clusterSectors);
      return take;
    });
    if (!folders.empty()) {
      AdoptFoundFolders(p, folders);
      RebuildChildLists(p, true);
    }
  }
  if (groups.empty()) return;
  // Runs of groups that agree on a directory length (a cluster size).
  struct Run {
    size_t first, last;
    uint32_t length;
  };
  std::vector<Run> runs;
  auto [len0, sum0] = Dominant(groups, 0);
  if (!len0) return;
  runs.push_back({0, 0, len0});
  bool started = false;
  for (size_t g = 0; g < groups.size(); ++g) {
    const uint32_t len = groups[g].dirLength;
    Run& cur = runs.back();
    if (!started) {
      if (len != cur.length) continue;
      started = true;
      cur.first = cur.last = g;
      continue;
    }
    if (len == cur.length) {
      cur.last = g;
    } else if (len) {
      // One odd directory length does not end a run. A new run starts only if the length also
      // gathers a weight of 10 from here on before any other does.
      auto [dl, sum] = Dominant(groups, g);
      if (sum >= 10 && dl == len) runs.push_back({g, g, len});
    }
  }
  // Votes and candidates per run.
  std::vector<Candidate> candidates;
  for (const Run& run : runs) {
    const uint32_t c = run.length / 512;
    if (!c) continue;
    std::map<size_t, std::map<uint64_t, uint32_t>> votes;  // group -> base -> votes
    const size_t count = run.last + 1;
    for (size_t i = run.first; i <= run.last; ++i) {
      const auto& items = groups[i].items;
      for (size_t k = 0; k < items.size() && k <= 8; ++k) {
        if (items[k].type != 231) continue;
        for (size_t j = std::max(run.first, k + 1); j < std::min(i + 8, count); ++j) {
          const auto& gj = groups[j];
          if (gj.kind != 2 || gj.sector == groups[i].sector) continue;
          const uint64_t d = gj.sector > groups[i].sector ? gj.sector - groups[i].sector : groups[i].sector - gj.sector;
          if (d % c || gj.earliestCreated < items[k].created) continue;
          // A subdirectory item names its first cluster, and a nearby group may be that directory.
          // For c 64, cluster 10 and a group at sector 2688, the vote goes to base 2688 - 640 =
          // 2048. The comparison below keeps the unsigned subtraction from wrapping.
          const uint64_t offset = static_cast<uint64_t>(c) * items[k].firstCluster;
          if (gj.sector > offset) ++votes[i][gj.sector - offset];
        }
      }
    }
    std::map<uint64_t, uint64_t> totals;
    std::map<size_t, std::vector<uint64_t>> kept;
    // A group keeps only its best-voted bases, ties included, so chance matches weigh little in
    // the totals.
    for (auto& [g, bases] : votes) {
      uint32_t best = 0;
      for (auto& [b, v] : bases) best = std::max(best, v);
      for (auto& [b, v] : bases)
        if (v == best) {
          kept[g].push_back(b);
          totals[b] += v;
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> top(totals.begin(), totals.end());
    std::stable_sort(top.begin(), top.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (top.size() > 5) top.resize(5);
    if (top.empty()) continue;
    std::map<size_t, uint64_t> groupBase;
    // The top list is sorted by total votes, so a group settles on the strongest base it voted
    // for. A group that voted for none of the top five has no say.
    for (auto& [g, bases] : kept)
      for (const auto& t : top)
        if (std::find(bases.begin(), bases.end(), t.first) != bases.end()) {
          groupBase[g] = t.first;
          break;
        }
    std::vector<Candidate> mine;
    std::vector<size_t> order;
    for (auto& [g, b] : groupBase) order.push_back(g);
    for (size_t idx = 0; idx < order.size(); ++idx) {
      const size_t g = order[idx];
      const uint64_t b = groupBase[g];
      if (!mine.empty() && mine.back().base == b) {
        // A new base needs three voting groups in a row. With bases A A A B A C C C, the lone B is
        // passed over, A runs up to the fifth group and C starts at the sixth.
        mine.back().lastGroup = g;
      } else if (idx + 2 < order.size() && groupBase[order[idx + 1]] == b && groupBase[order[idx + 2]] == b) {
        mine.push_back({mine.empty() ? run.first : g, g, b, c});
      }
    }
    // Without three in a row, the whole run goes to the base with the most votes.
    if (mine.empty()) mine.push_back({run.first, run.last, top[0].first, c});
    mine.back().lastGroup = run.last;
    candidates.insert(candidates.end(), mine.begin(), mine.end());
  }
  if (candidates.empty()) return;
  // Boundaries between candidates.
  candidates.front().firstGroup = 0;
  candidates.back().lastGroup = groups.size() - 1;
  for (size_t i = 1; i < candidates.size(); ++i) {
    Candidate& cur = candidates[i];
    if (cur.firstGroup == 0) continue;
    const size_t prevEnd = candidates[i - 1].lastGroup;
    // Closes the gap between neighbours, then lets the later candidate reach back to the first
    // group beyond its own heap start. With ranges 0-4 and 7-12 and group 3 the first beyond that
    // heap, they become 0-6 and 3-12, so groups 3 to 6 are tried in both volumes.
    candidates[i - 1].lastGroup = cur.firstGroup - 1;
    const uint64_t heap = cur.base + 2ull * cur.c;
    for (size_t g = cur.firstGroup > 0 ? candidates[i - 1].firstGroup : 0; g <= prevEnd && g < groups.size(); ++g)
      if (groups[g].sector > heap) {
        cur.firstGroup = std::min(cur.firstGroup, g);
        break;
      }
  }
  // Build each volume from the same visited set.
  const std::set<uint64_t> before = visited;
  std::set<uint64_t> used;
  for (const auto& cand : candidates) {
    // Each candidate starts from the same copy, since overlapping groups would otherwise be
    // visible only to the first volume that parsed them.
    std::set<uint64_t> v = before;
    PartInfo p;
    p.fsType = kFsExfatRebuilt;
    p.fsName = "exFAT";
    p.sourceKind = kSourcePartition;
    // The real volume start is not known, so sectors are counted from the start of the device and
    // the heap offset written into the made-up boot sector is an absolute sector.
    p.startLba = 0;
    p.sectorCount = kOpenEndedSectors;
    p.devicePath = rc.devicePath;
    const uint64_t heap = cand.base + 2ull * cand.c;
    // Finds the power of two for the sectors per cluster: c 64 gives shift 6, and c 1 gives 0.
    uint8_t shift = 0;
    while ((2u << shift) <= cand.c && shift < 19) ++shift;
    PutU32(p.bootSector.data() + 88, static_cast<uint32_t>(std::min<uint64_t>(heap, 0xFFFFFFFF)));
    PutU32(p.bootSector.data() + 92, 0xFFFFFFF0u);
    p.bootSector[109] = shift;
    AddRootAndLost(p, rc.lostFolderName);
    ExfatTreeContext bctx = ctx;
    bctx.visited = &v;
    std::vector<FoundFolder> folders;
    for (size_t g = cand.firstGroup; g <= cand.lastGroup && g < groups.size(); ++g) {
      // A root start is parsed straight into the root; other groups get their own found-directory
      // folder.
      ParseGroup(source, p, groups[g], groups[g].kind == 1 ? kRootId : 0, v, bctx, folders, heap, cand.c);
      used.insert(groups[g].sector);
    }
    AdoptFoundFolders(p, folders);
    ComputeTimeAndRange(p);
    RebuildChildLists(p, true);
    if (CountValidNodes(p) > 2) partitions.push_back(std::move(p));
  }
  // Marked only after the last candidate is built, and also for groups whose volume was not kept,
  // so a later call with the same set skips them.
  visited.insert(used.begin(), used.end());
}

}  // namespace kestrun
