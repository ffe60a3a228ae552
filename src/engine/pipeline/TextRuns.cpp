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

constexpr uint64_t kAheadSectors = 2048;       // one read serves the starts close together

// Sectors read ahead in one piece: where there is text, starts lie close
// together, and small reads one by one would wait on the device each time.
class ReadAhead {
 public:
  ReadAhead(SectorSource& source, uint64_t endLba) : source_(source), endLba_(endLba), bytes_(kAheadSectors * 512) {}
  // Sectors [lba, lba + n) (n up to kAheadSectors, inside the medium), or
  // null when unreadable. A miss reads on to `wanted` (the next starts).
  const uint8_t* Get(uint64_t lba, uint32_t n, uint64_t wanted = 0) {
    if (lba < first_ || lba + n > first_ + count_) {
      // Right after the last piece: far ahead (the text goes on); elsewhere
      // as far as the next starts ask, at least a little.
      const uint64_t ahead = lba == first_ + count_ ? kAheadSectors : std::clamp<uint64_t>(wanted > lba ? wanted - lba : 0, 64, kAheadSectors);
      first_ = lba;
      count_ = std::min(std::max<uint64_t>(ahead, n), endLba_ - lba);
      if (!ReadSectorsToEnd(source_, lba, static_cast<uint32_t>(count_), bytes_.data())) {
        // A bad sector further on: only what was asked for.
        count_ = n;
        if (!ReadSectorsToEnd(source_, lba, n, bytes_.data())) {
          count_ = 0;
          return nullptr;
        }
      }
    }
    return bytes_.data() + (lba - first_) * 512;
  }

 private:
  SectorSource& source_;
  uint64_t endLba_;
  std::vector<uint8_t> bytes_;
  uint64_t first_ = 0, count_ = 0;
};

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
  ReadAhead ahead(source, endLba);
  std::vector<uint8_t> head;
  uint64_t covered = 0;  // sectors before this belong to an earlier run
  for (size_t k = 0; k < starts.size(); ++k) {
    const uint64_t lba = starts[k];
    if (lba < covered || lba >= endLba || claimed.Contains(lba)) continue;
    // The starts that one read ahead can serve too.
    const auto near = std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(k), starts.end(), lba + kAheadSectors - 64);
    const uint64_t wanted = *std::prev(near) + 64;
    const uint64_t limit = std::min(endLba, claimed.NextAfter(lba));
    TextScan scan;
    uint64_t fed = 0, end = 0;
    bool stopped = false, embedded = false;
    head.clear();
    // Most runs are small: reads start at a page and grow.
    for (uint64_t at = lba, step = 8; at < limit && fed < kRunLimit && !stopped; step = std::min<uint64_t>(step * 2, kReadSectors)) {
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(step, limit - at));
      const uint8_t* block = ahead.Get(at, count, wanted);
      if (!block) break;  // unreadable: the run ends before it
      const size_t bytes = size_t(count) * 512;
      if (fed == 0) BeginTextScan(scan, ByteView(block, bytes), kMarkupNone);
      stopped = FeedText(scan, block, bytes, fed, end) != kTextGoesOn;
      const size_t used = static_cast<size_t>(!stopped ? bytes : end > fed ? end - fed : 0);
      if (stopped && end > fed && end % 512)
        embedded = MoreStringsFollow(ByteView(block + used, 512 - end % 512));
      if (head.size() < kHeadBytes)
        head.insert(head.end(), block, block + std::min<size_t>(used, kHeadBytes - head.size()));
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
      if (const uint8_t* tail = ahead.Get(lba + (end - 1) / 512, 1))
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
