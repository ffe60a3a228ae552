#include "parsefilesystem/parsentfs/NtfsFragments.h"
#include "parsefilesystem/parsentfs/NtfsTree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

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

bool DecodeSummaryRuns(const FileRecordSummary& s, std::vector<NtfsRun>& runs) {
  return !s.runList.empty() && DecodeRunList(ByteView(s.runList.data(), s.runList.size()), runs, 65536);
}

// The cluster size a record's data states: its allocated size is whole
// clusters, as many as its run list covers (holes included). 0 when the
// two do not divide into a power of two of at most 2 MiB, as with a run
// list continued in another record.
uint32_t StatedClusterSectors(const FileRecordSummary& s) {
  std::vector<NtfsRun> runs;
  if (s.allocated == 0 || s.allocated % 512 || !DecodeSummaryRuns(s, runs)) return 0;
  uint64_t clusters = 0;
  for (const auto& r : runs) {
    if (r.length == 0 || r.length > (1ull << 40)) return 0;
    clusters += r.length;
  }
  const uint64_t sectors = s.allocated / 512;
  if (clusters == 0 || sectors % clusters) return 0;
  const uint64_t c = sectors / clusters;
  return c <= kMaxNtfsClusterBytes / 512 && std::has_single_bit(c) ? static_cast<uint32_t>(c) : 0;
}

// Record 0 names the MFT's own runs: the one found at LBA L whose first run
// starts at cluster K puts the volume at L - K clusters, and the fragment's
// first record must then lie where those runs place it.
std::optional<uint64_t> StartFromMftRecord(const std::vector<FoundFileRecord>& records, const MftFragment& f,
                                           const std::vector<size_t>& mftRecords, uint32_t& c) {
  const FoundFileRecord& head = records[f.begin];
  for (size_t i : mftRecords) {
    const FoundFileRecord& r = records[i];
    std::vector<NtfsRun> runs;
    if (!DecodeSummaryRuns(r.summary, runs) || runs[0].offset <= 0 || runs[0].offset == static_cast<int64_t>(kSparseRun))
      continue;
    const uint32_t stated = StatedClusterSectors(r.summary);
    const uint32_t sectors = stated ? stated : c;
    const uint64_t k = static_cast<uint64_t>(runs[0].offset);
    if (sectors == 0 || k > (1ull << 40) || r.lba < k * sectors) continue;
    const uint64_t start = r.lba - k * sectors;
    const auto at = MftRecordLba(RunsToExtents(runs, start, sectors), head.summary.recordNumber);
    if (at && *at == head.lba) {
      c = sectors;
      return start;
    }
  }
  return std::nullopt;
}

// Sectors from the volume's start to the index block numbered `vcn` of a
// folder's index allocation. Blocks count in clusters, or in 512-byte units
// where a cluster is larger than a block.
std::optional<uint64_t> IndexBlockOffset(const std::vector<NtfsRun>& runs, uint64_t vcn, uint32_t c) {
  const uint64_t clusterBytes = 512ull * c;
  const uint64_t unit = clusterBytes <= kIndexBlockBytes ? clusterBytes : 512;
  if (vcn > (1ull << 40)) return std::nullopt;
  const uint64_t sector = vcn * unit / 512;  // within the allocation
  uint64_t from = 0;
  int64_t lcn = 0;
  for (const auto& r : runs) {
    if (r.length > (1ull << 40)) return std::nullopt;
    const uint64_t len = r.length * c;
    const bool hole = r.offset == static_cast<int64_t>(kSparseRun);
    if (!hole) lcn += r.offset;
    if (lcn < 0 || lcn > (1ll << 40)) return std::nullopt;
    if (sector >= from && sector - from < len)
      return hole ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(lcn) * c + (sector - from));
    from += len;
  }
  return std::nullopt;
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
  // What the records state: the allocated size of non-resident data is
  // whole clusters over the clusters its run list covers. Exact wherever the
  // run list is whole, so the most frequent answer wins.
  std::map<uint32_t, uint32_t> exact;
  uint32_t exactSamples = 0;
  for (size_t i = f.begin; i < f.end && exactSamples < 4096; ++i)
    if (records[i].usable)
      if (const uint32_t c = StatedClusterSectors(records[i].summary)) {
        ++exact[c];
        ++exactSamples;
      }
  if (!exact.empty()) {
    auto best = std::max_element(exact.begin(), exact.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best->second * 2 > exactSamples || best->second >= 3) return best->first;
  }
  // Otherwise the slack at the end of files hints at the cluster size.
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

FragmentEvidence GatherFragmentEvidence(const std::vector<FoundFileRecord>& records,
                                        const std::vector<FoundIndexBlock>& indexBlocks) {
  FragmentEvidence e;
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].usable && records[i].summary.recordNumber == 0 && records[i].summary.name == "$MFT" &&
        e.mftRecords.size() < 1024)  // a few volumes' worth; a disk of copies is not searched through
      e.mftRecords.push_back(i);
  for (const auto& ib : indexBlocks) e.blocksOf.emplace(ib.owner, ib.lba);
  return e;
}

std::optional<uint64_t> GuessPartitionStart(SectorSource& source, const std::vector<FoundFileRecord>& records,
                                            const MftFragment& f, const FragmentEvidence& evidence, uint32_t& c) {
  if (auto start = StartFromMftRecord(records, f, evidence.mftRecords, c)) return start;
  if (c == 0) return std::nullopt;
  const FoundFileRecord& head = records[f.begin];
  std::unordered_map<uint32_t, size_t> byNumber;  // record number -> index, within the fragment
  for (size_t i = f.begin; i < f.end; ++i) byNumber.emplace(records[i].summary.recordNumber, i);
  const auto& blocksOf = evidence.blocksOf;
  std::map<uint64_t, uint32_t> votes;
  uint32_t castVotes = 0;
  std::optional<uint64_t> last;
  std::vector<uint8_t> block(kIndexBlockBytes);
  for (size_t i = f.begin; i < f.end; ++i) {
    const auto& d = records[i];
    if (!d.usable || (d.summary.flags & 0x0A) != 0x0A) continue;  // a folder with an index allocation
    const uint32_t folder = d.summary.recordNumber;
    auto [from, to] = blocksOf.equal_range(folder);
    if (from == to) continue;
    // The folder's own record: the runs of its index allocation.
    std::vector<uint8_t> rec;
    if (!ReadFileRecords(source, d.lba, 1, rec)) continue;
    ByteView r(rec.data(), rec.size());
    auto at = FindAttribute(r, kAttrIndexAllocation);
    if (!at) continue;
    auto attr = r.sub(*at, r.u32(*at + 4).value_or(0));
    std::vector<NtfsRun> runs;
    if (!attr || !DecodeRunList(attr->from(attr->u16(32).value_or(0)), runs, 4096)) continue;
    // Each block of this folder found on the disk, at the place its own
    // number gives it in the allocation, says where the volume starts.
    std::map<uint64_t, uint32_t> mine;
    uint32_t looked = 0;
    for (auto it = from; it != to && looked < 16; ++it) {
      const uint64_t lba = it->second;
      if (!ReadSectorsToEnd(source, lba, kIndexBlockBytes / 512, block.data())) continue;
      ++looked;
      ApplyIndexFixups(block.data(), block.size());
      ByteView b(block.data(), block.size());
      // Folder numbers repeat from volume to volume: the block counts only
      // when the files it lists are this fragment's children of the folder.
      uint32_t match = 0, other = 0;
      for (uint32_t ref : IndexBlockReferences(b)) {
        auto child = byNumber.find(ref);
        if (child == byNumber.end() || !records[child->second].usable) continue;
        ++(records[child->second].summary.parentNumber == folder ? match : other);
      }
      if (match == 0 || match <= 2 * other) continue;
      const auto offset = IndexBlockOffset(runs, b.u64(16).value_or(~0ull), c);
      if (offset && *offset <= lba && lba - *offset <= head.lba) ++mine[lba - *offset];
    }
    if (mine.empty()) continue;
    const uint64_t candidate =
        std::max_element(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    last = candidate;
    ++votes[candidate];
    ++castVotes;
    auto best = std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    if (castVotes == 3 && votes.size() == 1) return candidate;
    if (castVotes >= 5 && castVotes < 10 && best->second >= 3) return best->first;
    if (castVotes >= 10) return best->first;
  }
  if (!castVotes) return std::nullopt;
  // Undecided: the candidate with the most votes, the latest among equals.
  uint64_t chosen = *last;
  for (const auto& [candidate, n] : votes)
    if (n > votes[chosen]) chosen = candidate;
  return chosen;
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
                           const std::vector<FoundFileRecord>& found, const std::vector<FoundIndexBlock>& indexBlocks,
                           const std::string& lostName, std::vector<FileNode>* indexEntries) {
  if (found.size() < 10) return;
  // Pieces of an MFT are runs in LBA order; a scan may have read its
  // chunks out of order, or one of them twice.
  const auto byLba = [](const FoundFileRecord& a, const FoundFileRecord& b) { return a.lba < b.lba; };
  std::vector<FoundFileRecord> sorted;
  const bool inOrder = std::adjacent_find(found.begin(), found.end(), [](const auto& a, const auto& b) {
                         return a.lba >= b.lba;
                       }) == found.end();
  if (!inOrder) {
    sorted = found;
    std::stable_sort(sorted.begin(), sorted.end(), byLba);
    sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.lba == b.lba; }),
                 sorted.end());
  }
  const std::vector<FoundFileRecord>& records = inOrder ? found : sorted;
  const FragmentEvidence evidence = GatherFragmentEvidence(records, indexBlocks);
  size_t cursor = 0;
  while (auto f = FindMftFragment(records, cursor)) {
    const size_t known = partitions.size();
    const size_t threshold = known <= 2 ? 128 : known <= 20 ? 50 * known : 1024;
    const auto& head = records[f->begin];
    uint32_t c = GuessClusterSize(records, *f);
    std::optional<uint64_t> start = GuessPartitionStart(source, records, *f, evidence, c);
    // A start that the records and index blocks agree on is evidence enough
    // for any fragment; a mere guess needs a large one.
    if (!start) {
      if (f->size() < threshold) continue;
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
