// MPEG transport streams: camcorder recordings (MTS/M2TS, 192-byte packets)
// and plain streams (TS/M2T, 188-byte packets).
//
//   offset  size  meaning (192-byte packet; a plain packet starts at "4")
//   0       4     time code: copy-permission bits and a 27 MHz arrival time
//   4       1     sync byte 47
//   5       2     error, payload-start and priority bits; 13-bit PID
//   7       1     scrambling (2 bits), adaptation field control (2 bits:
//                 bit 0 set = payload follows), continuity counter (4 bits)
//   8       184   adaptation field and/or payload
//
// The continuity counter of a PID grows by one with each packet that carries
// payload; a packet with an adaptation field only repeats it.
#include "content/Mts.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "base/StrFormat.h"
#include "base/Trace.h"
#include "content/FileTypes.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint8_t kSync = 0x47;
constexpr uint64_t kMaxLba = uint64_t(1) << 54;  // byte addresses stay far from overflow
constexpr uint64_t kMinFileBytes = 1048576;
constexpr uint64_t kAlignedUnitBytes = 32 * 192;
constexpr uint64_t kMostTail = 4;  // closing tables a run may have taken from the next recording

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

int WatchedIndex(uint32_t pid) {
  for (int i = 0; i < 4; ++i)
    if (kMtsWatchedPids[i] == pid) return i;
  return -1;
}

// Checks a packet's counter against the PID's last one (-1: none yet) and
// moves it on. h points at the three bytes after the sync byte. The first
// packet of a PID goes to firsts, and to bare when it has no payload.
bool CounterContinues(const uint8_t* h, int8_t* counters, int8_t* firsts = nullptr, uint8_t* bare = nullptr) {
  const int i = WatchedIndex(uint32_t(h[0] & 0x1F) << 8 | h[1]);
  if (i < 0) return true;
  const int cc = h[2] & 0x0F;
  const bool payload = (h[2] & 0x10) != 0;
  if (counters[i] >= 0) {
    const int want = payload ? (counters[i] + 1) & 0x0F : counters[i];
    if (cc != want) return false;
  } else if (firsts) {
    firsts[i] = static_cast<int8_t>(cc);
    if (!payload) *bare = static_cast<uint8_t>(*bare | 1u << i);
  }
  counters[i] = static_cast<int8_t>(cc);
  return true;
}

}  // namespace

// ---- the walker ----

MtsWalker::MtsWalker(uint32_t packetSize, size_t maxFragments)
    : packetSize_(packetSize == 188 ? 188 : 192), syncAt_(packetSize == 188 ? 0 : 4), maxFragments_(maxFragments) {
  // A file starts at a sector, so a sector's first packet starts at
  // (512 x k) mod packet size: 0, 128, 64 for 192 bytes; multiples of 4 for 188.
  for (uint32_t k = 0; k < packetSize_; ++k) {
    const uint16_t p = static_cast<uint16_t>(k * 512 % packetSize_);
    if (std::find(phases_.begin(), phases_.end(), p) == phases_.end()) phases_.push_back(p);
  }
  std::sort(phases_.begin(), phases_.end());
}

int MtsWalker::ByteAt(uint64_t at) const {
  if (at >= chunkStart_) return at < dataEnd_ ? chunk_[at - chunkStart_] : -1;
  if (at >= carryStart_ && at - carryStart_ < carry_.size()) return carry_[at - carryStart_];
  return -1;
}

void MtsWalker::Feed(const uint8_t* data, size_t bytes, uint64_t firstLba) {
  if (!data || bytes == 0) return;
  if (firstLba >= kMaxLba || bytes > (kMaxLba - firstLba) * 512) {
    Gap();
    return;
  }
  const uint64_t start = firstLba * 512;
  if (!started_ || start != dataEnd_) {
    Gap();
    started_ = true;
    carry_.clear();
    carryStart_ = start;
    searchSector_ = firstLba;
    minPos_ = start;
    tailFrom_ = ~0ull;
  }
  chunk_ = data;
  chunkStart_ = start;
  dataEnd_ = start + bytes;
  for (;;) {
    if (!inRun_ && !Search()) break;
    WalkRun();
    if (inRun_) break;  // waiting for the next chunk
  }
  // Keep what the next chunk's first steps still need: the sector being
  // searched, or the header of the next packet (at most a few hundred bytes).
  // In a run, its closing tables too: a next search may start at them.
  const uint64_t runKeep = pos_ - knownEnd_ <= kMostTail * packetSize_ ? knownEnd_ : pos_;
  const uint64_t keepFrom = std::max(inRun_ ? runKeep : searchSector_ * 512, carryStart_);
  std::vector<uint8_t> kept;
  for (uint64_t a = keepFrom; a < dataEnd_; ++a) kept.push_back(static_cast<uint8_t>(ByteAt(a)));
  carry_ = std::move(kept);
  carryStart_ = std::min(keepFrom, dataEnd_);
  chunk_ = nullptr;
  chunkStart_ = dataEnd_;
}

void MtsWalker::Gap() {
  if (inRun_) EndRun(std::min(pos_, dataEnd_));
  started_ = false;
  carry_.clear();
}

// Three sync bytes, one packet apart, from a packet phase of a sector; false
// when the chunk ends before the next sector could be tested.
bool MtsWalker::Search() {
  for (;; ++searchSector_) {
    const uint64_t base = searchSector_ * 512;
    for (const uint16_t phase : phases_) {
      const uint64_t p = base + phase;
      // Before the end of the last run only packets of another phase: a run
      // that ended at a piece's end took one packet of what follows, and the
      // next piece may start earlier in that sector on its own phase.
      // Once for each end, so that the walk always moves on. And where
      // the run's last packets were only tables (no watched PID, no null
      // packet): those may be the next recording's first ones, on the
      // same phase.
      if (p < minPos_ && p != tailFrom_ &&
          (relaxedAt_ == minPos_ || minPos_ - base >= 512 || (minPos_ - base) % packetSize_ == phase))
        continue;
      if (p + syncAt_ + 2 * packetSize_ >= dataEnd_) return false;
      if (ByteAt(p + syncAt_) == kSync && ByteAt(p + syncAt_ + packetSize_) == kSync &&
          ByteAt(p + syncAt_ + 2 * packetSize_) == kSync) {
        inRun_ = true;
        if (p < minPos_ && p != tailFrom_) relaxedAt_ = minPos_;
        tailFrom_ = ~0ull;
        knownEnd_ = p;
        pos_ = p;
        run_ = MtsFragment{};
        esOpen_ = esSeen_ = 0;
        padsAlong_ = false;
        run_.startPos = p;
        run_.packetSize = static_cast<uint16_t>(packetSize_);
        return true;
      }
    }
  }
}

void MtsWalker::WalkRun() {
  // The time code (192-byte packets), the header and the adaptation field's length.
  uint8_t b[9];
  uint8_t* const h = b + 4;
  while (pos_ + syncAt_ + 5 <= dataEnd_) {
    if (pos_ >= chunkStart_) {
      std::copy_n(chunk_ + (pos_ - chunkStart_), syncAt_ + 5, b + 4 - syncAt_);
    } else {
      for (uint32_t i = 0; i < syncAt_ + 5; ++i) b[4 - syncAt_ + i] = static_cast<uint8_t>(ByteAt(pos_ + i));
    }
    if (h[0] != kSync || !CounterContinues(h + 1, run_.endCc, run_.startCc, &run_.startBare)) {
      EndRun(pos_);
      return;
    }
    if (syncAt_ == 4) {
      const uint32_t tc = Be32(b) & 0x3FFFFFFF;
      if (!run_.timed) run_.firstTc[0] = run_.firstTc[1] = tc;
      else if (pos_ == run_.startPos + packetSize_) run_.firstTc[1] = tc;
      run_.lastTc[0] = run_.timed ? run_.lastTc[1] : tc;
      run_.lastTc[1] = tc;
      run_.timed = true;
    }
    NoteEnd(h);
    pos_ += packetSize_;
  }
}

// A recording ends with every elementary stream's last PES finished (its
// last packet carries an adaptation field that stuffs it short) and, for
// aligned units, null packets up to the unit's end. Whatever the run takes
// after such a null packet is counted back from its end. A stream that
// pads with null packets all along (a constant rate) shows no end that way:
// any cut among its padding looks the same.
void MtsWalker::NoteEnd(const uint8_t* h) {
  const uint32_t pid = uint32_t(h[1] & 0x1F) << 8 | h[2];
  if (pid == 0x1FFF || WatchedIndex(pid) >= 0) knownEnd_ = pos_ + packetSize_;
  const bool startsPes = (h[1] & 0x40) != 0;
  const uint8_t control = (h[3] >> 4) & 3;
  const int i = WatchedIndex(pid);
  if (i >= 1 && (control & 1)) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    esSeen_ |= bit;
    // A PES's first packet may carry a short field (a clock, a flag) and go on.
    const bool closes = (control & 2) && (!startsPes || h[4] > 8);
    esOpen_ = static_cast<uint8_t>(closes ? esOpen_ & ~bit : esOpen_ | bit);
    if (run_.afterEnd != MtsFragment::kNoStreamEnd) {
      run_.afterEnd = MtsFragment::kNoStreamEnd;
      if (syncAt_ == 4) padsAlong_ = true;
    }
  } else if (run_.afterEnd != MtsFragment::kNoStreamEnd && run_.afterEnd < MtsFragment::kNoStreamEnd - 1) {
    ++run_.afterEnd;
  }
  // Only a null packet behind the closed streams ends a recording: every
  // stream closes between two frames too, so a cut there would look whole.
  // (A plain stream that ends without one keeps its last piece a guess.)
  const bool end = esSeen_ && !esOpen_ && !padsAlong_ && pid == 0x1FFF;
  if (end) run_.afterEnd = 0;
}

void MtsWalker::EndRun(uint64_t endPos) {
  inRun_ = false;
  run_.endPos = std::max(endPos, run_.startPos);
  if (run_.endPos > run_.startPos) {
    if (fragments_.size() < maxFragments_)
      fragments_.push_back(run_);
    else
      overflowed_ = true;
  }
  // The search goes on from the furthest end reached: a run is at least
  // one packet long, so the walk always moves on.
  minPos_ = std::max(minPos_, endPos);
  tailFrom_ = knownEnd_ > run_.startPos && knownEnd_ < run_.endPos && run_.endPos - knownEnd_ <= kMostTail * packetSize_ &&
                      knownEnd_ < minPos_
                  ? knownEnd_
                  : ~0ull;
  searchSector_ = std::min(minPos_, tailFrom_) / 512;
}

// Saved as: packet size (with kTimedFormat), overflow flag, count, then per
// run its start and end (two words each), both counter sets (a byte each),
// the bare bits with the timed flag (bit 8) and the packets after the
// stream's end (high half), and the four time codes. Saves without
// kTimedFormat hold seven words a run, with neither ends nor times.
void MtsWalker::SaveState(uint64_t cutByte, std::vector<uint32_t>& words) const {
  const size_t countAt = words.size() + 2;
  words.push_back(packetSize_ | kTimedFormat);
  words.push_back(overflowed_ ? 1 : 0);
  words.push_back(0);
  uint32_t n = 0;
  for (const MtsFragment& f : fragments_) {
    if (f.endPos > cutByte) continue;
    uint32_t start = 0, end = 0;
    for (int i = 0; i < 4; ++i) {
      start |= static_cast<uint32_t>(static_cast<uint8_t>(f.startCc[i])) << (8 * i);
      end |= static_cast<uint32_t>(static_cast<uint8_t>(f.endCc[i])) << (8 * i);
    }
    words.insert(words.end(), {static_cast<uint32_t>(f.startPos), static_cast<uint32_t>(f.startPos >> 32),
                               static_cast<uint32_t>(f.endPos), static_cast<uint32_t>(f.endPos >> 32), start, end,
                               f.startBare | (f.timed ? 0x100u : 0u) | uint32_t{f.afterEnd} << 16, f.firstTc[0],
                               f.firstTc[1], f.lastTc[0], f.lastTc[1]});
    ++n;
  }
  words[countAt] = n;
}

size_t MtsWalker::SavedWords(uint32_t first, uint32_t runs) {
  return 3 + size_t{runs} * ((first & kTimedFormat) ? 11 : 7);
}

bool MtsWalker::LoadState(const uint32_t* w, size_t count) {
  if (count < 3 || (w[0] & ~kTimedFormat) != packetSize_ || w[1] > 1) return false;
  const size_t width = (w[0] & kTimedFormat) ? 11 : 7;
  if ((count - 3) / width < w[2] || count != SavedWords(w[0], w[2])) return false;
  overflowed_ = w[1] != 0;
  fragments_.clear();
  uint64_t furthest = 0;
  for (uint32_t i = 0; i < w[2]; ++i) {
    const uint32_t* f = w + 3 + size_t{i} * width;
    MtsFragment m;
    m.startPos = f[0] | static_cast<uint64_t>(f[1]) << 32;
    m.endPos = f[2] | static_cast<uint64_t>(f[3]) << 32;
    for (int k = 0; k < 4; ++k) {
      m.startCc[k] = static_cast<int8_t>(f[4] >> (8 * k));
      m.endCc[k] = static_cast<int8_t>(f[5] >> (8 * k));
      if (m.startCc[k] < -1 || m.startCc[k] > 15 || m.endCc[k] < -1 || m.endCc[k] > 15) return false;
    }
    if (m.endPos <= m.startPos || m.endPos > kMaxLba * 512 || (f[6] & 0xFEF0) != 0) return false;
    m.startBare = static_cast<uint8_t>(f[6] & 15);
    m.packetSize = static_cast<uint16_t>(packetSize_);
    if (width == 11) {
      m.timed = (f[6] & 0x100) != 0;
      m.afterEnd = static_cast<uint16_t>(f[6] >> 16);
      if (m.EndsStream() && m.StreamEndPos() <= m.startPos) return false;
      m.firstTc[0] = f[7], m.firstTc[1] = f[8], m.lastTc[0] = f[9], m.lastTc[1] = f[10];
    }
    if (fragments_.size() >= maxFragments_) return false;
    fragments_.push_back(m);
    furthest = std::max(furthest, m.endPos);
  }
  minPos_ = furthest;
  tailFrom_ = ~0ull;
  return true;
}

// ---- joining runs into recordings ----

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kCounterKeys = 17 * 17 * 17 * 17;  // four counters of -1..15

// Four counters, and which of them came with a packet without payload.
uint32_t Key(const int8_t* cc, uint8_t bare = 0) {
  uint32_t k = 0;
  for (int i = 3; i >= 0; --i) k = k * 17 + uint32_t(cc[i] + 1);
  return k + kCounterKeys * (bare & 15u);
}

bool Sane(const MtsFragment& f) {
  if (f.endPos <= f.startPos || f.endPos > kMaxLba * 512 || f.startBare > 15) return false;
  if (f.EndsStream() && (uint64_t(f.afterEnd) * f.packetSize >= f.endPos - f.startPos)) return false;
  for (int i = 0; i < 4; ++i)
    if (f.startCc[i] < -1 || f.startCc[i] > 15 || f.endCc[i] < -1 || f.endCc[i] > 15) return false;
  return true;
}

// The first packets of a recording: its tables, video and audio all start
// their counters at 0 (a plain stream may have no video or audio on the
// camcorder PIDs).
bool RecordingStart(const MtsFragment& f) {
  if (f.startCc[0] != 0) return false;
  for (int i = 1; i <= 2; ++i)
    if (f.startCc[i] != 0 && (f.packetSize == 192 || f.startCc[i] != -1)) return false;
  return true;
}

// Where the sector after A's data would cut the stream: the offset of the
// first packet in sector `end` if A's stream went on there.
uint32_t PhaseAt(const MtsFragment& a, uint64_t end) {
  const uint64_t p = a.packetSize;
  return static_cast<uint32_t>((p - (end * 512 - a.startPos) % p) % p);
}

// The sector where A's share of a join ends, or 0 when B cannot follow A
// there. B's first packet must sit where A's stream puts it. A walk that ran
// a packet further into foreign bytes gives an end one sector late: the
// phase shows it.
uint64_t JoinEnd(const MtsFragment& a, const MtsFragment& b) {
  const uint64_t e = a.EndLba();
  if (e > a.StartLba() && PhaseAt(a, e) == b.StartOffset()) return e;
  if (e > a.StartLba() + 1 && PhaseAt(a, e - 1) == b.StartOffset()) return e - 1;
  return 0;
}

// Whether B's first packet arrived right after A's last, by the 30-bit
// arrival time codes of 192-byte packets: a little later in real time, or
// (a muxer that steps them by a fixed amount a packet) a few steps on from
// A's last packet or the one before it (the last may be foreign, taken on
// its header alone). Runs without time codes say nothing against a join;
// `known` asks for times that do say it.
constexpr uint32_t kTcMask = 0x3FFFFFFF;
constexpr uint32_t kTcSlack = 27000000 / 4;  // a quarter second of the 27 MHz clock

bool TimesContinue(const MtsFragment& a, const MtsFragment& b, bool known = false) {
  if (!a.timed || !b.timed) return !known;
  const uint32_t stepA = (a.lastTc[1] - a.lastTc[0]) & kTcMask;
  const uint32_t stepB = (b.firstTc[1] - b.firstTc[0]) & kTcMask;
  auto after = [&](uint32_t from, uint32_t step, uint32_t most) {
    const uint32_t j = (b.firstTc[0] - from) & kTcMask;
    if (j > 0 && j <= kTcSlack) return true;
    // A step that is not a whole number of ticks rounds either way.
    for (uint32_t m = 1; step && m <= most; ++m)
      if ((((j - uint64_t{step} * m) + 2 * m) & kTcMask) <= 4 * m) return true;
    return false;
  };
  return after(a.lastTc[1], stepA, 4) || after(a.lastTc[1], stepB, 4) || after(a.lastTc[0], stepB, 5);
}

// Fragment indices grouped by key, in list order, each group read from a
// cursor that skips the fragments already taken.
class Buckets {
 public:
  template <typename KeyOf>
  Buckets(uint32_t n, KeyOf keyOf) : items_(n), cursor_(n) {
    for (uint32_t i = 0; i < n; ++i) items_[i] = {keyOf(i), i};
    std::sort(items_.begin(), items_.end());
    for (uint32_t i = 0; i < n; ++i) cursor_[i] = i;
  }
  // The first fragment left under the key that `fits`; a bounded look past
  // the ones that do not, so a crowded key cannot make the joining quadratic.
  template <typename Fits>
  uint32_t First(uint32_t key, const std::vector<uint8_t>& taken, Fits fits) {
    const auto lo = std::lower_bound(items_.begin(), items_.end(), std::pair<uint32_t, uint32_t>{key, 0});
    if (lo == items_.end() || lo->first != key) return kNone;
    uint32_t& c = cursor_[static_cast<size_t>(lo - items_.begin())];
    while (c < items_.size() && items_[c].first == key && taken[items_[c].second]) ++c;
    for (uint32_t i = c, looked = 0; i < items_.size() && items_[i].first == key && looked < 64; ++i) {
      if (taken[items_[i].second]) continue;
      ++looked;
      if (fits(items_[i].second)) return items_[i].second;
    }
    return kNone;
  }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> items_;  // key, index
  std::vector<uint32_t> cursor_;  // at the first item of each key
};

// A counter a PID may show at one side of a join; real when the PID is
// present on both sides.
struct CounterOption {
  int8_t cc;
  bool bare;
  bool real;
};

// The smallest fragment index that fits over every choice of counters,
// leaving out the choices in which no PID is present on both sides.
template <typename Fits>
uint32_t FirstOf(Buckets& b, const std::vector<uint8_t>& taken, const CounterOption options[4][3], const int counts[4],
                 Fits fits) {
  uint32_t best = kNone;
  for (int m = 0; m < 81; ++m) {
    int8_t cc[4];
    uint8_t bare = 0;
    bool ok = true, real = false;
    for (int i = 0, r = m; i < 4 && ok; ++i, r /= 3) {
      const int pick = r % 3;
      ok = pick < counts[i];
      if (!ok) break;
      const CounterOption& o = options[i][pick];
      cc[i] = o.cc;
      bare = static_cast<uint8_t>(bare | (o.bare ? 1u << i : 0u));
      real = real || o.real;
    }
    if (ok && real) best = std::min(best, b.First(Key(cc, bare), taken, fits));
  }
  return best;
}

// A continues into B when, for every watched PID, B's first counter follows
// A's last one (or repeats it, on a packet without payload), and B's first
// packet lies where A's stream puts it. A PID absent from A may start in B
// at 0; a PID absent from both (a stream without subtitles) does not keep
// them apart.
struct Chains {
  const std::vector<MtsFragment>& list;
  std::vector<uint8_t> taken;
  Buckets byStart, byEnd;

  explicit Chains(const std::vector<MtsFragment>& l)
      : list(l),
        taken(l.size(), 0),
        byStart(static_cast<uint32_t>(l.size()), [&](uint32_t i) { return Key(l[i].startCc, l[i].startBare); }),
        byEnd(static_cast<uint32_t>(l.size()), [&](uint32_t i) { return Key(l[i].endCc); }) {}

  // The first remaining fragment that the chain's last one continues into.
  uint32_t Behind(const MtsFragment& last) {
    CounterOption options[4][3];
    int counts[4];
    for (int i = 0; i < 4; ++i) {
      const int8_t e = last.endCc[i];
      if (e >= 0) {
        options[i][0] = {static_cast<int8_t>((e + 1) & 0x0F), false, true};
        options[i][1] = {e, true, true};
        counts[i] = 2;
      } else {
        options[i][0] = {-1, false, false};
        options[i][1] = {0, false, false};
        options[i][2] = {0, true, false};
        counts[i] = 3;
      }
    }
    return FirstOf(byStart, taken, options, counts,
                   [&](uint32_t b) { return JoinEnd(last, list[b]) != 0 && TimesContinue(last, list[b]); });
  }

  // The first remaining fragment that continues into the chain's first one.
  // A recording's start has nothing in front of it: counters that happen
  // to lead into a start (all at 0) join another recording's piece to its
  // head. Only times that show the two continue say it was no start.
  uint32_t InFront(const MtsFragment& first) {
    const bool start = RecordingStart(first);
    CounterOption options[4][3];
    int counts[4];
    for (int i = 0; i < 4; ++i) {
      const int8_t s = first.startCc[i];
      const bool bare = (first.startBare >> i) & 1;
      counts[i] = 1;
      if (s < 0) {
        options[i][0] = {-1, false, false};
        continue;
      }
      options[i][0] = {bare ? s : static_cast<int8_t>((s + 15) & 0x0F), false, true};
      if (s == 0) options[i][counts[i]++] = {-1, false, false};
    }
    return FirstOf(byEnd, taken, options, counts,
                   [&](uint32_t a) { return JoinEnd(list[a], first) != 0 && TimesContinue(list[a], first, start); });
  }
};

struct Link {
  uint32_t index;
  uint64_t end;  // sector after the fragment's share; for the last one, of its last packet
  bool guessed = false;  // another fragment fitted at this join as well
};

// The file of one chain; false when nothing of it is left.
bool ChainFile(const std::vector<MtsFragment>& list, const std::deque<Link>& chain, uint32_t packetSize, VideoFile& file) {
  const MtsFragment& head = list[chain.front().index];
  // A file that does not begin where its recording does lacks the head:
  // nothing of it is where the original file's bytes are.
  bool headless = !RecordingStart(head);
  file.partial = headless;
  bool fromUnitStart = false;  // the file starts where the recording starts
  std::string trace = "FileFrag(LBA,Size): ";
  bool first = true;
  uint64_t size = 0;
  for (size_t j = 0; j < chain.size(); ++j) {
    const MtsFragment& g = list[chain[j].index];
    const uint64_t end = chain[j].end;
    const bool last = j + 1 == chain.size();
    trace += StrFormat("[0x%llx,0x%llx]", static_cast<unsigned long long>(g.StartLba()), static_cast<unsigned long long>(end));
    uint64_t lba = g.StartLba();
    if (first) {
      // Whole sectors are copied, so the file starts at the first sector
      // that begins on a packet boundary.
      uint32_t k = 0;
      while (k < packetSize && uint64_t(k) * 512 % packetSize != g.StartOffset() % packetSize) ++k;
      if (k == packetSize || lba + k >= end) {
        file.partial = headless = true;
        continue;
      }
      headless = headless || k != 0;
      file.partial = headless;
      fromUnitStart = !file.partial;
      lba += k;
      first = false;
    }
    if (end <= lba) {
      // Its packets lie in sectors that are not its own: the bytes from here on miss them.
      file.partial = true;
      file.guessedFrom = std::min(file.guessedFrom, size);
      continue;
    }
    if (chain[j].guessed) {
      file.partial = true;
      file.guessedFrom = std::min(file.guessedFrom, size);
    }
    // The last piece ends with the recording's own end where it shows one:
    // packets the walk took behind it are another's.
    size += last ? std::max(g.StreamEndPos(), lba * 512) - lba * 512 : (end - lba) * 512;
    if (!file.extents.empty() && file.extents.back().lba + file.extents.back().sectors == lba)
      file.extents.back().sectors += end - lba;
    else
      file.extents.push_back({lba, end - lba});
  }
  TraceLine(trace);
  TraceLine(std::string(72, '-') + " ");
  if (file.extents.empty()) return false;
  // Recordings of 192-byte packets are written in aligned units of 32
  // packets. One that ends inside a unit has lost its tail (its last packet
  // was taken on its header alone and runs on into foreign bytes: the piece
  // after it was never found) or took foreign packets after its end; either
  // way the bytes after the last whole unit are not certain.
  if (packetSize == 192 && fromUnitStart && size % kAlignedUnitBytes != 0) {
    file.partial = true;
    file.guessedFrom = std::min(file.guessedFrom, size - size % kAlignedUnitBytes);
  }
  // Only the stream's own end says that nothing is missing behind the last
  // piece; a length that happens to fill its units says nothing. A chain
  // that stops before it lost its tail: the last unit (or packet) may have
  // run into foreign bytes, and the rest is not there.
  if (!list[chain.back().index].EndsStream() && size > 0) {
    const uint64_t unit = packetSize == 192 ? kAlignedUnitBytes : packetSize;
    const uint64_t tail = size % unit ? size % unit : std::min<uint64_t>(unit, size);
    file.partial = true;
    file.guessedFrom = std::min(file.guessedFrom, size - tail);
  }
  // A partial file is damaged from where it stops being certain; without
  // its head, from its first byte.
  if (headless || (file.partial && file.guessedFrom >= size)) file.guessedFrom = 0;
  file.size = size;
  file.typeId = kTypeMts;
  const auto lba = static_cast<unsigned long long>(head.StartLba());
  const char* mark = file.partial ? "_partial" : "";
  file.name = packetSize == 192 ? StrFormat("0x%llX%s.mts", lba, mark) : StrFormat("0x%llX%s.ts", lba, mark);
  return true;
}

}  // namespace

std::vector<VideoFile> BuildMtsFiles(const std::vector<MtsFragment>& fragments, const VideoProgress& progress,
                                     const std::function<bool()>& stopped) {
  std::vector<VideoFile> files;
  // One recording in one piece is a file too: a card whose only clip was
  // never cut must not come back empty.
  if (fragments.empty() || fragments.size() >= kNone) return files;
  const uint64_t total = fragments.size();
  uint64_t done = 0;
  for (const uint16_t packetSize : {uint16_t(192), uint16_t(188)}) {
    std::vector<MtsFragment> list;
    for (const auto& f : fragments)
      if (f.packetSize == packetSize && Sane(f)) list.push_back(f);
    if (list.empty()) continue;
    Chains chains(list);
    const uint32_t n = static_cast<uint32_t>(list.size());
    std::vector<uint8_t> contested(n, 0);
    uint32_t nextAny = 0, nextStart = 0;
    for (;;) {
      if (stopped && stopped()) return files;
      // A chain begins with the first recording start left, else the first fragment left.
      while (nextStart < n && (chains.taken[nextStart] || !RecordingStart(list[nextStart]))) ++nextStart;
      while (nextAny < n && chains.taken[nextAny]) ++nextAny;
      const uint32_t head = nextStart < n ? nextStart : nextAny;
      if (head >= n) break;
      // The last fragment's share ends with its last packet.
      std::deque<Link> chain{{head, (list[head].endPos + 511) / 512}};
      chains.taken[head] = 1;
      // Grow at either end, always with the first fragment left in list order that fits.
      for (;;) {
        const uint32_t front = chains.InFront(list[chain.front().index]);
        const uint32_t back = chains.Behind(list[chain.back().index]);
        if (front == kNone && back == kNone) break;
        // A join that another fragment fits as well is a guess: the bytes
        // from it on are said to be.
        // The piece that fitted there as well is contested: a later chain
        // that takes it builds on the same guess.
        auto contest = [&](uint32_t alt) {
          if (alt != kNone) contested[alt] = 1;
          return alt != kNone;
        };
        if (front <= back) {
          chain.push_front({front, JoinEnd(list[front], list[chain.front().index])});
          chains.taken[front] = 1;
          const MtsFragment& next = list[chain[1].index];
          if (contest(chains.InFront(next)) || contested[front]) {
            contested[front] = 1;
            chain[1].guessed = true;
          }
        } else {
          chain.back().end = JoinEnd(list[chain.back().index], list[back]);
          chain.push_back({back, (list[back].endPos + 511) / 512});
          chains.taken[back] = 1;
          const MtsFragment& prev = list[chain[chain.size() - 2].index];
          if (contest(chains.Behind(prev)) || contested[back]) {
            contested[back] = 1;
            chain.back().guessed = true;
          }
        }
      }
      done += chain.size();
      if (progress) progress(done, total);
      VideoFile file;
      if (ChainFile(list, chain, packetSize, file) && file.size > kMinFileBytes) files.push_back(std::move(file));
    }
  }
  if (progress) progress(total, total);
  return files;
}

// ---- the scanner ----

struct MtsFragmentScanner::Impl {
  MtsWalker timed{192};
  MtsWalker plain{188};
  std::atomic<uint32_t> count{0};
  void Publish() {
    const size_t n = timed.Fragments().size() + plain.Fragments().size();
    count.store(static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)), std::memory_order_relaxed);
  }
};

MtsFragmentScanner::MtsFragmentScanner() : impl_(std::make_unique<Impl>()) {}
MtsFragmentScanner::~MtsFragmentScanner() = default;

void MtsFragmentScanner::ScanChunk(const uint8_t* data, size_t bytes, uint64_t firstLba) {
  impl_->timed.Feed(data, bytes, firstLba);
  impl_->plain.Feed(data, bytes, firstLba);
  impl_->Publish();
}

void MtsFragmentScanner::ChunkMissing(uint64_t) {
  impl_->timed.Gap();
  impl_->plain.Gap();
  impl_->Publish();
}

void MtsFragmentScanner::Finish() { ChunkMissing(0); }

uint32_t MtsFragmentScanner::FragmentCount() const { return impl_->count.load(std::memory_order_relaxed); }

uint64_t MtsFragmentScanner::SaveCut(uint64_t limit) const {
  uint64_t cut = std::min({limit, impl_->timed.RunStart(), impl_->plain.RunStart()});
  // A run that crosses the cut is not whole before it: cut at its start.
  for (bool moved = true; moved;) {
    moved = false;
    for (const MtsWalker* w : {&impl_->timed, &impl_->plain})
      for (const MtsFragment& f : w->Fragments())
        if (f.startPos < cut && f.endPos > cut) {
          cut = f.startPos;
          moved = true;
        }
  }
  return cut;
}

void MtsFragmentScanner::SaveState(uint64_t cutByte, std::vector<uint32_t>& words) const {
  impl_->timed.SaveState(cutByte, words);
  impl_->plain.SaveState(cutByte, words);
}

bool MtsFragmentScanner::LoadState(const uint32_t* words, size_t count) {
  if (count < 3) return false;
  const size_t first = MtsWalker::SavedWords(words[0], words[2]);
  if (words[2] > count / 7 || first > count) return false;
  const bool ok = impl_->timed.LoadState(words, first) && impl_->plain.LoadState(words + first, count - first);
  impl_->Publish();
  return ok;
}

std::vector<VideoFile> MtsFragmentScanner::BuildFiles(const VideoProgress& progress, const std::function<bool()>& stopped) {
  std::vector<MtsFragment> all = impl_->timed.Fragments();
  all.insert(all.end(), impl_->plain.Fragments().begin(), impl_->plain.Fragments().end());
  return BuildMtsFiles(all, progress, stopped);
}

// ---- carving a stream stored in one piece ----

// The packets from the hit on, up to the first without its sync byte or
// with a watched PID out of sequence. words: 0 the watched counters (a byte
// each, FF before the first), 1 packets counted.
uint32_t ValidateMpegTs(CarveContext& c, const CarveWindow& w) {
  const uint32_t size = c.type == kTypeM2t ? 188 : 192;
  const uint32_t syncAt = size == 188 ? 0 : 4;
  if (c.offset == 0 && c.words[1] == 0) c.words[0] = 0xFFFFFFFF;
  int8_t counters[4];
  for (int i = 0; i < 4; ++i) counters[i] = static_cast<int8_t>(c.words[0] >> (8 * i));
  auto save = [&] {
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint64_t(uint8_t(counters[i])) << (8 * i);
    c.words[0] = v;
  };
  for (;;) {
    ByteView b;
    // From the sync byte of the next packet, as much as the window holds.
    const uint32_t r = CarveReadSome(c, w, c.offset + syncAt, 1 << 20, b);
    if (r == kCarveMore) {
      save();
      return r;
    }
    bool broken = r != kCarveRead;
    for (size_t i = 0; !broken && i < b.size(); i += size) {
      if (!b.has(i, 4)) {
        // The header is cut by the window: read it whole.
        ByteView h;
        const uint32_t rh = CarveRead(c, w, c.offset + syncAt, 4, h);
        if (rh == kCarveMore) {
          save();
          return rh;
        }
        if (rh != kCarveRead || h.size() < 4 || h.data()[0] != kSync || !CounterContinues(h.data() + 1, counters))
          broken = true;
      } else if (b.data()[i] != kSync || !CounterContinues(b.data() + i + 1, counters)) {
        broken = true;
      }
      if (broken) break;
      c.offset += size;
      ++c.words[1];
    }
    if (!broken) continue;
    // The last packet counted must lie whole on the medium.
    const uint64_t mediumSectors = w.endLba - std::min(w.endLba, c.startLba);
    if (c.words[1] > 0 && mediumSectors < UINT64_MAX / 512 && c.offset > mediumSectors * 512) {
      c.offset -= size;
      --c.words[1];
    }
    if (c.words[1] < 3) return kCarveFailed;
    c.size = c.offset;
    return kCarveValid;
  }
}

}  // namespace kestrun
