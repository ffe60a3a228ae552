#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/ScanProgress.h"

namespace kestrun {
namespace {

TEST(ProgressChannel, ASnapshotIsTakenOnceAndNeverOverwrittenBeforeThat) {
  ProgressChannel ch;
  ScanProgress a;
  a.kind = kProgressScan;
  a.DoneSectors = 1;
  ScanProgress b = a;
  b.DoneSectors = 2;
  EXPECT_TRUE(ch.Publish(a));
  EXPECT_FALSE(ch.Publish(b));  // the display has not taken a yet
  ScanProgress out;
  ASSERT_TRUE(ch.Take(out));
  EXPECT_EQ(out.DoneSectors, 1u);
  EXPECT_FALSE(ch.Take(out));
  EXPECT_TRUE(ch.Publish(b));
}

TEST(ProgressChannel, StatusTextsAreCutToTheirFields) {
  ScanProgress r = MakeStatusRecord(std::string(100, 'T'), std::string(300, 'x'), std::string(200, 'a'));
  EXPECT_EQ(r.kind, kProgressStatus);
  EXPECT_EQ(r.title.size(), 63u);
  EXPECT_EQ(r.text.size(), 127u);
  EXPECT_EQ(r.third.size(), 125u);
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "界";
  EXPECT_EQ(MakeStatusRecord("", "", wide).third.size(), 125u * 3);  // never cut inside a character
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.SetClock([this] { return now; });
    clock.Start();
  }
  std::string Text(uint64_t done, uint64_t total, ReadPair reads = {}) {
    return clock.ElapsedAndRate(done, total, reads, [](const std::string& k) { return k; });
  }
  uint64_t now = 1'700'000'000'000;
  ScanClock clock;
};

TEST_F(ClockTest, ElapsedRateAndReadSuccess) {
  EXPECT_EQ(Text(0, 100), "");
  now += 30'000;
  EXPECT_EQ(Text(30ull * 2048 * 100, 1 << 30, {1, 10}), "ElapsedTime: 30        ReadSuccessRate: 90%");
  now += 70'000;  // 100 s, 100 MiB/s
  const uint64_t done = 100ull * 2048 * 100;
  // Half done: the recent rate gives the true 100 s.
  EXPECT_EQ(Text(done, 2 * done),
            "ElapsedTime: 01:40     RemainTime: 01:40     Rate: 100(MB)/Sec  5(GB)/Min");
  // A twentieth done: the early estimate, shortened (1900 s x 0.715).
  EXPECT_EQ(Text(done, 20 * done),
            "ElapsedTime: 01:40     RemainTime: 22:38     Rate: 100(MB)/Sec  5(GB)/Min");
  // Pauses do not count.
  clock.Pause();
  now += 50'000;
  clock.Continue();
  EXPECT_EQ(clock.ElapsedSeconds(), 100u);
}

TEST_F(ClockTest, ResumedScanShowsNoRateUntilNewChunksAreDone) {
  clock.SetProcessedAtStart(5000);
  now += 120'000;
  EXPECT_EQ(Text(5000, 10000), "ElapsedTime: 02:00     ");
}

TEST_F(ClockTest, RemainingTimeIsSmoothed) {
  // 100 s left at 10 % done: 100 × (0.7 + 0.3 × 0.1) = 73.
  EXPECT_EQ(clock.RemainingSeconds(1000, 10000, 90), 73u);
  // A following estimate of 78 keeps 73 shown and counts it down every 2 s.
  now += 1000;
  EXPECT_EQ(clock.RemainingSeconds(1000, 10000, 84), 73u);
  now += 1500;
  EXPECT_EQ(clock.RemainingSeconds(1000, 10000, 84), 72u);
  now += 1000;
  EXPECT_EQ(clock.RemainingSeconds(1000, 10000, 84), 72u);
  now += 1500;
  EXPECT_EQ(clock.RemainingSeconds(1000, 10000, 84), 71u);
  // A clearly higher or a lower estimate is shown at once.
  EXPECT_EQ(clock.RemainingSeconds(1000, 10000, 50), 131u);
  EXPECT_EQ(clock.RemainingSeconds(1000, 10000, 900), 7u);
  EXPECT_EQ(clock.RemainingSeconds(20000, 10000, 900), 0u);  // done beyond the total
}

// The remaining time shown, in seconds, from the text; -1 when none is shown.
long ShownRemaining(const std::string& text) {
  const size_t at = text.find("RemainTime: ");
  if (at == std::string::npos) return -1;
  long value = 0, part = 0;
  for (size_t i = at + 12; i < text.size() && text[i] != ' '; ++i) {
    if (text[i] == ':') {
      value = (value + part) * 60;
      part = 0;
    } else {
      part = part * 10 + (text[i] - '0');
    }
  }
  return value + part;
}

// A device of steady speed, seen through the display's text once a second:
// once a tenth is read, the remaining time shown stays within a quarter of
// the truth, after a stall at the start and across a pause as well.
TEST_F(ClockTest, RemainingTimeStaysTrueOnASteadyDevice) {
  struct Case {
    const char* name;
    uint64_t stallSeconds;       // nothing read at first
    uint64_t pauseAtPercent;     // the user pauses for 100 s there (0: never)
  };
  const Case cases[] = {{"steady", 0, 0}, {"a 30 s stall first", 30, 0}, {"paused at 20%", 0, 20},
                        {"stall and pause", 30, 40}};
  constexpr uint64_t kTotal = 2ull << 21;         // 2 GiB
  constexpr uint64_t kChunk = 16384;
  constexpr uint64_t kPerSecond = 12 * 2048;      // 12 MiB/s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = 1'700'000'000'000;
    clock.Start();
    const uint64_t end = c.stallSeconds + kTotal / kPerSecond;  // seconds of reading, pauses aside
    int checked = 0;
    bool paused = false;
    for (uint64_t t = 1; t < end; ++t) {  // t: seconds of the scan, pauses excluded
      now += 1000;
      const uint64_t read = t > c.stallSeconds ? (t - c.stallSeconds) * kPerSecond : 0;
      const uint64_t done = std::min(kTotal, read / kChunk * kChunk);  // the worker counts whole chunks
      if (!paused && c.pauseAtPercent && done * 100 >= kTotal * c.pauseAtPercent) {
        paused = true;
        clock.Pause();
        for (int i = 0; i < 100; ++i) {
          now += 1000;
          Text(done, kTotal);  // the display keeps asking while paused
        }
        clock.Continue();
      }
      const long shown = ShownRemaining(Text(done, kTotal));
      if (done * 10 < kTotal || shown < 0) continue;
      const double truth = static_cast<double>(end - t);
      EXPECT_LE(std::abs(static_cast<double>(shown) - truth), truth * 0.25 + 2) << "at " << t << " s: " << shown
                                                                                 << " shown, " << truth << " true";
      ++checked;
    }
    EXPECT_GT(checked, 60);
  }
}

}  // namespace
}  // namespace kestrun
