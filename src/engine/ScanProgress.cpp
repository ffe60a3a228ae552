/*
 * Passes progress records from a worker to the display through a one-record slot, and turns sector
 * counts into the elapsed, rate and remaining-time text. ElapsedAndRate drives the clock: it notes
 * a sample, settles the elapsed time, then lets Remaining choose the average or the recent rate,
 * and both ways end in Smooth. The lock is not recursive: ActiveMs expects it held, while the
 * methods that lock for themselves must be called without it.
 */
#include "engine/ScanProgress.h"

#include <chrono>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "base/Utf.h"

namespace kestrun {

bool ProgressChannel::Publish(const ScanProgress& record) {
  std::lock_guard<std::mutex> g(lock_);
  if (shared_.kind != kProgressNone) return false;
  shared_ = record;
  return true;
}

bool ProgressChannel::Take(ScanProgress& out) {
  std::lock_guard<std::mutex> g(lock_);
  if (shared_.kind == kProgressNone) return false;
  out = shared_;
  // Clearing the kind alone frees the slot; the old fields stay until Publish overwrites the whole
  // record.
  shared_.kind = kProgressNone;
  return true;
}

void ProgressChannel::Reset() {
  std::lock_guard<std::mutex> g(lock_);
  shared_ = ScanProgress{};
}

ScanProgress MakeStatusRecord(const std::string& title, const std::string& text, const std::string& third) {
  ScanProgress r;
  r.kind = kProgressStatus;
  r.title = CutToUtf16Units(title, 63);
  r.text = CutToUtf16Units(text, 127);
  r.third = CutToUtf16Units(third, 125);
  return r;
}

ScanClock::ScanClock() {
  now_ = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
}

// Leaves processedAtStart_ alone, so SetProcessedAtStart may come before or after this call.
void ScanClock::Start() {
  std::lock_guard<std::mutex> g(lock_);
  startMs_ = now_();
  pausedSeconds_ = 0;
  paused_ = false;
  shownRemaining_ = 0;
  shownAtMs_ = 0;
  samples_.clear();
}

void ScanClock::Pause() {
  std::lock_guard<std::mutex> g(lock_);
  if (paused_) return;
  paused_ = true;
  pauseStartMs_ = now_();
}

void ScanClock::Continue() {
  std::lock_guard<std::mutex> g(lock_);
  if (!paused_) return;
  pausedSeconds_ += (now_() - pauseStartMs_) / 1000;
  paused_ = false;
}

uint64_t ScanClock::ElapsedSeconds() {
  std::lock_guard<std::mutex> g(lock_);
  uint64_t now = now_();
  if (paused_) {  // the pause so far counts as paused time
    pausedSeconds_ += (now - pauseStartMs_) / 1000;
    // Moves the pause start past the whole seconds just counted and keeps the rest: a pause from
    // 10,000 seen at 12,700 adds 2 seconds and now starts at 12,000, so Continue does not count
    // them again.
    pauseStartMs_ = now - (now - pauseStartMs_) % 1000;
  }
  uint64_t elapsed = (now - startMs_) / 1000;
  return elapsed > pausedSeconds_ ? elapsed - pausedSeconds_ : 0;
}

void ScanClock::SetProcessedAtStart(uint64_t sectors) {
  std::lock_guard<std::mutex> g(lock_);
  processedAtStart_ = sectors;
}

namespace {
constexpr uint64_t kRecentWindowMs = 30'000;  // the recent rate's span
constexpr uint64_t kRecentMinimumMs = 10'000; // less than this: not known yet
}  // namespace

uint64_t ScanClock::RemainingSeconds(uint64_t done, uint64_t total, uint64_t rate) {
  uint64_t remaining = (rate == 0 || done > total) ? 0 : (total - done) / rate;
  // At 100 of 1000 sectors and 10 a second, 90 seconds are left; x is 0.1, the factor 0.73, and 65
  // goes to Smooth.
  double x = (total == 0 || done >= total) ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
  // Early estimates run long; shorten them while little is done.
  return Smooth(static_cast<uint64_t>(static_cast<double>(remaining) * (0.7 + 0.3 * x)));
}

// With 100 shown, estimates of 101 to 109 are held back, while lower ones and those from 110 up
// replace it at once. Below 20 the integer bound leaves no room, so each new estimate is shown.
uint64_t ScanClock::Smooth(uint64_t estimate) {
  std::lock_guard<std::mutex> g(lock_);
  const uint64_t now = now_();
  // Keep the shown value when the new estimate is only slightly higher, and
  // count it down steadily, so the display does not jitter.
  if (shownRemaining_ < estimate && estimate < shownRemaining_ * 110 / 100) {
    if (now - shownAtMs_ > 2000) {
      shownAtMs_ = now;
      if (shownRemaining_ > 0) --shownRemaining_;
    }
  } else {
    shownRemaining_ = estimate;
    shownAtMs_ = now;
  }
  return shownRemaining_;
}

uint64_t ScanClock::ActiveMs(uint64_t now) const {
  const uint64_t paused = pausedSeconds_ * 1000 + (paused_ ? now - pauseStartMs_ : 0);
  const uint64_t since = now > startMs_ ? now - startMs_ : 0;
  return since > paused ? since - paused : 0;
}

void ScanClock::NoteProgress(uint64_t done) {
  std::lock_guard<std::mutex> g(lock_);
  if (paused_) return;
  const uint64_t at = ActiveMs(now_());
  // Sectors or time going backwards make the old samples useless for a rate; dropping them also
  // keeps the unsigned difference below from wrapping.
  if (!samples_.empty() && (done < samples_.back().second || at < samples_.back().first)) samples_.clear();
  // At 45,000 ms, samples at 10,000, 14,800 and 15,200 lose just the first, so the rate spans
  // slightly over 30 seconds.
  if (samples_.empty() || at - samples_.back().first >= 500) samples_.emplace_back(at, done);
  // Keep the newest sample from before the window as its start.
  while (samples_.size() >= 2 && samples_[1].first + kRecentWindowMs <= at) samples_.pop_front();
}

uint64_t ScanClock::Remaining(uint64_t done, uint64_t total, uint64_t averageRate) {
  double recentRate = 0;  // sectors per second
  {
    // The block releases the lock before RemainingSeconds or Smooth takes it again; still holding
    // it there would deadlock.
    std::lock_guard<std::mutex> g(lock_);
    if (!samples_.empty()) {
      const uint64_t at = ActiveMs(now_());
      const auto& [from, doneThen] = samples_.front();
      if (at > from && at - from >= kRecentMinimumMs && done > doneThen)
        recentRate = static_cast<double>(done - doneThen) * 1000.0 / static_cast<double>(at - from);
    }
  }
  if (total == 0 || done * 10 < total || recentRate <= 0) return RemainingSeconds(done, total, averageRate);
  const uint64_t left = done >= total ? 0 : total - done;
  return Smooth(static_cast<uint64_t>(static_cast<double>(left) / recentRate));
}

std::string ScanClock::ElapsedAndRate(uint64_t done, uint64_t total, const ReadPair& reads,
                                      const std::function<std::string(const std::string&)>& lang) {
  NoteProgress(done);
  const uint64_t elapsed = ElapsedSeconds();
  if (elapsed == 0) return {};
  auto L = [&](const char* k) { return lang ? lang(k) : std::string(k); };
  std::string text = L("ElapsedTime") + ": " + DurationText(elapsed) + "     ";
  const uint64_t base = ProcessedAtStart();
  if (elapsed > 60 && done > base) {
    // Sectors done before this run do not count towards its rate. Below one sector a second the
    // rate is 0 and no remaining time is shown.
    const uint64_t rate = (done - base) / elapsed;
    if (rate != 0) text += L("RemainTime") + ": " + DurationText(Remaining(done, total, rate)) + "     ";
    const uint64_t mibPerSec = (done - base) / 2048 / elapsed;
    text += StrFormat("%s: %u(MB)/%s", L("Rate").c_str(), static_cast<unsigned>(mibPerSec), L("Sec").c_str());
    // Starts at 52 MB a second, where 52 * 60 / 1024 gives 3; 51 still gives 2.
    if (mibPerSec * 60 / 1024 > 2)
      text += StrFormat("  %u(GB)/%s", static_cast<unsigned>(mibPerSec * 60 / 1024), L("Min").c_str());
  }
  if (reads.total != 0)
    text += StrFormat("   %s: %u%%", L("ReadSuccessRate").c_str(),
                      static_cast<unsigned>((static_cast<uint64_t>(reads.total) - reads.failed) * 100 / reads.total));
  return text;
}

}  // namespace kestrun
