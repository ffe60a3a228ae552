#include <gtest/gtest.h>

#include <thread>

#include "platform/TimedDevice.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

TEST(TimedDevice, HungRequestNeverWritesIntoTheCallersBuffer) {
  auto dev = std::make_shared<test::MemoryDevice>(64);
  dev->StampLbas();
  platform::TimedDevice timed(dev);
  std::vector<uint8_t> buf(512 * 4, 0xEE);

  dev->Block();
  platform::IoStatus st = timed.Read(512 * 8, 512 * 4, buf.data(), 20);
  EXPECT_FALSE(st.ok);
  EXPECT_EQ(st.error, ETIMEDOUT);
  // While the first request still hangs, the next one waits for it to drain
  // and gives up too, without issuing a second request to the device.
  EXPECT_EQ(timed.Read(0, 512, buf.data(), 20).error, ETIMEDOUT);
  EXPECT_EQ(dev->Requests().size(), 1u);

  dev->Release();  // the late completion lands in the helper's own buffer
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (uint8_t b : buf) ASSERT_EQ(b, 0xEE);

  st = timed.Read(512 * 2, 512, buf.data(), 2000);
  ASSERT_TRUE(st.ok);
  uint64_t lba = 0;
  std::memcpy(&lba, buf.data(), 8);
  EXPECT_EQ(lba, 2u);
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

}  // namespace
}  // namespace kestrun
