#include "engine/pipeline/TextRuns.h"

#include <algorithm>

#include "content/FileTypes.h"
#include "content/TextScan.h"
#include "io/SectorSource.h"
#include "results/NodeTable.h"
#include "results/ResultStore.h"

namespace kestrun {
namespace {

constexpr uint32_t kReadSectors = 256;
constexpr uint64_t kHeadBytes = 65536;          // what the type and the filler test look at
constexpr uint64_t kRunLimit = 256ull << 20;    // a run longer than this is cut there

}  // namespace

void ClaimedRanges::Add(uint64_t firstLba, uint64_t sectors) {
  if (sectors) ranges_.emplace_back(firstLba, firstLba + std::min(sectors, UINT64_MAX - firstLba));
}

void ClaimedRanges::Seal() {
  std::sort(ranges_.begin(), ranges_.end());
  std::vector<std::pair<uint64_t, uint64_t>> joined;
  for (const auto& r : ranges_) {
    if (!joined.empty() && r.first <= joined.back().second) joined.back().second = std::max(joined.back().second, r.second);
    else joined.push_back(r);
  }
  ranges_.swap(joined);
}

bool ClaimedRanges::Contains(uint64_t lba) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::make_pair(lba, UINT64_MAX));
  return it != ranges_.begin() && lba < std::prev(it)->second;
}

uint64_t ClaimedRanges::NextAfter(uint64_t lba) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), std::make_pair(lba, UINT64_MAX));
  return it == ranges_.end() ? UINT64_MAX : it->first;
}

void ClaimFileSystemFiles(const std::vector<PartInfo>& partitions, SectorSource& source, ClaimedRanges& claimed) {
  std::vector<FileFrag> frags;
  for (const auto& p : partitions) {
    for (uint32_t id = 2; id < p.nodeCount; ++id) {
      const FileNode* n = GetNode(p, id);
      if (!n || !n->IsFile() || n->size == 0) continue;
      frags = GetFileFrags(p, id, &source);
      for (const auto& f : frags) claimed.Add(f.firstLba, f.sectorCount);
    }
  }
}

std::vector<FileTag> FindTextRuns(SectorSource& source, std::vector<uint64_t> starts, const ClaimedRanges& claimed,
                                  uint64_t endLba) {
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<FileTag> out;
  std::vector<uint8_t> block(size_t(kReadSectors) * 512), head;
  uint64_t covered = 0;  // sectors before this belong to an earlier run
  for (const uint64_t lba : starts) {
    if (lba < covered || lba >= endLba || claimed.Contains(lba)) continue;
    const uint64_t limit = std::min(endLba, claimed.NextAfter(lba));
    TextScan scan;
    uint64_t fed = 0, end = 0;
    bool stopped = false, embedded = false;
    head.clear();
    for (uint64_t at = lba; at < limit && fed < kRunLimit && !stopped;) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kReadSectors, limit - at));
      if (!ReadSectorsToEnd(source, at, count, block.data())) break;  // unreadable: the run ends before it
      const size_t bytes = size_t(count) * 512;
      if (fed == 0) BeginTextScan(scan, ByteView(block.data(), bytes), kMarkupNone);
      stopped = FeedText(scan, block.data(), bytes, fed, end) != kTextGoesOn;
      const size_t used = static_cast<size_t>(!stopped ? bytes : end > fed ? end - fed : 0);
      if (stopped && end > fed && end % 512)
        embedded = MoreStringsFollow(ByteView(block.data() + used, 512 - end % 512));
      if (head.size() < kHeadBytes)
        head.insert(head.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(used, kHeadBytes - head.size())));
      fed += bytes;
      at += count;
    }
    if (!stopped) end = TextEndAtStop(scan, std::min(fed, kRunLimit));
    covered = std::max(covered, lba + std::max<uint64_t>(1, (end + 511) / 512));
    if (end < kTextRunMinBytes || embedded) continue;
    if (head.size() > end) head.resize(static_cast<size_t>(end));
    const ByteView h(head.data(), head.size());
    if (!TextRunLooksWritten(h)) continue;
    const bool whole = end <= head.size();
    uint32_t type = TextRunType(h, whole);
    // Plain text has spaces and line ends; a long stretch without them is
    // an encoded blob or a program's name table.
    if (type == kTypeTxt && std::count_if(head.begin(), head.end(), [](uint8_t b) { return b == ' ' || b == '\t' || b == '\n'; }) * 128 < static_cast<std::ptrdiff_t>(head.size()))
      continue;
    if (type == kTypeJson && !whole) {
      // A long run is JSON when its start reads as JSON and it ends with a closing bracket.
      uint8_t last = 0;
      std::vector<uint8_t> tail(512);
      const uint64_t lastLba = lba + (end - 1) / 512;
      if (ReadSectorsToEnd(source, lastLba, 1, tail.data()))
        for (size_t i = (end - 1) % 512 + 1; i-- > 0 && !last;)
          if (tail[i] != ' ' && tail[i] != '\t' && tail[i] != '\r' && tail[i] != '\n') last = tail[i];
      if (last != '}' && last != ']') type = kTypeTxt;
    }
    FileTag t;
    t.type = static_cast<uint8_t>(type);
    t.status = kCarveValid;
    t.lba = lba;
    t.size = end;
    out.push_back(t);
  }
  return out;
}

}  // namespace kestrun
