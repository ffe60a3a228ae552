/*
 * Records which status each byte range of an image has, and converts that record to and from the
 * text of a map file. The blocks are keyed by start offset and cover [0, size) without gap or
 * overlap, neighbours differ in status, and a tally per status is kept beside them. Set maintains
 * all of this with the help of SplitAt, the lookups depend on it, and Parse rebuilds a map through
 * Set. Nothing here locks, so Imager guards the map it shares between its reading and writing
 * threads with its own mutex.
 */
#include "engine/imaging/RescueMap.h"

#include <algorithm>

#include "base/StrFormat.h"

namespace kestrun {
namespace {

constexpr uint64_t kSector = 512;
constexpr size_t kMaxLineLength = 4096;

bool IsBlockStatus(char c) {
  return c == kMapNonTried || c == kMapNonTrimmed || c == kMapNonScraped || c == kMapBadSector || c == kMapFinished;
}

// The phases another imaging tool may have been in when it wrote the map:
// copying, trimming, scraping, retrying, filling, generating, finished.
bool IsCurrentStatus(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == 'F' || c == 'G' || c == '+'; }

// The views point into the line, so the text must outlive them. A line of blanks gives an empty
// list.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    out.push_back(line.substr(i, j - i));
    if (out.size() > 8) break;  // more than any line may have
    i = j;
  }
  return out;
}

// A decimal or 0x-prefixed hexadecimal number; false when malformed or too big.
bool Number(std::string_view s, uint64_t& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  // 20 digits are enough for the largest 64-bit decimal number. A bare "0x" keeps base 10 and
  // fails at the 'x'.
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint64_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<uint64_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<uint64_t>(c - 'A' + 10);
    else
      return false;
    // Tested before multiplying, since a wrapped value would look like a valid smaller number.
    if (v > (UINT64_MAX - d) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + d;
  }
  out = v;
  return true;
}

}  // namespace

RescueMap::RescueMap(uint64_t size) : size_(size) {
  // A map of size 0 has no block at all. The lookups must therefore compare with size_ before they
  // step back from upper_bound.
  if (size_) blocks_[0] = {size_, kMapNonTried};
  bytes_[static_cast<unsigned char>(kMapNonTried)] = size_;
}

// Makes pos a block boundary without changing any status or tally. Splitting a block of 4096 bytes
// at 1024 leaves 1024 bytes in front and 3072 behind. For a moment two neighbours share a status,
// which Set puts right.
void RescueMap::SplitAt(uint64_t pos) {
  if (pos == 0 || pos >= size_) return;
  auto it = blocks_.upper_bound(pos);
  --it;  // the block holding pos: blocks cover [0, size)
  if (it->first == pos) return;
  const uint64_t headSize = pos - it->first;
  // Taken before the head is shortened, because the tail's size comes from the old size.
  const Entry tail{it->second.size - headSize, it->second.status};
  it->second.size = headSize;
  blocks_.emplace_hint(std::next(it), pos, tail);
}

// Gives the range one status, whatever blocks it crossed before. On an untried map of 4096 bytes,
// setting 512 bytes at 1024 to '+' makes three blocks; setting the next 512 as well widens the
// middle one to 1024 bytes.
void RescueMap::Set(uint64_t pos, uint64_t len, char status) {
  if (pos >= size_ || len == 0) return;
  // Clips to the map's size; comparing len with the room left avoids overflow in pos + len.
  const uint64_t end = len > size_ - pos ? size_ : pos + len;
  // Both cuts come before the lookups: find(pos) needs a block starting exactly there, and the
  // erase below must take no byte beyond end.
  SplitAt(pos);
  SplitAt(end);
  auto first = blocks_.find(pos);
  auto last = blocks_.lower_bound(end);
  // The old statuses give up their bytes while their blocks still exist. The merges further down
  // need no such step, since they leave the totals alone.
  for (auto e = first; e != last; ++e) bytes_[static_cast<unsigned char>(e->second.status)] -= e->second.size;
  blocks_.erase(first, last);
  auto it = blocks_.emplace(pos, Entry{end - pos, status}).first;
  bytes_[static_cast<unsigned char>(status)] += end - pos;
  // Merge with the neighbours of the same status.
  if (auto next = std::next(it); next != blocks_.end() && next->second.status == status) {
    it->second.size += next->second.size;
    blocks_.erase(next);
  }
  // The following block has already been folded in, so joining the previous one can unite all
  // three. The iterator is dead after the erase, which makes this the last step.
  if (it != blocks_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.status == status) {
      prev->second.size += it->second.size;
      blocks_.erase(it);
    }
  }
}

std::vector<MapBlock> RescueMap::Blocks() const {
  std::vector<MapBlock> out;
  out.reserve(blocks_.size());
  for (const auto& [pos, e] : blocks_) out.push_back({pos, e.size, e.status});
  return out;
}

std::vector<MapBlock> RescueMap::BlocksWith(std::string_view statuses) const {
  std::vector<MapBlock> out;
  for (const auto& [pos, e] : blocks_)
    if (statuses.find(e.status) != std::string_view::npos) out.push_back({pos, e.size, e.status});
  return out;
}

uint64_t RescueMap::BytesWith(std::string_view statuses) const {
  uint64_t n = 0;
  for (const auto& [pos, e] : blocks_)
    if (statuses.find(e.status) != std::string_view::npos) n += e.size;
  return n;
}

// Finds the first matching stretch at or after from, which is how ReadPass walks the map. The
// result ends with its block, even if the next block also matches.
bool RescueMap::NextWith(std::string_view statuses, uint64_t from, MapBlock& out) const {
  if (from >= size_) return false;
  auto it = blocks_.upper_bound(from);
  --it;  // the block holding from
  for (; it != blocks_.end(); ++it) {
    if (statuses.find(it->second.status) == std::string_view::npos) continue;
    // A block that began earlier is cut to start at from: a block of 8192 bytes at 0, asked from
    // 4096, returns 4096 bytes at 4096.
    const uint64_t start = std::max(it->first, from);
    out = {start, it->first + it->second.size - start, it->second.status};
    return true;
  }
  return false;
}

char RescueMap::StatusAt(uint64_t pos) const {
  if (pos >= size_) return kMapNonTried;
  auto it = blocks_.upper_bound(pos);
  --it;
  return it->second.status;
}

std::string RescueMap::Format(const std::string& commandLine) const {
  std::string out = "# Rescue map. Created by kestrun\n";
  std::string cmd = commandLine;
  // A line break in the command would end the comment, and Parse would take the remainder for the
  // status line. Imager::MapText also counts on exactly two lines coming before the place where it
  // inserts the source.
  std::replace(cmd.begin(), cmd.end(), '\n', ' ');
  out += "# Command line: " + cmd + "\n";
  out += "# current_pos  current_status  current_pass\n";
  out += StrFormat("0x%08llX     %c               %u\n", static_cast<unsigned long long>(currentPos), currentStatus,
                   currentPass);
  out += "#      pos        size  status\n";
  for (const auto& [pos, e] : blocks_)
    out += StrFormat("0x%08llX  0x%08llX  %c\n", static_cast<unsigned long long>(pos),
                     static_cast<unsigned long long>(e.size), e.status);
  return out;
}

bool RescueMap::Parse(std::string_view text, uint64_t size, RescueMap& out, std::string& error) {
  error.clear();
  // Filled apart from out, which is assigned only on success, so a refused text leaves the
  // caller's map unchanged.
  RescueMap map(size);
  bool statusSeen = false;
  uint64_t next = 0;  // where the next block must start
  size_t lineNo = 0;
  size_t at = 0;
  auto fail = [&](const std::string& why) {
    error = StrFormat("rescue map line %zu: ", lineNo) + why;
    return false;
  };
  std::vector<MapBlock> blocks;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(at, eol - at);
    at = eol + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;  // comments (a long source path) may be of any length
    if (line.size() > kMaxLineLength) return fail("the line is too long");
    if (line.find('\0') != std::string_view::npos) return fail("the line holds a NUL byte");
    const auto f = Fields(line);
    if (f.empty() || f[0][0] == '#') continue;
    if (!statusSeen) {
      // current_pos current_status [current_pass]
      uint64_t pos = 0, pass = 1;
      if (f.size() < 2 || f.size() > 3) return fail("expected the status line \"current_pos current_status current_pass\"");
      if (!Number(f[0], pos)) return fail("the current position is not a number");
      if (f[1].size() != 1 || !IsCurrentStatus(f[1][0])) return fail("unknown current status");
      if (f.size() == 3 && (!Number(f[2], pass) || pass == 0 || pass > 1000)) return fail("the pass is not a number from 1");
      // A position past the end is pulled back rather than refused; the blocks alone decide what
      // is read again.
      map.currentPos = std::min(pos, size);
      map.currentStatus = f[1][0];
      map.currentPass = static_cast<uint32_t>(pass);
      statusSeen = true;
      continue;
    }
    uint64_t pos = 0, len = 0;
    if (f.size() != 3) return fail("expected a block \"pos size status\"");
    if (!Number(f[0], pos) || !Number(f[1], len)) return fail("the position or size is not a number");
    if (f[2].size() != 1 || !IsBlockStatus(f[2][0])) return fail("unknown block status");
    if (len == 0) return fail("a block of size 0");
    // Demanding the exact offset rules out overlaps, gaps and unsorted blocks in one test, and
    // makes the first block start at 0.
    if (pos != next)
      return fail(pos < next ? "the block overlaps the one before it" : "the block leaves a gap after the one before it");
    // Imager divides offsets and sizes by the sector size, so a block of 0x300 bytes would lose
    // its remainder.
    if (pos % kSector || len % kSector) return fail("the block does not fall on 512-byte sectors");
    if (len > size || pos > size - len)
      return fail(StrFormat("the block reaches past the end of the image (%llu bytes)", static_cast<unsigned long long>(size)));
    if (blocks.size() >= kMaxMapBlocks) return fail("too many blocks");
    blocks.push_back({pos, len, f[2][0]});
    next = pos + len;
  }
  if (!statusSeen) {
    lineNo = 0;
    return fail("no status line: this is not a rescue map");
  }
  // The map starts out untried, so such blocks need no work and a text that ends early leaves the
  // rest to be read. With a size of 4096 and one '+' block of 1024, 3072 bytes stay untried.
  for (const MapBlock& b : blocks)
    if (b.status != kMapNonTried) map.Set(b.pos, b.size, b.status);
  out = std::move(map);
  return true;
}

}  // namespace kestrun
