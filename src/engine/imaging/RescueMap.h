// RescueMap: which bytes of an image were read, which could not be and which
// were not tried yet, kept beside the image in the mapfile format that disk
// imaging tools share, so that an interrupted copy can be continued (by this
// program or another one) without reading again what is already there.
//
// The file: comment lines ("#..."), a status line "current_pos
// current_status current_pass", then one line per block "pos size status"
// in ascending, contiguous order. Statuses: '?' not tried, '*' failed in
// the first pass (not trimmed), '/' not scraped, '-' bad sector (tried
// alone), '+' finished.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun {

enum MapStatus : char {
  kMapNonTried = '?',
  kMapNonTrimmed = '*',
  kMapNonScraped = '/',
  kMapBadSector = '-',
  kMapFinished = '+',
};

struct MapBlock {
  uint64_t pos = 0;
  uint64_t size = 0;
  char status = kMapNonTried;
  bool operator==(const MapBlock&) const = default;
};

// A map read from a file is refused past this many blocks: a real map of a
// badly damaged disk has tens of thousands, not millions.
constexpr size_t kMaxMapBlocks = 4'000'000;

class RescueMap {
 public:
  // [0, size) not tried.
  explicit RescueMap(uint64_t size = 0);

  uint64_t size() const { return size_; }
  // Gives [pos, pos + len) the status (clamped to the map); neighbours of
  // the same status merge.
  void Set(uint64_t pos, uint64_t len, char status);
  // Every block, in order; together they cover [0, size).
  std::vector<MapBlock> Blocks() const;
  size_t BlockCount() const { return blocks_.size(); }
  // The blocks whose status is one of `statuses`, in order.
  std::vector<MapBlock> BlocksWith(std::string_view statuses) const;
  uint64_t BytesWith(std::string_view statuses) const;
  // Bytes of one status, kept as the map changes.
  uint64_t Bytes(char status) const { return bytes_[static_cast<unsigned char>(status)]; }
  // The first part at or after `from` of a block whose status is one of
  // `statuses` (its start moved up to `from`); false when there is none.
  bool NextWith(std::string_view statuses, uint64_t from, MapBlock& out) const;
  // The status of the byte at pos ('?' past the end).
  char StatusAt(uint64_t pos) const;

  // Where the copy is and what it is doing: the status line.
  uint64_t currentPos = 0;
  char currentStatus = kMapNonTried;
  uint32_t currentPass = 1;

  // The file's text; `commandLine` goes into a comment.
  std::string Format(const std::string& commandLine) const;
  // Reads a map file's text for an image of `size` bytes. The text is
  // untrusted: a malformed line, blocks that overlap, leave a gap, do not
  // fall on 512-byte sectors or reach past `size` refuse the whole file
  // (false, with the reason and the line in `error`). Blocks that end
  // before `size` leave the rest not tried.
  static bool Parse(std::string_view text, uint64_t size, RescueMap& out, std::string& error);

 private:
  struct Entry {
    uint64_t size;
    char status;
  };
  // Splits the block holding pos so that a block starts there.
  void SplitAt(uint64_t pos);
  uint64_t size_;
  std::map<uint64_t, Entry> blocks_;  // by position; no empty blocks
  uint64_t bytes_[256] = {};
};

}  // namespace kestrun
