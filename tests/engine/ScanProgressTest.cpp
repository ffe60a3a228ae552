#include <gtest/gtest.h>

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
  EXPECT_EQ(Text(2048, 1 << 30, {1, 10}), "ElapsedTime: 30        ReadSuccessRate: 90%");
  now += 70'000;  // 100 s, 100 MiB/s
  const uint64_t done = 100ull * 2048 * 100;
  EXPECT_EQ(Text(done, 2 * done),
            "ElapsedTime: 01:40     RemainTime: 01:25     Rate: 100(MB)/Sec  5(GB)/Min");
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

}  // namespace
}  // namespace kestrun
