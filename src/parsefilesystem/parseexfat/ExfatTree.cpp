#include "parsefilesystem/parseexfat/ExfatTree.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "base/ByteView.h"
#include "base/Utf.h"
#include "parsefilesystem/ClusterMarks.h"
#include "parsefilesystem/parseexfat/ExfatEntrySet.h"
#include "results/PackedTime.h"

namespace kestrun {
namespace {

constexpr uint64_t kMaxDirBytes = 64ull << 20;
constexpr uint64_t kMaxFatSectors = 1048576;
constexpr uint64_t kMaxBitmapBytes = 512ull << 20;

bool Stopped(const ExfatTreeContext& c) { return c.jobState && c.jobState->load() == 2; }

uint32_t PackExfatTime(uint32_t t) {
  if (t == 0) return 0;
  return PackTime(1980 + static_cast<int>(t >> 25), (t >> 21) & 0xF, (t >> 16) & 0x1F, (t >> 11) & 0x1F,
                  (t >> 5) & 0x3F, (t & 0x1F) * 2);
}

uint32_t FirstCluster(const FileNode& n) {
  return n.blob.size() >= 4 ? ByteView(n.blob.data(), n.blob.size()).u32Unchecked(0) : 0;
}

void RegisterResolver() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (uint32_t t : {kFsExfat, kFsExfatRebuilt})
      RegisterFragResolver(t, [](const PartInfo& p, const FileNode& n, SectorSource*, std::vector<FileFrag>& out) {
        return ExfatFileFrags(p, n, out);
      });
  });
}

}  // namespace

// A cluster shift above 16 leaves clusterSectors at 0, and callers take that as an unusable layout
// before they work with the cluster size. A shift of 3 gives 8 sectors, 4096 bytes.
ExfatLayout ExfatLayoutOf(const PartInfo& p) {
  ByteView b(p.bootSector.data(), 512);
  ExfatLayout l;
  l.start = p.startLba;
  l.fatOffset = b.u32(80).value_or(0);
  l.fatLength = b.u32(84).value_or(0);
  l.heapOffset = b.u32(88).value_or(0);
  l.clusterCount = b.u32(92).value_or(0);
  l.rootCluster = b.u32(96).value_or(0);
  const uint8_t shift = p.bootSector[109];
  l.clusterSectors = shift <= 16 ? (1u << shift) : 0;
  return l;
}

void ParseEntrySets(PartInfo& p, const uint8_t* buf, size_t length, uint32_t parent, bool check,
                    std::vector<ExfatDirRef>& folders) {
  if (check && length >= 512) {
    const bool rootStart = (IsValidVolumeLabelEntry(buf) && buf[32] == 0x81 && buf[64] == 0x82) || (buf[0] == 0x81 && buf[32] == 0x82);
    if (!((rootStart && IsValidEntrySetSector(buf, 3)) || IsValidEntrySetSector(buf, 0))) return;
  }
  const ExfatLayout l = ExfatLayoutOf(p);
  bool open = false, deleted = false, dir = false;
  int remaining = 0;
  uint32_t created = 0, modified = 0, cluster = 0;
  uint64_t size = 0;
  uint8_t nameLength = 0, flags = 0;
  std::u16string name;
  for (size_t at = 0; at + 32 <= length; at += 32) {
    const uint8_t* e = buf + at;
    const uint8_t type = e[0];
    if (type == 0x00) return;
    ByteView v(e, 32);
    if (type == 0x85 || type == 0x05) {
      open = true;
      deleted = type == 0x05;
      remaining = e[1];
      dir = (v.u16Unchecked(4) & 0x10) != 0;
      created = PackExfatTime(v.u32Unchecked(8));
      modified = PackExfatTime(v.u32Unchecked(12));
      name.clear();
      cluster = 0;
      size = 0;
      nameLength = 0;
      flags = 0;
      continue;
    }
    if (!open || remaining <= 0) continue;
    bool finish = false;
    if (type == 0xC0 || type == 0x40) {
      flags = e[1];
      nameLength = e[3];
      size = v.u64(8).value_or(0);
      cluster = v.u32Unchecked(20);
      --remaining;
    } else if (type == 0xC1 || type == 0x41) {
      --remaining;
      std::u16string part;
      for (int i = 0; i < 15; ++i) {
        const char16_t c = static_cast<char16_t>(e[2 + 2 * i] | (e[3 + 2 * i] << 8));
        if (c == 0) break;
        part.push_back(c);
      }
      if (name.size() + part.size() >= 260) {
        if (name.empty()) return;  // a name run that cannot be held ends this folder
        finish = true;
      } else {
        name += part;
        if (nameLength && name.size() > nameLength) name.resize(nameLength);
      }
      finish = finish || remaining == 0;
    } else {
      continue;  // other secondary entries do not end a set
    }
    if (!finish || name.empty()) continue;
    open = false;
    FileNode n;
    n.parentId = parent;
    n.name = Utf16ToUtf8(name);
    n.size = dir ? 0 : size;
    n.created = created;
    n.modified = modified;
    n.flags = static_cast<uint16_t>((dir ? kNodeDirectory : 0) | (deleted ? 0 : kNodeInUse) | (flags != 0x03 ? kNodeFatChain : 0));
    n.blob.resize(4);
    PutU32(n.blob.data(), cluster);
    // Where the extents start (the heap is counted from the volume's start).
    n.firstLba = cluster >= 2 && l.clusterSectors ? l.ClusterLba(cluster) : 0;
    const uint32_t id = AddNode(p, std::move(n), false);
    if (id && dir && size != 0) folders.push_back({id, cluster, size, flags == 0x03});
  }
}

bool ExfatFilePlacement(const PartInfo& p, const FileNode& n, std::vector<FileFrag>& out, uint64_t& guessedFrom,
                        ClusterMarks* marks) {
  guessedFrom = ~0ull;
  const ExfatLayout l = ExfatLayoutOf(p);
  if (l.clusterSectors == 0) return false;
  const uint64_t clusterBytes = static_cast<uint64_t>(l.clusterSectors) * 512;
  const uint64_t end = static_cast<uint64_t>(l.clusterCount) + 2;
  uint64_t k = FirstCluster(n);
  if (k < 2) return false;
  auto add = [&](uint64_t cluster, uint64_t count = 1) {
    const uint64_t lba = l.ClusterLba(cluster);
    if (!out.empty() && out.back().firstLba + out.back().sectorCount == lba)
      out.back().sectorCount += count * l.clusterSectors;
    else
      out.push_back({0, 0, lba, count * l.clusterSectors});
  };
  const std::vector<uint8_t>* bitmap = p.allocationBitmap.get();
  // Whether the allocation bitmap gives the cluster to a file; unknown
  // without a bitmap.
  auto allocated = [&](uint64_t cluster) -> std::optional<bool> {
    if (!bitmap || cluster < 2 || (cluster - 2) / 8 >= bitmap->size()) return std::nullopt;
    return ((*bitmap)[static_cast<size_t>((cluster - 2) / 8)] >> ((cluster - 2) % 8)) & 1;
  };
  auto guessAt = [&](uint64_t bytes) { guessedFrom = std::min(guessedFrom, bytes); };
  // Clusters past the allocation bitmap (a volume claiming more than it
  // has): nothing tells them apart, so a walk reaching them takes the rest
  // as one run rather than a cluster at a time.
  const uint64_t bitmapEnd = bitmap ? 2 + static_cast<uint64_t>(bitmap->size()) * 8 : 2;
  if (!(n.flags & kNodeFatChain)) {
    // Stored in one piece: its clusters are known. A deleted file's that
    // another file took since hold that file's bytes.
    const uint64_t count = (n.size + clusterBytes - 1) / clusterBytes;
    for (uint64_t i = 0; i < count && k + i < end; ++i) {
      if (k + i >= bitmapEnd) {
        add(k + i, std::min(count - i, end - k - i));
        break;
      }
      if (!n.InUse() && allocated(k + i).value_or(false)) guessAt(i * clusterBytes);
      add(k + i);
    }
    return !out.empty();
  }
  const std::vector<uint8_t>* fat = p.fatTable.get();
  if (!fat || (k + 1) * 4 > fat->size()) {
    // Without the FAT (a volume rebuilt from its folders) only the first
    // cluster is known to be the file's: the file was stored in pieces, and
    // the clusters after the first may hold another file's data. What is
    // given stays short of the size, so the file is not taken as whole.
    add(k);
    return true;
  }
  // The chain while it holds; then (a deleted file's chain cleared, a file
  // in use whose chain ends before its size) the following clusters, which
  // must be free: a deleted file skips those another file owns, and from
  // there on its place is a guess; a file in use ends before one, and what
  // it reads on over free clusters is a guess.
  // Only the chain is remembered (the walk over the following clusters
  // only moves on), and a deleted file skips at most about as many clusters
  // of others as it has of its own.
  ClusterMarks ownMarks;
  ClusterMarks& taken = marks ? *marks : ownMarks;
  const uint64_t fatEntries = fat->size() / 4;
  taken.Begin(fatEntries);
  bool consecutive = false;
  uint64_t covered = 0, skipped = 0;
  const uint64_t ownClusters = n.size / clusterBytes + 1;  // sizes of exFAT are 64-bit: no rounding up
  for (uint64_t steps = 0; k >= 2 && k < end && covered < n.size && steps <= l.clusterCount; ++steps) {
    if (consecutive ? taken.Marked(k) : !taken.Mark(k)) break;
    if (consecutive && k >= bitmapEnd && k >= fatEntries) {
      if (n.InUse() && !bitmap) break;
      if (n.InUse()) guessAt(covered);
      add(k, std::min({(n.size - covered - 1) / clusterBytes + 1, end - k, uint64_t{l.clusterCount} + 1 - steps}));
      break;
    }
    const bool owned = allocated(k).value_or(false);
    if (!n.InUse() && owned) {
      if (out.empty()) {
        guessAt(0);  // the recorded start is another file's now: read, but not trusted
      } else {
        guessAt(covered);
        consecutive = true;  // a chain into another file's cluster is not this file's chain
        if (++skipped > ownClusters + 1024) break;
        ++k;
        continue;
      }
    }
    if (n.InUse() && consecutive) {
      if (!bitmap || owned) break;
      guessAt(covered);
    }
    add(k);
    covered += clusterBytes;
    if (!consecutive) {
      const uint64_t entry = (k + 1) * 4 <= fat->size() ? ByteView(fat->data(), fat->size()).u32Unchecked(k * 4) : 0;
      if (entry >= 2 && entry < end && entry < 0xFFFFFFF7u) {  // end and bad marks are no clusters
        k = entry;
        continue;
      }
      consecutive = true;
    }
    ++k;
  }
  return !out.empty();
}

bool ExfatFileFrags(const PartInfo& p, const FileNode& n, std::vector<FileFrag>& out) {
  uint64_t guessedFrom = 0;
  return ExfatFilePlacement(p, n, out, guessedFrom);
}

void MarkGuessedExfatPlacements(PartInfo& p) {
  ClusterMarks marks;
  for (uint32_t id = kRootId + 1; id < p.nodeCount; ++id) {
    FileNode* n = GetNode(p, id);
    if (!n || !n->IsFile() || n->size == 0 || (n->flags & kNodeExtentList)) continue;
    std::vector<FileFrag> frags;
    uint64_t guessedFrom = ~0ull;
    if (!ExfatFilePlacement(p, *n, frags, guessedFrom, &marks) || frags.empty() || guessedFrom >= n->size) continue;
    SetExtentList(*n, frags, guessedFrom);
  }
}

bool WalkExfatDirectories(SectorSource& source, PartInfo& p, std::vector<ExfatDirRef> stack, std::set<uint64_t>& visited,
                          const ExfatTreeContext& ctx) {
  RegisterResolver();
  const ExfatLayout l = ExfatLayoutOf(p);
  if (l.clusterSectors == 0) return false;
  std::reverse(stack.begin(), stack.end());
  // Folders depth first, those in use before deleted ones: a deleted
  // folder's first cluster may since belong to a live folder, and the live
  // folder's files must be found there, not under the deleted one.
  std::vector<ExfatDirRef> deleted;
  const uint64_t clusterBytes = static_cast<uint64_t>(l.clusterSectors) * 512;
  std::vector<uint8_t> buf;
  while (!stack.empty() || !deleted.empty()) {
    if (Stopped(ctx)) return false;
    std::vector<ExfatDirRef>& from = stack.empty() ? deleted : stack;
    const ExfatDirRef d = from.back();
    from.pop_back();
    if (d.firstCluster < 2 || d.firstCluster >= static_cast<uint64_t>(l.clusterCount) + 2) continue;
    // Marked before reading, so a folder that contains itself ends here. The key is an absolute
    // sector, which lets one set serve several partitions.
    if (!visited.insert(l.ClusterLba(d.firstCluster)).second) continue;
    // Its clusters: consecutive when stored without a chain, else the chain.
    std::vector<uint64_t> clusters;
    const uint64_t want = std::min(d.length, kMaxDirBytes);
    uint64_t k = d.firstCluster;
    while (k >= 2 && k < static_cast<uint64_t>(l.clusterCount) + 2 && clusters.size() * clusterBytes < want &&
           clusters.size() < kMaxDirBytes / clusterBytes) {
      clusters.push_back(k);
      if (d.noFatChain) {
        ++k;
        continue;
      }
      if (!p.fatTable || (k + 1) * 4 > p.fatTable->size()) break;
      const uint32_t next = ByteView(p.fatTable->data(), p.fatTable->size()).u32Unchecked(k * 4);
      if (next == 0xFFFFFFFF || next < 2) break;
      k = next;
    }
    buf.assign(clusters.size() * clusterBytes, 0);
    for (size_t i = 0; i < clusters.size(); ++i)
      ReadSectorsToEnd(source, l.ClusterLba(clusters[i]), l.clusterSectors, buf.data() + i * clusterBytes);
    std::vector<ExfatDirRef> folders;
    // All clusters go in as one buffer because an entry set may run across a cluster boundary.
    ParseEntrySets(p, buf.data(), buf.size(), d.id, false, folders);
    // Pushed in reverse so that they are popped in directory order.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
      const FileNode* n = GetNode(p, it->id);
      (n && !n->InUse() ? deleted : stack).push_back(*it);
    }
  }
  return true;
}

bool ParseExfatPartition(SectorSource& source, PartInfo& p, const ExfatTreeContext& ctx) {
  RegisterResolver();
  const ExfatLayout l = ExfatLayoutOf(p);
  if (l.clusterSectors == 0 || l.rootCluster < 2) return false;
  std::set<uint64_t> ownVisited;
  std::set<uint64_t>& visited = ctx.visited ? *ctx.visited : ownVisited;
  AddRootAndLost(p, ctx.lostFolderName);
  // The FAT and the allocation bitmap.
  const uint64_t fatStart = l.start + l.fatOffset;
  if (l.fatLength && l.fatLength <= kMaxFatSectors && fatStart + l.fatLength <= source.LastLba + 1) {
    auto fat = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(l.fatLength) * 512);
    bool ok = true;
    for (uint64_t done = 0; done < l.fatLength && ok;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(l.fatLength - done, 16384));
      ok = ReadSectorsToEnd(source, l.start + l.fatOffset + done, n, fat->data() + done * 512);
      done += n;
    }
    if (ok) p.fatTable = fat;
  }
  uint8_t rootSector[512];
  if (ReadSkipUsbWrapper(source, l.ClusterLba(l.rootCluster), 1, rootSector)) {
    for (int i = 0; i < 16; ++i) {
      const uint8_t* e = rootSector + 32 * i;
      if (e[0] != 0x81) continue;
      ByteView v(e, 32);
      const uint32_t first = v.u32Unchecked(20);
      const uint64_t bytes = v.u64(24).value_or(0);
      const uint64_t bitmapSectors = (bytes + 511) / 512;
      if (first >= 2 && bytes && bitmapSectors * 512 <= kMaxBitmapBytes && l.ClusterLba(first) <= source.LastLba &&
          bitmapSectors <= source.LastLba - l.ClusterLba(first) + 1) {
        auto bitmap = std::make_shared<std::vector<uint8_t>>((bytes + 511) / 512 * 512);
        if (ReadSectorsToEnd(source, l.ClusterLba(first), static_cast<uint32_t>(bitmap->size() / 512), bitmap->data())) {
          bitmap->resize(bytes);
          p.allocationBitmap = bitmap;
        }
      }
      break;
    }
  }
  if (Stopped(ctx)) return false;
  if (!WalkExfatDirectories(source, p, {{kRootId, l.rootCluster, kMaxDirBytes, false}}, visited, ctx)) return false;
  MarkGuessedExfatPlacements(p);
  ComputeTimeAndRange(p);
  RebuildChildLists(p, true);
  return true;
}

}  // namespace kestrun
