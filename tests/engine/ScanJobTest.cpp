#include <gtest/gtest.h>

#include <thread>

#include "base/UserPrompt.h"
#include "engine/Engine.h"
#include "engine/ScanJob.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

constexpr uint64_t C = kChunkSectors;

// Records what the worker saw; can hold the worker inside a chunk.
class RecordingHooks : public ScanHooks {
 public:
  void BeginScan(ScanJob& job) override {
    if (onBegin) onBegin(job);
  }
  void ProcessSectors(ScanJob& job, const ChunkView& v) override {
    {
      std::unique_lock<std::mutex> g(lock);
      chunks.push_back(v.lba);
      // The first eight bytes of each sector hold its LBA.
      uint64_t stamp = 0;
      std::memcpy(&stamp, v.data + 512, 8);
      if (stamp != v.lba + 1) wrongData = true;
      ++inside;
      changed.notify_all();
      changed.wait(g, [&] { return !hold; });
    }
    if (onChunk) onChunk(job, v);
  }
  bool SelectDeletedDataChunks(ScanJob&, const PartInfo&, std::vector<uint64_t>& out) override {
    out = selected;
    return !selected.empty();
  }
  bool CanSaveScan() const override { return true; }
  bool SaveScan(ScanJob&) override { return true; }
  uint32_t BuildResults(ScanJob&) override {
    ++builds;
    return 0;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(lock);
      hold = false;
    }
    changed.notify_all();
  }
  void WaitInside(int n) {
    std::unique_lock<std::mutex> g(lock);
    changed.wait(g, [&] { return inside >= n; });
  }
  std::vector<uint64_t> Chunks() {
    std::lock_guard<std::mutex> g(lock);
    return chunks;
  }

  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint64_t> chunks;
  bool hold = false;
  bool wrongData = false;
  int inside = 0;
  int builds = 0;
  std::vector<uint64_t> selected;
  std::function<void(ScanJob&)> onBegin;
  std::function<void(ScanJob&, const ChunkView&)> onChunk;
};

class ScanJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.SetPrompt(&prompt);
    engine.SetLanguage([](const std::string& k) { return k; });
    engine.hooks = &hooks;
    shelf.Install(engine.read);
  }
  void MakeDisk(uint64_t sectors) {
    disk = shelf.Add("disk", std::make_shared<test::MemoryDevice>(sectors));
    disk->StampLbas();
  }
  std::vector<uint64_t> Run(const PartInfo& region, int mode = kModeDeep) {
    EXPECT_TRUE(StartScan(engine, region, mode));
    engine.CurrentJob()->Join();
    return hooks.Chunks();
  }
  std::vector<EventReport> Reports(uint32_t code) {
    std::vector<EventReport> out;
    for (auto& r : reporter.Snapshot())
      if (r.code == code) out.push_back(r);
    return out;
  }

  EventReporter reporter;
  MemoryAccountant accountant{&reporter};
  Engine engine{accountant, reporter};
  ScriptedPrompt prompt;
  RecordingHooks hooks;
  test::DiskShelf shelf;
  std::shared_ptr<test::MemoryDevice> disk;
};

TEST_F(ScanJobTest, ScansEveryChunkInOrderAndBuildsResults) {
  MakeDisk(5 * C + 100);
  auto chunks = Run(test::RegionOf("disk", 5 * C + 100));
  EXPECT_EQ(chunks, (std::vector<uint64_t>{0, C, 2 * C, 3 * C, 4 * C, 5 * C}));
  EXPECT_FALSE(hooks.wrongData);
  ScanJob& job = *engine.CurrentJob();
  EXPECT_EQ(job.JobState(), kJobFinished);
  EXPECT_EQ(hooks.builds, 1);
  EXPECT_EQ(job.WorkerRecord().DoneSectors, 6 * C);
  // The last chunk was clamped at the end of the device: an "other" read.
  EXPECT_EQ(engine.read.GetReadStats().scan.total, 5u);
  EXPECT_EQ(engine.read.GetReadStats().other.total, 1u);
  engine.FinishJob();
  EXPECT_EQ(engine.RunningThreads(), 0);
  EXPECT_EQ(accountant.AccountedBytes(), 0u);  // every chunk buffer went back
}

TEST_F(ScanJobTest, RegionBoundsChooseTheChunks) {
  MakeDisk(8 * C);
  PartInfo region = test::RegionOf("disk", 8 * C);
  region.startLba = C + 3616;  // inside chunk 1
  region.sectorCount = 2 * C - 3616;  // ends exactly where chunk 3 starts
  hooks.onBegin = [](ScanJob& job) {
    // Out of range and already-read chunks are dropped without reading.
    job.QueueChunks({0, 7 * C, 2 * C, 2 * C});
  };
  auto chunks = Run(region);
  EXPECT_EQ(chunks, (std::vector<uint64_t>{2 * C, C, 3 * C}));
}

TEST_F(ScanJobTest, PriorityRangeIsReadFirst) {
  MakeDisk(6 * C);
  engine.OptionsSet = true;
  engine.options.PriorityStart = 3 * C + 10;
  engine.options.PriorityCount = C;
  auto chunks = Run(test::RegionOf("disk", 6 * C));
  EXPECT_EQ(chunks, (std::vector<uint64_t>{3 * C, 4 * C, 0, C, 2 * C, 5 * C}));
}

TEST_F(ScanJobTest, StopWithTheRingFullEndsTheReader) {
  MakeDisk(40 * C);
  hooks.hold = true;
  ASSERT_TRUE(StartScan(engine, test::RegionOf("disk", 40 * C), kModeDeep));
  ScanJob& job = *engine.CurrentJob();
  hooks.WaitInside(1);
  // One chunk in the worker, eight in the ring, one more read and waiting.
  disk->WaitForReads(10 * 8);
  job.Stop();
  while (!job.ReaderDone()) std::this_thread::yield();
  EXPECT_LE(disk->Requests().size(), 10u * 8 + 1);  // the device may have read one piece on
  hooks.Release();
  job.Join();
  EXPECT_EQ(job.JobState(), kJobStop);
  EXPECT_EQ(hooks.builds, 0);  // a stopped scan builds no results
  EXPECT_LE(hooks.Chunks().size(), 2u);
}

TEST_F(ScanJobTest, NoSecondScanWhileThreadsRun) {
  MakeDisk(4 * C);
  hooks.hold = true;
  ASSERT_TRUE(StartScan(engine, test::RegionOf("disk", 4 * C), kModeDeep));
  hooks.WaitInside(1);
  EXPECT_FALSE(StartScan(engine, test::RegionOf("disk", 4 * C), kModeDeep));
  ASSERT_FALSE(prompt.Questions().empty());
  EXPECT_EQ(prompt.Questions().back().text, "WaitHandLastData");
  hooks.Release();
  engine.FinishJob();
}

TEST_F(ScanJobTest, ReadErrorsAreReportedFromOneInTwenty) {
  for (uint64_t chunks : {20u, 21u}) {
    SCOPED_TRACE(chunks);
    MakeDisk(chunks * C);
    disk->errorLbas = {5 * C + 7};
    reporter.Drain();
    const size_t asked = prompt.Questions().size();
    auto seen = Run(test::RegionOf("disk", chunks * C));
    EXPECT_EQ(engine.CurrentJob()->ChunksFailed(), 1u);
    EXPECT_EQ(engine.CurrentJob()->WorkerRecord().DoneSectors, (chunks - 1) * C);  // the failed chunk is not done
    const bool shown = prompt.Questions().size() > asked;
    EXPECT_EQ(shown, chunks == 20);
    if (shown) {
      EXPECT_EQ(prompt.Questions().back().text.rfind("ScanEncountErr", 0), 0u);
      ASSERT_EQ(Reports(23).size(), 1u);
      EXPECT_EQ(Reports(23)[0].text, "Disk scan error: 1 / 20");
    }
    engine.FinishJob();
    hooks.chunks.clear();
  }
}

// Answers the reconnect question after plugging the device back in.
struct PlugBackPrompt : UserPrompt {
  test::MemoryDevice* disk = nullptr;
  bool retry = true;
  std::atomic<int> asked{0};
  bool AskUser(const std::string& text, const std::string&, const std::string&) override {
    if (text.rfind("UsbNeedRetry", 0) != 0) return false;
    ++asked;
    if (retry) disk->SetGone(false);
    return retry;
  }
};

TEST_F(ScanJobTest, VanishedDeviceIsReadAgainAfterRetry) {
  MakeDisk(30 * C);
  PlugBackPrompt plug;
  plug.disk = disk.get();
  engine.SetPrompt(&plug);
  engine.read.prompt = &plug;
  hooks.onChunk = [&](ScanJob&, const ChunkView& v) {
    if (v.lba == 0) disk->SetGone(true);
  };
  auto chunks = Run(test::RegionOf("disk", 30 * C));
  EXPECT_EQ(plug.asked.load(), 1);
  EXPECT_EQ(chunks.size(), 30u);
  EXPECT_EQ(engine.CurrentJob()->ChunksFailed(), 0u);
  EXPECT_EQ(engine.read.GetReadStats().scan.failed, 0u);
}

TEST_F(ScanJobTest, VanishedDeviceAfterCancelIsReadOnceItReturns) {
  MakeDisk(30 * C);
  PlugBackPrompt later;
  later.disk = disk.get();
  later.retry = false;
  engine.SetPrompt(&later);
  hooks.onChunk = [&](ScanJob&, const ChunkView& v) {
    if (v.lba == 0) disk->SetGone(true);
  };
  ASSERT_TRUE(StartScan(engine, test::RegionOf("disk", 30 * C), kModeDeep));
  ScanJob& job = *engine.CurrentJob();
  while (!job.WaitingForDevice()) std::this_thread::yield();
  EXPECT_EQ(job.JobState(), kJobPaused);
  EXPECT_FALSE(job.TryResumeWaitingJob());  // still gone
  disk->SetGone(false);
  EXPECT_TRUE(job.TryResumeWaitingJob());
  job.Join();
  auto chunks = hooks.Chunks();
  std::sort(chunks.begin(), chunks.end());
  EXPECT_EQ(chunks.size(), 30u);
  EXPECT_EQ(std::unique(chunks.begin(), chunks.end()), chunks.end());
  EXPECT_EQ(job.ChunksFailed(), 0u);
  EXPECT_EQ(job.JobState(), kJobFinished);
}

TEST_F(ScanJobTest, SaveIsOfferedAfterAMinuteAndMoreThan100MiB) {
  for (uint64_t chunks : {12u, 13u}) {
    SCOPED_TRACE(chunks);
    MakeDisk(chunks * C);
    std::atomic<uint64_t> now{1'000'000'000'000};
    engine.nowMs = [&] { return now.load(); };
    hooks.onChunk = [&](ScanJob&, const ChunkView& v) {
      if (v.lba == 0) now += 61'000;
    };
    const size_t asked = prompt.Questions().size();
    Run(test::RegionOf("disk", chunks * C));
    const bool offered = prompt.Questions().size() > asked && prompt.Questions().back().text == "IfSaveScanData";
    EXPECT_EQ(offered, chunks == 13);
    engine.FinishJob();
    hooks.chunks.clear();
  }
}

TEST_F(ScanJobTest, DeletedFilesModeReadsOnlyWhatTheFileSystemSelects) {
  MakeDisk(6 * C);
  hooks.selected = {4 * C, C};
  auto chunks = Run(test::RegionOf("disk", 6 * C), kModeDeleted);
  EXPECT_EQ(chunks, (std::vector<uint64_t>{4 * C, C}));
  EXPECT_EQ(engine.CurrentJob()->WorkerRecord().TotalSectors, 2 * C);
  engine.FinishJob();

  hooks.chunks.clear();
  hooks.selected.clear();  // the file system cannot tell: every chunk
  EXPECT_EQ(Run(test::RegionOf("disk", 6 * C), kModeDeleted).size(), 6u);
}

TEST(ScanModes, CorrectionsAndResultExtras) {
  PartInfo image = test::RegionOf("x", 10);
  image.sourceKind = kSourceImageFile;
  EXPECT_EQ(CorrectScanMode(image, kModeDeleted), kModeDeep);
  EXPECT_EQ(CorrectScanMode(image, kModeVideo), kModeVideo);
  PartInfo vol = test::RegionOf("x", 10);
  vol.sourceKind = kSourceVolume;
  vol.fsType = kFsNtfs;
  EXPECT_EQ(CorrectScanMode(vol, kModeDeleted), kModeDeep);  // no cluster size in its boot sector
  vol.bootSector[13] = 8;
  EXPECT_EQ(CorrectScanMode(vol, kModeDeleted), kModeDeleted);
  vol.fsType = kFsExfat;
  EXPECT_EQ(CorrectScanMode(vol, kModeRecycleEmptied), kModeDeep);
  vol.bootSector[109] = 3;
  EXPECT_EQ(CorrectScanMode(vol, kModeRecycleEmptied), kModeRecycleEmptied);

  const uint64_t G = 1ull << 21;
  EXPECT_TRUE(ComputeResultExtrasAllowed(std::nullopt, 3000 * G, kModeDeep));
  EXPECT_FALSE(ComputeResultExtrasAllowed(500u, 520 * G, kModeDeep));
  EXPECT_TRUE(ComputeResultExtrasAllowed(501u, 520 * G, kModeDeep));
  EXPECT_FALSE(ComputeResultExtrasAllowed(1000u, 1200 * G, kModeDeep));
  EXPECT_FALSE(ComputeResultExtrasAllowed(64000u, 2300 * G, kModeDeep));
  EXPECT_FALSE(ComputeResultExtrasAllowed(64000u, G, kModeVideo));
}

}  // namespace
}  // namespace kestrun
