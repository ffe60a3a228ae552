#include <algorithm>
#include <gtest/gtest.h>

#include "base/UserPrompt.h"
#include "io/SectorSource.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

uint64_t StampAt(const std::vector<uint8_t>& buf, size_t sector) {
  uint64_t v = 0;
  std::memcpy(&v, buf.data() + sector * 512, 8);
  return v;
}

bool AllZero(const std::vector<uint8_t>& buf, size_t fromSector) {
  for (size_t i = fromSector * 512; i < buf.size(); ++i)
    if (buf[i]) return false;
  return true;
}

class SectorSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = shelf.Add("disk", std::make_shared<test::MemoryDevice>(kSectors));
    disk->StampLbas();
    shelf.Install(ctx);
    ctx.prompt = &prompt;
    ctx.langText = [](const std::string& k) { return k; };
    ctx.smallReadTimeoutMs = ctx.largeReadTimeoutMs = 2000;
    region = test::RegionOf("disk", kSectors);
  }
  static constexpr uint64_t kSectors = 40000;
  test::DiskShelf shelf;
  std::shared_ptr<test::MemoryDevice> disk;
  ReadContext ctx;
  ScriptedPrompt prompt;
  PartInfo region;
};

TEST_F(SectorSourceTest, ReadsAreClampedAtTheLastSector) {
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(region, s));
  EXPECT_EQ(s.LastLba, kSectors - 1);
  std::vector<uint8_t> buf(20000 * 512, 0xCC);

  ASSERT_TRUE(ReadSectors(s, kSectors - 1, 1, buf.data()));
  EXPECT_EQ(StampAt(buf, 0), kSectors - 1);

  // Across the end: what is there is read, the rest is zeros, and the read
  // says it was short.
  EXPECT_FALSE(ReadSectors(s, kSectors - 101, 20000, buf.data()));
  EXPECT_EQ(s.lastError, ESPIPE);
  EXPECT_EQ(StampAt(buf, 100), kSectors - 1);
  EXPECT_TRUE(AllZero(buf, 101));
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_TRUE(ReadSectorsToEnd(s, kSectors - 101, 20000, buf.data()));  // the last chunk of a scan
  EXPECT_EQ(StampAt(buf, 100), kSectors - 1);
  EXPECT_TRUE(AllZero(buf, 101));
  EXPECT_EQ(ctx.GetReadStats().other.failed, 0u);  // a short read is not a device failure

  const ReadStats before = ctx.GetReadStats();
  EXPECT_FALSE(ReadSectors(s, kSectors, 1, buf.data()));  // one past the end: not counted
  EXPECT_EQ(ctx.GetReadStats().other.total, before.other.total);
  EXPECT_EQ(ctx.GetReadStats().other.failed, 0u);
  // A closed source fails and is counted as a failed read.
  Close(s);
  EXPECT_FALSE(ReadSectors(s, 0, 1, buf.data()));
  EXPECT_EQ(ctx.GetReadStats().other.failed, 1u);
}

TEST_F(SectorSourceTest, LargeReadsAreSplitIntoRequests) {
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(region, s));
  std::vector<uint8_t> buf(16384 * 512);
  struct {
    uint32_t max, count;
    std::vector<uint32_t> requests;
  } cases[] = {
      {2048, 16384, std::vector<uint32_t>(8, 2048)},
      {256, 16384, std::vector<uint32_t>(64, 256)},
      {2048, 5000, {2048, 2048, 904}},
      {2048, 2048, {2048}},
  };
  for (const auto& c : cases) {
    ctx.MaxSectorsPerRead = c.max;
    disk->ClearRequests();
    ASSERT_TRUE(ReadSectors(s, 0, c.count, buf.data()));
    // Large reads make the device read on (the next piece, for a scan that
    // reads in order): the read's own requests are there in order.
    const auto got = disk->Requests();
    EXPECT_NE(std::search(got.begin(), got.end(), c.requests.begin(), c.requests.end()), got.end())
        << c.max << " " << c.count;
    EXPECT_LE(got.size(), c.requests.size() + 2);
    EXPECT_EQ(StampAt(buf, c.count - 1), c.count - 1);
  }
}

TEST_F(SectorSourceTest, ChunkReadsAndOtherReadsAreCountedApart) {
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(region, s));
  std::vector<uint8_t> buf(16384 * 512);
  disk->errorLbas = {20000};
  EXPECT_TRUE(ReadSectors(s, 0, 16384, buf.data()));
  EXPECT_FALSE(ReadSectors(s, 16384, 16384, buf.data()));  // holds the bad sector
  EXPECT_TRUE(ReadSectorsToEnd(s, 32768, 16384, buf.data()));  // clamped to 7232 sectors: an "other" read
  EXPECT_TRUE(ReadSectors(s, 5, 3, buf.data()));
  ReadStats st = ctx.GetReadStats();
  EXPECT_EQ(st.scan.total, 2u);
  EXPECT_EQ(st.scan.failed, 1u);
  EXPECT_EQ(st.other.total, 2u);
  EXPECT_EQ(st.other.failed, 0u);
  EXPECT_EQ(ctx.LastReadError(), static_cast<uint32_t>(EIO));
  EXPECT_TRUE(ctx.ReadErrorSeen.load());

  // Reads at 2^48 and beyond are "nowhere": zeros, success, no counting.
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_TRUE(ReadSectors(s, kNowhereLba, 4, buf.data()));
  EXPECT_TRUE(AllZero(std::vector<uint8_t>(buf.begin(), buf.begin() + 2048), 0));
  st = ctx.GetReadStats();
  EXPECT_EQ(st.scan.total + st.other.total, 4u);
}

TEST_F(SectorSourceTest, RegionsMayReadTheWholeUnderlyingObject) {
  PartInfo part = region;
  part.startLba = 100;
  part.sectorCount = 1000;  // ends well before the device
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(part, s));
  EXPECT_EQ(s.LastLba, kSectors - 1);

  part.sectorCount = kOpenEndedSectors;  // open-ended: the object's real size still limits it
  part.deviceSectors = 0;
  ASSERT_TRUE(OpenSource(part, s));
  EXPECT_EQ(s.LastLba, kSectors - 1);

  EXPECT_FALSE(OpenSource(test::RegionOf("missing", 10), s));
  EXPECT_EQ(s.lastError, ENOENT);
}

TEST_F(SectorSourceTest, CancelledReconnectFailsLaterReadsWithoutAsking) {
  SectorSource s(ctx);
  ctx.SetCurrentDevice(region);
  ASSERT_TRUE(OpenSource(region, s));
  std::vector<uint8_t> buf(512);
  disk->SetGone(true);
  prompt.Queue({false});  // Cancel
  EXPECT_FALSE(ReadSectorsPrompt(region, s, 0, 1, buf.data()));
  EXPECT_TRUE(s.Cancelled);
  ASSERT_EQ(prompt.Questions().size(), 1u);
  EXPECT_EQ(prompt.Questions()[0].text, "UsbNeedRetry disk");
  EXPECT_FALSE(ReadSectorsPrompt(region, s, 0, 1, buf.data()));
  EXPECT_EQ(prompt.Questions().size(), 1u);
  // Device-gone reads are not counted.
  EXPECT_EQ(ctx.GetReadStats().other.total, 0u);

  // A fresh source asks again; the user reconnects the device and retries.
  struct ReconnectingPrompt : UserPrompt {
    test::MemoryDevice* d;
    int asked = 0;
    bool AskUser(const std::string&, const std::string&, const std::string&) override {
      ++asked;
      d->SetGone(false);
      return true;
    }
  } reconnect;
  reconnect.d = disk.get();
  ctx.prompt = &reconnect;
  SectorSource fresh(ctx);
  disk->SetGone(false);
  ASSERT_TRUE(OpenSource(region, fresh));
  disk->SetGone(true);
  EXPECT_TRUE(ReadSectorsPrompt(region, fresh, 7, 1, buf.data()));
  EXPECT_EQ(reconnect.asked, 1);
  EXPECT_EQ(StampAt(buf, 0), 7u);
}

TEST_F(SectorSourceTest, UsbWrapperSectorsAreSteppedOver) {
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(region, s));
  disk->usbcLbas = {100};
  std::vector<uint8_t> buf(4 * 512);
  ASSERT_TRUE(ReadSkipUsbWrapper(s, 100, 4, buf.data()));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(StampAt(buf, i), 101 + i);
  EXPECT_TRUE(IsUsbWrapperSector(s, 100));
  EXPECT_FALSE(IsUsbWrapperSector(s, 101));
  EXPECT_FALSE(IsUsbWrapperSector(s, kSectors));  // unreadable is not a wrapper
}

}  // namespace
}  // namespace kestrun
