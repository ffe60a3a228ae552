#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/TimedDevice.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

uint64_t StampAt(const std::vector<uint8_t>& buf, size_t sector) {
  uint64_t v = 0;
  std::memcpy(&v, buf.data() + sector * 512, 8);
  return v;
}

// A hung request costs only its own time-out: the reads after it reach the
// device at once and succeed while it still hangs, and its late completion
// never lands in a caller's buffer.
TEST(TimedDevice, AHungRequestDoesNotHoldUpTheNextOnes) {
  auto dev = std::make_shared<test::MemoryDevice>(64);
  dev->StampLbas();
  platform::TimedDevice timed(dev);
  std::vector<uint8_t> hung(512 * 4, 0xEE), buf(512 * 2);

  dev->HangAt({9});
  platform::IoStatus st = timed.Read(512 * 8, 512 * 4, hung.data(), 20);
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, ETIMEDOUT);
  EXPECT_EQ(timed.HungRequests(), 1u);
  for (uint64_t lba : {0, 20, 40}) {
    ASSERT_TRUE(timed.Read(512 * lba, 1024, buf.data(), 5000).ok) << lba;
    EXPECT_EQ(StampAt(buf, 1), lba + 1);
  }
  EXPECT_EQ(dev->Requests().size(), 4u);

  dev->Release();
  while (timed.HungRequests()) std::this_thread::yield();
  for (uint8_t b : hung) ASSERT_EQ(b, 0xEE);
  ASSERT_TRUE(timed.Read(512 * 8, 512 * 4, hung.data(), 5000).ok);  // the freed helper serves again
  EXPECT_EQ(StampAt(hung, 3), 11u);
}

// With every helper held by a hung request, a read fails at once without
// reaching the device; once the device returns, reads go on.
TEST(TimedDevice, PastTheLimitOfHungRequestsReadsFailAtOnce) {
  auto dev = std::make_shared<test::MemoryDevice>(64);
  dev->StampLbas();
  platform::TimedDevice timed(dev);
  std::vector<uint8_t> buf(512);
  dev->HangAt({1, 2, 3, 4, 5, 6});
  for (uint64_t lba = 1; lba <= platform::TimedDevice::kMaxLanes; ++lba)
    EXPECT_EQ(timed.Read(512 * lba, 512, buf.data(), 10).error, ETIMEDOUT);
  const size_t asked = dev->Requests().size();
  platform::BatchResult r = timed.ReadBatch({{0, 512, 0, 5000}}, buf.data());
  EXPECT_FALSE(r.status.ok);
  EXPECT_EQ(r.status.error, ETIMEDOUT);
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(dev->Requests().size(), asked);

  dev->Release();
  while (timed.HungRequests()) std::this_thread::yield();
  ASSERT_TRUE(timed.Read(512 * 7, 512, buf.data(), 5000).ok);
  EXPECT_EQ(StampAt(buf, 0), 7u);
}

// Only what was asked is read: no request follows a large read.
TEST(TimedDevice, NothingIsReadBeyondTheBatch) {
  auto dev = std::make_shared<test::MemoryDevice>(16384);
  dev->StampLbas();
  platform::TimedDevice timed(dev);
  std::vector<uint8_t> buf(4 << 20);
  std::vector<platform::ReadPiece> pieces;
  for (uint32_t i = 0; i < 4; ++i) pieces.push_back({i * (1ull << 20), 1 << 20, i * (size_t{1} << 20), 5000});
  platform::BatchResult r = timed.ReadBatch(pieces, buf.data());
  ASSERT_TRUE(r.status.ok);
  EXPECT_EQ(r.piecesRead, 4u);
  EXPECT_EQ(StampAt(buf, 8191), 8191u);
  EXPECT_EQ(dev->Requests(), std::vector<uint32_t>(4, 2048));
}

TEST(TimedDevice, DestroyingWhileARequestHangsDoesNotWait) {
  auto dev = std::make_shared<test::MemoryDevice>(8);
  std::vector<uint8_t> buf(512);
  {
    platform::TimedDevice timed(dev);
    dev->Block();
    EXPECT_FALSE(timed.Read(0, 512, buf.data(), 10).ok);
  }  // the helper is left to finish on its own
  dev->Release();
}

TEST(TimedDevice, TheProcessExitsWhileARequestHangs) {
  EXPECT_EXIT(
      {
        auto dev = std::make_shared<test::MemoryDevice>(8);
        std::vector<uint8_t> buf(512);
        auto* timed = new platform::TimedDevice(dev);
        dev->Block();
        if (timed->Read(0, 512, buf.data(), 10).ok) std::exit(1);
        delete timed;
        std::exit(0);  // nothing waits for the hung helper
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrun
