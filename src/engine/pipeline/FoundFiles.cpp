/*
 * Turns carved hits into partitions that can be browsed like a file system. SizeCarvedFiles gives
 * the hits their lengths, KeepClusterAligned and TrimToFreeClusters narrow them using a volume's
 * cluster layout, and FindFile files what is left under category and type folders.
 * LocateIndexEntries goes the other way, giving folder index entries the sector of a carved hit
 * with equal type family and size. Sizing has to come before trimming and matching, since both
 * work from the hit's size. BuildVideoPartition stands apart and needs no hits.
 */
#include "engine/pipeline/FoundFiles.h"

#include "results/ResultStore.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/StrFormat.h"
#include "base/Trace.h"

#include "content/FileTypes.h"
#include "results/NodeTable.h"

namespace kestrun {
namespace {

// One sector more than 1800 MiB, which is 3686400 sectors; a gap of exactly 3686400 gives the same
// size with or without the cap.
constexpr uint64_t kNoLengthCapSectors = 3686401;
constexpr uint64_t kNoLengthCapBytes = 0x70800000;  // 1800 MiB

// Merges related types into one folder id. The duplicate check and the index matching compare
// through it too, so a hit of type 36 matches a known file of type 37 at the same sector.
uint32_t GroupFolder(uint32_t t) {
  if (t == 36 || t == 37) return 172;
  if (t == 38 || t == 87) return 173;
  if (t == 89 || t == 90) return 174;
  return t;
}

}  // namespace

void SizeCarvedFiles(std::vector<FileTag>& tags, const std::vector<uint64_t>& structureLbas, const FoundFilesSettings& s) {
  // All tags count as starts, whatever their type or status, so a hit that is dropped later still
  // ends the one before it.
  std::vector<uint64_t> starts = structureLbas;
  starts.reserve(starts.size() + tags.size());
  for (const auto& t : tags) starts.push_back(t.lba);
  std::sort(starts.begin(), starts.end());
  for (auto& t : tags) {
    if (t.size == 0) {
      // upper_bound looks for a start strictly after this one, so two hits on the same sector do
      // not cut each other to nothing. A hit at 1000 with the next start at 1064 gets 64 sectors,
      // 32768 bytes. The max below keeps the subtraction from wrapping when a hit lies past the
      // region's end.
      auto next = std::upper_bound(starts.begin(), starts.end(), t.lba);
      const uint64_t end = next != starts.end() ? *next : std::max(s.regionEnd, t.lba);
      const uint64_t sectors = end - t.lba;
      t.size = sectors >= kNoLengthCapSectors ? kNoLengthCapBytes : sectors * 512;
    }
    // Measured sizes are clamped here as well. A device size of 0 means unknown and clamps
    // nothing, and the comparison keeps the subtraction from wrapping.
    if (s.deviceSectors && t.lba < s.deviceSectors) t.size = std::min<uint64_t>(t.size, (s.deviceSectors - t.lba) * 512);
  }
}

void KeepClusterAligned(std::vector<FileTag>& tags, const VolumeClusters& v) {
  if (!v.clusterSectors) return;
  std::erase_if(tags, [&](const FileTag& t) {
    const bool file = t.type >= kFirstTypeId && t.type <= kLastTypeId;
    // With the first cluster at sector 100 and 8 sectors per cluster, a hit at 116 stays and one
    // at 120 goes. Tags outside the file type range are kept wherever they lie.
    return file && (t.lba < v.firstDataLba || (t.lba - v.firstDataLba) % v.clusterSectors != 0);
  });
}

void TrimToFreeClusters(std::vector<FileTag>& tags, const VolumeClusters& v, uint64_t rangeStart, uint64_t rangeEnd) {
  if (!v.clusterSectors || v.inUse.empty()) return;
  const uint64_t clusters = static_cast<uint64_t>(v.inUse.size()) * 8;
  // The lowest bit comes first: cluster 10 is bit 2 of byte 1. The caller must keep k below
  // clusters, or the read runs past the bitmap.
  auto used = [&](uint64_t k) { return (v.inUse[k / 8] >> (k % 8)) & 1; };
  for (auto& t : tags) {
    if (t.type < kFirstTypeId || t.type > kLastTypeId || t.lba < rangeStart || t.lba >= rangeEnd || t.lba < v.firstDataLba)
      continue;
    const uint64_t first = (t.lba - v.firstDataLba) / v.clusterSectors;
    if (first >= clusters || used(first)) continue;
    const uint64_t endLba = t.lba + (t.size + 511) / 512;
    // One past the last cluster the file touches, rounded up and held within the bitmap. With data
    // at sector 100 and 8-sector clusters, a 20000-byte hit at 116 takes 40 sectors, so first is 2
    // and last is 7. If cluster 5 is in use, the size becomes (100 + 40 - 116) * 512 = 12288.
    const uint64_t last = std::min<uint64_t>(clusters, (endLba - v.firstDataLba + v.clusterSectors - 1) / v.clusterSectors);
    for (uint64_t k = first + 1; k < last; ++k) {
      if (v.inUse[k / 8] == 0 && k % 8 == 0 && k + 8 <= last) {  // a free byte: eight clusters at once
        // Seven, because the loop's own increment adds the eighth.
        k += 7;
        continue;
      }
      if (used(k)) {
        t.size = std::min<uint64_t>(t.size, (v.firstDataLba + k * v.clusterSectors - t.lba) * 512);
        break;
      }
    }
  }
}

std::vector<FileNode> LocateIndexEntries(const std::vector<FileNode>& entries, const std::vector<FileTag>& tags) {
  // Carved files by (type family, size); the first of each is the place.
  std::map<std::pair<uint32_t, uint64_t>, uint64_t> carved;
  for (const auto& t : tags)
    if (t.type >= kFirstTypeId && t.type <= kLastTypeId && t.status != kCarveMore && t.status != kCarveFailed)
      carved.emplace(std::make_pair(GroupFolder(t.type), t.size), t.lba);
  std::vector<FileNode> out;
  std::set<std::tuple<uint32_t, uint32_t, uint64_t, std::string>> seen;
  uint32_t located = 0;
  for (const auto& e : entries) {
    // Entries without a type are skipped before they reach the set. A repeat must agree in id,
    // parent, size and name, so the same name in another folder still counts as a new entry.
    if (e.typeId == 0 || !seen.emplace(e.id, e.parentId, e.size, e.name).second) continue;
    auto it = carved.find({GroupFolder(e.typeId), e.size});
    if (it == carved.end()) continue;
    // The entry keeps its own name, parent and size; only its place comes from the hit. A hit is
    // not used up, so different entries of equal family and size share one sector.
    FileNode n = e;
    n.firstLba = it->second;
    out.push_back(std::move(n));
    ++located;
  }
  TraceLine(StrFormat("Indx find %u files, file size match %u file ", static_cast<unsigned>(entries.size()), located));
  return out;
}

PartInfo FindFile(const std::vector<FileTag>& tags, const MetaStore& metas, const FileTypeCatalogue& catalogue,
                  const std::vector<PartInfo>& partitions, const FoundFilesSettings& s) {
  PartInfo p;
  p.title = p.label = s.title;
  p.fsType = kFsCarved;
  p.fsName = "FindFile";
  p.devicePath = s.devicePath;
  p.deviceSectors = s.deviceSectors;
  p.sectorCount = s.deviceSectors;
  p.nodes = std::make_shared<NodeTable>();
  auto folder = [&](uint32_t id, uint32_t parent, const std::string& name) {
    FileNode f;
    f.id = id;
    f.parentId = parent;
    f.name = name;
    f.flags = kKindDir;
    // The root is its own parent, and the only folder added with false here.
    AddNode(p, f, parent != id);
  };
  folder(kRootId, kRootId, ".");
  p.nodeCount = 233;  // ids up to 232 are the category and type folders

  // Files that a partition already shows at the same sector with the same type.
  std::vector<std::pair<uint64_t, uint32_t>> known;
  if (s.dropDuplicates) {
    uint64_t total = 0;
    for (const auto& part : partitions) total += part.nodeCount;
    // Outside these limits the list stays empty, and no hit is dropped as a duplicate.
    if (total >= 12 && total <= 8000000)
      for (const auto& part : partitions)
        for (uint32_t id = 2; id < part.nodeCount; ++id)
          if (const FileNode* n = GetNode(part, id); n && n->IsFile() && n->firstLba && !(n->flags & kNodeRemoved))
            known.emplace_back(n->firstLba, GroupFolder(n->typeId));
    // The binary search below relies on this order, by sector and then by folder id.
    std::sort(known.begin(), known.end());
  }

  for (const auto& t : tags) {
    if (t.type < kFirstTypeId || t.type > kLastTypeId || t.status == kCarveMore || t.status == kCarveFailed) continue;
    if (!known.empty() && std::binary_search(known.begin(), known.end(), std::make_pair(t.lba, GroupFolder(t.type))))
      continue;
    const std::string name = CarvedFileName(t.type, t.lba, metas.Get(t.meta), catalogue);
    if (name.empty()) continue;
    const uint32_t typeFolder = GroupFolder(t.type);
    const uint32_t category = catalogue.Type(typeFolder).categoryId;
    if (category < 6 || category > 12) continue;
    // Folders are made when the first file needs them, the category before the type folder that
    // names it as parent. Their node ids are the catalogue's own ids, which is how GetNode can
    // tell whether one exists.
    if (!GetNode(p, category)) folder(category, kRootId, catalogue.Category(category).name);
    if (!GetNode(p, typeFolder)) folder(typeFolder, category, catalogue.Type(typeFolder).name);
    FileNode n;
    n.parentId = typeFolder;
    n.name = name;
    n.firstLba = t.lba;
    n.size = t.size;
    // The file keeps its exact type although its folder may be shared: type 37 sits under folder
    // 172.
    n.typeId = t.type;
    n.flags = kKindFile;
    AddNode(p, n, true);
  }
  RecountTree(p);
  return p;
}

PartInfo BuildVideoPartition(const std::vector<VideoFile>& videos, const std::string& title,
                             const std::string& devicePath, uint64_t deviceSectors) {
  PartInfo p;
  p.title = p.label = title;
  p.fsType = kFsCarved;
  p.fsName = kVideoFsName;
  p.devicePath = devicePath;
  p.deviceSectors = deviceSectors;
  p.sectorCount = deviceSectors;
  p.nodes = std::make_shared<NodeTable>();
  FileNode root;
  root.id = root.parentId = kRootId;
  root.name = ".";
  root.flags = kKindDir;
  AddNode(p, root, false);
  p.nodeCount = 6;
  for (const VideoFile& v : videos) {
    // Taking the first extent below requires at least one, so a video without pieces is left out,
    // as is one without a name.
    if (v.extents.empty() || v.name.empty()) continue;
    FileNode n;
    n.parentId = kRootId;
    n.name = v.name;
    n.firstLba = v.extents.front().lba;
    n.size = v.size;
    n.typeId = static_cast<uint8_t>(v.typeId);
    n.created = n.modified = v.created;
    n.flags = static_cast<uint16_t>(kKindFile);
    std::vector<FileFrag> pieces;
    // Pieces keep the order of the video's extents, and the first of them is also the file's
    // firstLba.
    for (const VideoExtent& e : v.extents) pieces.push_back({0, 0, e.lba, e.sectors});
    SetExtentList(n, pieces, v.guessedFrom);
    AddNode(p, n, true);
  }
  RecountTree(p);
  return p;
}

}  // namespace kestrun
