#include "parsefilesystem/parsentfs/NtfsFragments.h"
#include "parsefilesystem/parsentfs/NtfsTree.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "parsefilesystem/parsentfs/NtfsGeometry.h"
#include "parsefilesystem/parsentfs/NtfsIndex.h"

namespace kestrun {
namespace {

constexpr uint64_t kDefaultMftSectors = 6291456;  // cluster 786,432 of 8-sector clusters
constexpr size_t kMinFragment = 51;

bool Follows(const FoundFileRecord& first, const FoundFileRecord& r) {
  const uint32_t a = first.summary.recordNumber, b = r.summary.recordNumber;
  return b >= a && r.lba >= first.lba && r.lba - first.lba == 2ull * (b - a);
}

}  // namespace

void CollectNtfsStructures(SectorSource& source, uint64_t first, uint64_t count, std::vector<FoundFileRecord>& records,
                           std::vector<FoundIndexBlock>& indexBlocks) {
  constexpr uint32_t kStep = 16384;
  std::vector<uint8_t> buf((kStep + 8) * 512ull);
  for (uint64_t at = first; at < first + count; at += kStep) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kStep + 8, first + count - at));
    // Sectors that cannot be read come back as zeros and match nothing; the
    // rest of the stretch is searched all the same.
    if (!ReadSectorsToEnd(source, at, n, buf.data()) && platform::IsDeviceGoneError(source.lastError)) continue;
    const uint32_t inChunk = std::min<uint32_t>(n, kStep);
    for (uint32_t s = 0; s < inChunk; ++s) {
      uint8_t* sec = buf.data() + static_cast<size_t>(s) * 512;
      if (std::memcmp(sec, "FILE", 4) == 0 && s + 1 < n) {
        std::vector<uint8_t> rec(sec, sec + kFileRecordBytes);
        ApplyFixedUpdateSequence(rec.data());
        FoundFileRecord r;
        r.lba = at + s;
        r.usable = SummariseFileRecord(ByteView(rec.data(), rec.size()), r.summary);
        r.summary.recordNumber = ByteView(rec.data(), rec.size()).u32(44).value_or(0);
        records.push_back(std::move(r));
      } else if (std::memcmp(sec, "INDX", 4) == 0 && s + 8 <= n) {
        std::vector<FileNode> ignored;
        std::vector<uint8_t> block(sec, sec + kIndexBlockBytes);
        ApplyIndexFixups(block.data(), block.size());
        const uint32_t owner = ParseIndexBlock(ByteView(block.data(), block.size()), ignored);
        if (owner) indexBlocks.push_back({at + s, owner});
      }
    }
  }
}

std::optional<MftFragment> FindMftFragment(const std::vector<FoundFileRecord>& records, size_t& cursor) {
  while (cursor < records.size() && records.size() - cursor + 1 >= kMinFragment) {
    const size_t start = cursor;
    size_t last = start;
    // A record whose summary could not be made ends the run from this start.
    for (size_t i = start + 1; i < records.size() && records[i].usable && Follows(records[start], records[i]); ++i) last = i;
    if (last - start + 1 >= kMinFragment) {
      cursor = last + 1;
      return MftFragment{start, last + 1};
    }
    cursor = last > start ? last + 1 : start + 1;
  }
  cursor = records.size();
  return std::nullopt;
}

uint32_t GuessClusterSize(const std::vector<FoundFileRecord>& records, const MftFragment& f) {
  std::map<uint32_t, uint32_t> counts;
  uint32_t samples = 0;
  for (size_t i = f.begin; i < f.end && samples < 4096; ++i) {
    const auto& s = records[i].summary;
    if (!records[i].usable || (s.flags & 3) != 1 || s.runList.empty()) continue;
    const uint64_t a = s.allocated, r = s.size;
    if (a < 512 || a % 512 || a <= r || r == 0) continue;
    uint64_t e = (a - r) / 512 * 512 + (r % 512 ? 512 : 0);
    if (e < 512) continue;
    uint64_t v = e / 512;
    if (v <= 512) {
      uint64_t p = 1;
      while (p < v) p <<= 1;
      v = p;
    }
    ++counts[static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFF))];
    ++samples;
  }
  if (counts.empty()) return 0;
  if (samples >= 128)
    for (auto it = counts.rbegin(); it != counts.rend(); ++it)
      if (it->second * 20 >= samples) return it->first;
  return counts.rbegin()->first;
}

std::optional<uint64_t> GuessPartitionStart(SectorSource& source, const std::vector<FoundFileRecord>& records,
                                            const MftFragment& f, const std::vector<FoundIndexBlock>& indexBlocks,
                                            uint32_t c) {
  if (c == 0) return std::nullopt;
  std::map<uint64_t, uint32_t> votes;
  uint32_t castVotes = 0;
  std::optional<uint64_t> last;
  std::vector<uint8_t> block(kIndexBlockBytes);
  for (size_t i = f.begin; i < f.end; ++i) {
    const auto& d = records[i];
    if (!d.usable || (d.summary.flags & 0x0B) != 0x0B) continue;  // a folder in use with an index allocation
    std::set<uint32_t> children;
    for (size_t j = f.begin; j < f.end; ++j)
      if (records[j].usable && (records[j].summary.flags & 1) && records[j].summary.parentNumber == d.summary.recordNumber)
        children.insert(records[j].summary.recordNumber);
    if (children.size() < 3 || children.size() > 30) continue;
    std::optional<uint64_t> firstBlock;
    for (const auto& ib : indexBlocks) {
      if (ib.owner != d.summary.recordNumber) continue;
      // The whole block (4 KiB, whatever the cluster size), repaired: its
      // entries may cross the ends of its sectors.
      if (!ReadSectorsToEnd(source, ib.lba, kIndexBlockBytes / 512, block.data())) continue;
      ApplyIndexFixups(block.data(), block.size());
      const auto refs = IndexBlockReferences(ByteView(block.data(), block.size()));
      const std::set<uint32_t> listed(refs.begin(), refs.end());
      if (children.size() > 2 && std::includes(listed.begin(), listed.end(), children.begin(), children.end())) {
        firstBlock = ib.lba;
        break;
      }
    }
    if (!firstBlock) continue;
    // The folder's own record: the first run of its index allocation.
    std::vector<uint8_t> rec;
    if (!ReadFileRecords(source, d.lba, 1, rec)) continue;
    ByteView r(rec.data(), rec.size());
    auto at = FindAttribute(r, kAttrIndexAllocation);
    if (!at) continue;
    auto attr = r.sub(*at, r.u32(*at + 4).value_or(0));
    std::vector<NtfsRun> runs;
    if (!attr || !DecodeRunList(attr->from(attr->u16(32).value_or(0)), runs, 1)) continue;
    const uint64_t k = static_cast<uint64_t>(runs[0].offset);
    if (runs[0].offset < 0 || *firstBlock < k * c) continue;
    const uint64_t candidate = *firstBlock - k * c;
    last = candidate;
    ++votes[candidate];
    ++castVotes;
    auto best = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (castVotes == 3 && votes.size() == 1) return candidate;
    if (castVotes >= 5 && castVotes < 10 && best->second >= 3) return best->first;
    if (castVotes >= 10) return best->first;
  }
  return castVotes ? last : std::nullopt;
}

PartInfo BuildPartFromFragment(const std::vector<FoundFileRecord>& records, const MftFragment& f, uint64_t start,
                               uint32_t c, const std::string& devicePath, const std::string& lostName,
                               std::vector<FileNode>* indexEntries) {
  RegisterNtfsResolvers();
  PartInfo p;
  p.startLba = p.rangeStart = start;
  p.sectorCount = kOpenEndedSectors;
  p.fsType = kFsNtfs;
  p.fsName = "NTFS";
  p.sourceKind = kSourcePartition;
  p.devicePath = devicePath;
  PutNtfsClusterSectors(p.bootSector.data(), c);
  p.bootSector[64] = 0xF6;  // 1 KiB records, as the scan reads them
  PutU64(p.bootSector.data() + 40, 1ull << 57);
  for (size_t i = f.begin; i < f.end; ++i) {
    FileNode n;
    if (records[i].usable && NodeFromSummary(p, records[i].summary, records[i].lba, n)) AddNode(p, std::move(n), false);
  }
  AddRootAndLost(p, lostName);
  ComputeTimeAndRange(p);
  if (indexEntries && !indexEntries->empty()) AddIndexFiles(p, *indexEntries);
  RebuildChildLists(p, true);
  CompactNodes(p);
  return p;
}

void FindFileByFragFileSys(SectorSource& source, const std::string& devicePath, std::vector<PartInfo>& partitions,
                           const std::vector<FoundFileRecord>& records, const std::vector<FoundIndexBlock>& indexBlocks,
                           const std::string& lostName, std::vector<FileNode>* indexEntries) {
  if (records.size() < 10) return;
  size_t cursor = 0;
  while (auto f = FindMftFragment(records, cursor)) {
    const size_t known = partitions.size();
    const size_t threshold = known <= 2 ? 128 : known <= 20 ? 50 * known : 1024;
    if (f->size() < threshold) continue;
    const auto& head = records[f->begin];
    uint32_t c = GuessClusterSize(records, *f);
    std::optional<uint64_t> start = GuessPartitionStart(source, records, *f, indexBlocks, c);
    if (!start) {
      // The common layout: the MFT at cluster 786,432 of 8-sector clusters.
      const uint64_t mftOffset = kDefaultMftSectors + 2ull * head.summary.recordNumber;
      if (head.lba < mftOffset) continue;
      start = head.lba - mftOffset;
      c = 8;
    }
    partitions.push_back(BuildPartFromFragment(records, *f, *start, c, devicePath, lostName, indexEntries));
  }
}

}  // namespace kestrun
