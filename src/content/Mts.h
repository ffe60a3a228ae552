// The pieces of the transport-stream scanner (MtsFragmentScanner in
// VideoFiles.h): the packet walker that finds runs of intact, continuous
// packets in the chunks of a scan, and the step that joins those runs into
// recordings by their continuity counters. Kept apart so tests and fuzzing
// can reach them; one walker belongs to one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "content/VideoFiles.h"

namespace kestrun {

// The PIDs whose continuity counters tie runs together: program association,
// video, audio and subtitles of a camcorder recording.
constexpr uint16_t kMtsWatchedPids[4] = {0x0000, 0x1011, 0x1100, 0x1200};

// Runs kept per walker at most (48 bytes each); a medium that holds more
// keeps the first ones.
constexpr size_t kMtsMaxFragments = size_t(1) << 21;

// One run of packets. Positions are byte addresses on the medium.
struct MtsFragment {
  uint64_t startPos = 0;  // the first packet
  uint64_t endPos = 0;    // just after the last packet accepted
  int8_t startCc[4] = {-1, -1, -1, -1};  // counter of each watched PID's first packet; -1 when absent
  int8_t endCc[4] = {-1, -1, -1, -1};    // counter of each watched PID's last packet; -1 when absent
  uint8_t startBare = 0;  // bit i: PID i's first packet had no payload, so its counter repeats the one before
  uint16_t packetSize = 192;
  // Packets at the run's end after the recording's own end: a null packet
  // behind which every elementary stream had closed its last PES (what
  // follows came from elsewhere). kNoStreamEnd when the run shows no end.
  uint16_t afterEnd = kNoStreamEnd;
  static constexpr uint16_t kNoStreamEnd = 0xFFFF;
  // Arrival time codes (192-byte packets) of the first two and the last two
  // packets; timed false for plain packets or runs saved without them.
  bool timed = false;
  uint32_t firstTc[2] = {0, 0};
  uint32_t lastTc[2] = {0, 0};  // the one before the last, the last

  uint64_t StartLba() const { return startPos / 512; }
  uint32_t StartOffset() const { return static_cast<uint32_t>(startPos % 512); }
  // The walk accepts a packet on its header alone, so a run cut at a sector
  // boundary ends up to 191 bytes into the next sector: that sector is not
  // the run's. An end 320 or more bytes into a sector takes the sector.
  uint64_t EndLba() const { return endPos / 512 + (endPos % 512 >= 320 ? 1 : 0); }
  bool EndsStream() const { return afterEnd != kNoStreamEnd; }
  // Where the recording's own end lies (endPos when the run shows none).
  uint64_t StreamEndPos() const { return EndsStream() ? endPos - uint64_t(afterEnd) * packetSize : endPos; }
};

// Walks one packet size (192: a 4-byte time code before each 188-byte
// packet; 188: plain packets) over chunks given in address order.
class MtsWalker {
 public:
  explicit MtsWalker(uint32_t packetSize, size_t maxFragments = kMtsMaxFragments);
  void Feed(const uint8_t* data, size_t bytes, uint64_t firstLba);
  // The data stops here (a chunk missing, the end of the range).
  void Gap();
  const std::vector<MtsFragment>& Fragments() const { return fragments_; }
  bool Overflowed() const { return overflowed_; }
  // Saving and loading a scan: where the run in progress began (UINT64_MAX
  // when none); the runs found before a byte position, and back.
  uint64_t RunStart() const { return inRun_ ? run_.startPos : UINT64_MAX; }
  void SaveState(uint64_t cutByte, std::vector<uint32_t>& words) const;
  bool LoadState(const uint32_t* words, size_t count);
  // The words one walker's save takes, from its first word and run count.
  static size_t SavedWords(uint32_t firstWord, uint32_t runs);
  static constexpr uint32_t kTimedFormat = 0x10000;

 private:
  int ByteAt(uint64_t at) const;
  bool Search();
  void WalkRun();
  void EndRun(uint64_t endPos);
  void NoteEnd(const uint8_t* header);

  uint32_t packetSize_;
  uint32_t syncAt_;  // offset of the sync byte in a packet
  std::vector<uint16_t> phases_;  // where a sector's first packet can start
  size_t maxFragments_;
  std::vector<MtsFragment> fragments_;
  bool overflowed_ = false;

  // Bytes in reach: the kept tail of earlier chunks, then the chunk being fed.
  std::vector<uint8_t> carry_;
  uint64_t carryStart_ = 0;
  const uint8_t* chunk_ = nullptr;
  uint64_t chunkStart_ = 0;
  uint64_t dataEnd_ = 0;
  bool started_ = false;

  bool inRun_ = false;
  uint64_t searchSector_ = 0;
  uint64_t minPos_ = 0;  // where the furthest run ended: new runs start there (or once in its sector on another phase)
  uint64_t relaxedAt_ = ~0ull;  // the end from which a search looked back once
  uint64_t knownEnd_ = 0;        // behind the run's last packet of a watched PID or a null packet
  uint64_t tailFrom_ = ~0ull;    // where the last run's closing tables began, when it ended with some
  uint64_t pos_ = 0;     // the next packet of the run
  MtsFragment run_;
  uint8_t esOpen_ = 0;   // bit i: elementary PID i's last packet left its PES unfinished
  uint8_t esSeen_ = 0;   // bit i: the run holds elementary PID i
  bool padsAlong_ = false;  // null packets came before more elementary data
};

// The recordings in a list of runs (in the order found). Nothing when fewer
// than two runs were found; a recording of 1 MiB or less is left out.
std::vector<VideoFile> BuildMtsFiles(const std::vector<MtsFragment>& fragments, const VideoProgress& progress,
                                     const std::function<bool()>& stopped);

}  // namespace kestrun
