// The progress hand-over between a worker and the progress display, and the
// elapsed / rate / remaining-time text of a scan.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "engine/ScanTypes.h"
#include "io/SectorSource.h"

namespace kestrun {

// One shared progress snapshot under the progress lock. A worker's record is
// copied in only when the display has taken the previous one (kind 0), so the
// display never sees a half-written or repeated snapshot.
class ProgressChannel {
 public:
  bool Publish(const ScanProgress& record);  // false when the last one was not taken yet
  bool Take(ScanProgress& out);              // false when there is nothing new
  void Reset();

 private:
  std::mutex lock_;
  ScanProgress shared_;
};

// Kind-11 status: title, text and optional third text, each cut to its field.
ScanProgress MakeStatusRecord(const std::string& title, const std::string& text, const std::string& third);

// Times of one scan, and the smoothed remaining-time estimate. Thread-safe;
// the clock is replaceable for tests.
class ScanClock {
 public:
  using NowMs = std::function<uint64_t()>;  // milliseconds since 1970
  ScanClock();
  void SetClock(NowMs now) { now_ = std::move(now); }

  void Start();     // ScanStartTime = now, no pauses
  void Pause();     // Paused, PauseStart = now
  void Continue();  // adds the pause to PausedSeconds
  uint64_t ElapsedSeconds();
  void SetProcessedAtStart(uint64_t sectors);
  uint64_t ProcessedAtStart() const { return processedAtStart_; }

  // "ElapsedTime: 01:05     RemainTime: 10     Rate: 12(MB)/Sec   ReadSuccessRate: 100%"
  std::string ElapsedAndRate(uint64_t doneSectors, uint64_t totalSectors, const ReadPair& scanReads,
                             const std::function<std::string(const std::string&)>& lang);
  // The smoothed remaining seconds for the given raw estimate inputs.
  uint64_t RemainingSeconds(uint64_t doneSectors, uint64_t totalSectors, uint64_t sectorsPerSecond);
  // The remaining seconds to show. While less than a tenth is done: the
  // estimate above from the average rate. From then on, once the rate of
  // the last half minute is known: the sectors left at that rate, without
  // the early shortening, so a device of steady speed gets a true figure
  // even after a slow start or a stall. Smoothed alike.
  uint64_t Remaining(uint64_t doneSectors, uint64_t totalSectors, uint64_t averageRate);
  // Notes how far the scan has come now, for the recent rate. ElapsedAndRate
  // does this on every call.
  void NoteProgress(uint64_t doneSectors);

 private:
  uint64_t Smooth(uint64_t estimate);
  uint64_t ActiveMs(uint64_t now) const;  // time since the start, pauses excluded

  std::mutex lock_;
  NowMs now_;
  uint64_t startMs_ = 0;
  uint64_t pausedSeconds_ = 0;
  bool paused_ = false;
  uint64_t pauseStartMs_ = 0;
  uint64_t processedAtStart_ = 0;
  uint64_t shownRemaining_ = 0;  // L
  uint64_t shownAtMs_ = 0;       // T
  // (active ms, done sectors), oldest first: the last half minute and one before it.
  std::deque<std::pair<uint64_t, uint64_t>> samples_;
};

}  // namespace kestrun
