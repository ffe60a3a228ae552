#include <algorithm>
#include <set>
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
    // Exactly the read's own requests, nothing read on beyond it (they may
    // reach the device in any order: several are on it at once).
    std::vector<uint32_t> asked = disk->Requests();
    std::sort(asked.rbegin(), asked.rend());
    EXPECT_EQ(asked, c.requests) << c.max << " " << c.count;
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

// A failed read loses only the sectors that cannot be read: each case reads
// one chunk and must get every other sector, the bad ones listed as zeros.
TEST_F(SectorSourceTest, AFailedReadLosesOnlyTheUnreadableSectors) {
  auto range = [](uint64_t first, uint64_t n) {
    std::set<uint64_t> out;
    for (uint64_t i = 0; i < n; ++i) out.insert(first + i);
    return out;
  };
  struct Case {
    const char* name;
    std::set<uint64_t> bad;
    uint32_t maxPerRead;
    std::vector<LbaRun> unreadable;
  } cases[] = {
      {"one bad sector", {20000}, 256, {{20000, 1}}},
      {"one bad sector, large requests", {20000}, 2048, {{20000, 1}}},
      {"a bad 4K sector across two pieces", range(20480 - 4, 8), 256, {{20476, 8}}},
      {"two bad areas apart", {17000, 30001, 30003}, 256, {{17000, 1}, {30001, 1}, {30003, 1}}},
      {"the first and last sectors", {16384, 32767}, 256, {{16384, 1}, {32767, 1}}},
      {"a dead area longer than a request", range(20000, 1000), 256, {{20000, 1000}}},
      {"good sectors after a long bad run", [&] {
         auto b = range(20000, 50);
         b.insert(20060);
         return b;
       }(), 256, {{20000, 50}, {20060, 1}}},
      {"good sectors inside a long bad area", [&] {
         auto b = range(20000, 100);
         for (uint64_t lba = 20040; lba < 20045; ++lba) b.erase(lba);
         return b;
       }(), 256, {{20000, 40}, {20045, 55}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ctx.MaxSectorsPerRead = c.maxPerRead;
    disk->errorLbas = c.bad;
    SectorSource s(ctx);
    ASSERT_TRUE(OpenSource(region, s));
    std::vector<uint8_t> buf(kChunkSectors * 512, 0xCC);
    std::vector<LbaRun> unreadable;
    EXPECT_FALSE(ReadSectorsMapped(s, 16384, kChunkSectors, buf.data(), &unreadable));
    EXPECT_EQ(s.lastError, EIO);
    ASSERT_EQ(unreadable.size(), c.unreadable.size());
    for (size_t i = 0; i < unreadable.size(); ++i) {
      EXPECT_EQ(unreadable[i].lba, c.unreadable[i].lba);
      EXPECT_EQ(unreadable[i].count, c.unreadable[i].count);
    }
    for (uint32_t i = 0; i < kChunkSectors; ++i) {
      const uint64_t lba = 16384 + i;
      ASSERT_EQ(StampAt(buf, i), c.bad.count(lba) ? 0 : lba) << lba;
    }
    // Each read is one read in the figures, beside the sectors it read.
    const ReadPair scan = ctx.GetReadStats().scan;
    EXPECT_EQ(scan.failed, 1u);
    EXPECT_EQ(scan.sectorsUnreadable, c.bad.size());
    EXPECT_EQ(scan.sectorsRead, kChunkSectors - c.bad.size());
    ctx.ResetScanStats();

    // The plain read gives file-system parsers the same sectors.
    std::fill(buf.begin(), buf.end(), 0xCC);
    const bool whole = c.bad.lower_bound(16384) == c.bad.lower_bound(16384 + 1000);
    EXPECT_EQ(ReadSectors(s, 16384, 1000, buf.data()), whole);
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(StampAt(buf, i), c.bad.count(16384 + i) ? 0 : 16384 + i);
  }
}

// A whole chunk that cannot be read costs a bounded number of requests,
// and comes back as one unreadable run.
TEST_F(SectorSourceTest, ADeadChunkCostsBoundedRequests) {
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(region, s));
  for (uint64_t lba = 16384; lba < 32768; ++lba) disk->errorLbas.insert(lba);
  ctx.MaxSectorsPerRead = 256;
  std::vector<uint8_t> buf(kChunkSectors * 512, 0xCC);
  std::vector<LbaRun> unreadable;
  disk->ClearRequests();
  EXPECT_FALSE(ReadSectorsMapped(s, 16384, kChunkSectors, buf.data(), &unreadable));
  // The first request went to the device with its neighbours, the rest one by one.
  EXPECT_LE(disk->Requests().size(), kMaxFailedRequests + platform::TimedDevice::kDepth - 1);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].lba, 16384u);
  EXPECT_EQ(unreadable[0].count, kChunkSectors);
  EXPECT_TRUE(AllZero(buf, 0));
}

// A sector whose request hangs: the reads after it are issued beside the
// hung request and succeed; only that sector is lost.
TEST_F(SectorSourceTest, AHungSectorLosesOnlyItself) {
  ctx.smallReadTimeoutMs = ctx.largeReadTimeoutMs = 30;
  ctx.MaxSectorsPerRead = 256;
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(region, s));
  disk->HangAt({20000});
  std::vector<uint8_t> buf(kChunkSectors * 512, 0xCC);
  std::vector<LbaRun> unreadable;
  EXPECT_FALSE(ReadSectorsMapped(s, 16384, kChunkSectors, buf.data(), &unreadable));
  EXPECT_EQ(s.lastError, ETIMEDOUT);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].lba, 20000u);
  EXPECT_EQ(unreadable[0].count, 1u);
  for (uint32_t i = 0; i < kChunkSectors; ++i) ASSERT_EQ(StampAt(buf, i), 16384 + i == 20000 ? 0 : 16384 + i);
  // The next reads reach the device while the hung ones still wait.
  ASSERT_TRUE(ReadSectors(s, 0, 64, buf.data()));
  EXPECT_EQ(StampAt(buf, 63), 63u);
  disk->Release();
}

// A device that vanishes stops the read at once: nothing more is asked, the
// rest is listed as not read, and the read is left out of the figures (it
// is read again once the device is back).
TEST_F(SectorSourceTest, AVanishedDeviceStopsTheNarrowing) {
  ctx.MaxSectorsPerRead = 256;
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(region, s));
  disk->SetGone(true);
  disk->ClearRequests();
  std::vector<uint8_t> buf(kChunkSectors * 512, 0xCC);
  std::vector<LbaRun> unreadable;
  EXPECT_FALSE(ReadSectorsMapped(s, 0, kChunkSectors, buf.data(), &unreadable));
  EXPECT_EQ(s.lastError, ENODEV);
  // Only the pieces already on their way when the first answer came; none
  // is asked for after it.
  EXPECT_LE(disk->Requests().size(), 8u);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].count, kChunkSectors);
  EXPECT_TRUE(AllZero(buf, 0));
  const ReadPair scan = ctx.GetReadStats().scan;
  EXPECT_EQ(scan.total, 0u);
  EXPECT_EQ(scan.sectorsRead + scan.sectorsUnreadable, 0u);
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
