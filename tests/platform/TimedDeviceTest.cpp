#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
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
  std::set<uint64_t> hang;
  for (uint64_t lba = 1; lba <= platform::TimedDevice::kMaxLanes; ++lba) hang.insert(lba);
  dev->HangAt(hang);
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
  ASSERT_TRUE(timed.Read(512 * 40, 512, buf.data(), 5000).ok);
  EXPECT_EQ(StampAt(buf, 0), 40u);
}

uint64_t StampAt(platform::ReadTarget& t, size_t sector) {
  uint64_t v = 0;
  std::memcpy(&v, t.data() + sector * 512, 8);
  return v;
}

// Reads land in the target's own memory. When a piece hangs, that memory
// stays with the device and the target goes on in new memory holding what
// was read; the late completion never reaches it.
TEST(TimedDevice, AHungPieceLeavesItsMemoryToTheDevice) {
  auto dev = std::make_shared<test::MemoryDevice>(64);
  dev->StampLbas();
  platform::TimedDevice timed(dev);
  platform::AlignedBuffer target(8 * 512);
  std::vector<platform::ReadPiece> pieces;
  for (uint32_t i = 0; i < 4; ++i) pieces.push_back({i * 1024ull, 1024, i * size_t{1024}, 5000});
  pieces[2].timeoutMs = 100;

  ASSERT_TRUE(timed.ReadBatch(pieces, target).status.ok);
  const uint8_t* first = target.data();
  EXPECT_EQ(StampAt(target, 7), 7u);  // in place: the same memory
  EXPECT_EQ(target.data(), first);

  for (auto& p : pieces) p.offset += 16 * 512;
  dev->HangAt({21});  // the third piece
  const platform::BatchResult r = timed.ReadBatch(pieces, target);
  EXPECT_FALSE(r.status.ok);
  EXPECT_EQ(r.status.error, ETIMEDOUT);
  EXPECT_EQ(r.piecesRead, 2u);
  ASSERT_NE(target.data(), nullptr);
  EXPECT_NE(target.data(), first);
  EXPECT_EQ(StampAt(target, 1), 17u);  // what was read moved along
  EXPECT_EQ(StampAt(target, 4), 0u);   // the hung piece: nothing
  std::memset(target.data() + 4 * 512, 0xEE, 1024);
  dev->Release();
  while (timed.HungRequests()) std::this_thread::yield();
  for (size_t i = 4 * 512; i < 6 * 512; ++i) ASSERT_EQ(target.data()[i], 0xEE);
}

// The pieces of a large read are on the device together; after a failure
// the next read asks for one piece before the others, so an area that keeps
// failing costs one request per read.
TEST(TimedDevice, PiecesGoTogetherExceptAfterAFailure) {
  auto dev = std::make_shared<test::MemoryDevice>(64);
  dev->StampLbas();
  platform::TimedDevice timed(dev);
  platform::AlignedBuffer target(8 * 512);
  std::vector<platform::ReadPiece> pieces;
  for (uint32_t i = 0; i < 4; ++i) pieces.push_back({i * 1024ull, 1024, i * size_t{1024}, 5000});
  dev->HangAt({0});
  std::thread reader([&] { EXPECT_TRUE(timed.ReadBatch(pieces, target).status.ok); });
  dev->WaitForReads(4);  // all four asked while the first still waits
  dev->Release();
  reader.join();
  EXPECT_EQ(StampAt(target, 7), 7u);

  dev->errorLbas = {16};
  for (auto& p : pieces) p.offset += 16 * 512;
  EXPECT_EQ(timed.ReadBatch(pieces, target).status.error, EIO);
  dev->ClearRequests();
  EXPECT_EQ(timed.ReadBatch(pieces, target).status.error, EIO);
  EXPECT_EQ(dev->Requests().size(), 1u);
  dev->errorLbas.clear();
  ASSERT_TRUE(timed.ReadBatch(pieces, target).status.ok);
  EXPECT_EQ(StampAt(target, 7), 23u);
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
