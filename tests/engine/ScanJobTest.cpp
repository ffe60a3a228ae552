/*
 * Runs whole scan jobs against in-memory devices and checks what reaches the worker, what is
 * counted and how a job ends. A reader takes chunks from the device and passes them through a ring
 * to a worker, which hands each to RecordingHooks; the hooks note it, can hold the worker still
 * and run a test's callback. Scripted prompts answer the job's questions and may change the device
 * or stop the job first. A test starts a job, joins it, reads the figures and calls FinishJob
 * before the next one, clearing the hooks' records when it runs several.
 */
#include <gtest/gtest.h>

#include <set>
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
  // Runs before the first chunk is chosen, so a test can queue chunks here that go ahead of the
  // normal order.
  void BeginScan(ScanJob& job) override {
    if (onBegin) onBegin(job);
  }
  void ProcessSectors(ScanJob& job, const ChunkView& v) override {
    {
      std::unique_lock<std::mutex> g(lock);
      chunks.push_back(v.lba);
      // The first eight bytes of each sector hold its LBA.
      uint64_t stamp = 0;
      // Looks at the second sector, not the first: LBA 0 has a stamp of zero, which an empty
      // buffer would match, while the second sector's stamp is nonzero in every chunk.
      std::memcpy(&stamp, v.data + 512, 8);
      if (stamp != v.lba + 1) wrongData = true;
      ++inside;
      changed.notify_all();
      // Waiting gives up the mutex, so the test thread can still call Chunks or Release while the
      // worker is held here.
      changed.wait(g, [&] { return !hold; });
    }
    // Called after the mutex is released, so a callback may use the hooks' own locking methods
    // without deadlock.
    if (onChunk) onChunk(job, v);
  }
  void CountFound(ScanJob&, ScanProgress& r) override {
    // Reports the number of chunks seen so far as the files found, which gives tests a known
    // figure to look for in the progress record.
    std::lock_guard<std::mutex> g(lock);
    r.FilesFound = static_cast<uint32_t>(chunks.size());
  }
  bool SelectDeletedDataChunks(ScanJob&, const PartInfo&, std::vector<uint64_t>& out) override {
    // An empty selection returns false, which tells the job that the file system can't choose and
    // that every chunk has to be read.
    out = selected;
    return !selected.empty();
  }
  uint32_t BuildResults(ScanJob&) override {
    ++builds;
    return 0;
  }
  void Release() {
    {
      // The flag is changed under the mutex so that the worker can't test it and then miss the
      // wake-up. It stays off until a test sets it again.
      std::lock_guard<std::mutex> g(lock);
      hold = false;
    }
    changed.notify_all();
  }
  // The count only goes up, so n means chunks entered since it was last zeroed, not chunks being
  // held now. A test that reuses the hooks must reset it first.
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
  // Not guarded by the mutex, so tests read it once the job has been joined.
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
    engine.saveScan = [](ScanJob&) { return true; };
    shelf.Install(engine.read);
  }
  // Adds the new device under the same name each time, so a loop can call this for a disk of
  // another size.
  void MakeDisk(uint64_t sectors) {
    disk = shelf.Add("disk", std::make_shared<test::MemoryDevice>(sectors));
    disk->StampLbas();
  }
  // Leaves the job joined but not finished, so its figures can still be read. The caller has to
  // call FinishJob, and clear the recorded chunks, before running again.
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
  EXPECT_EQ(job.WorkerRecord().DoneSectors, 5 * C + 100);  // what the device holds, not the last chunk's length
  EXPECT_EQ(job.LastRecord().DoneSectors, 5 * C + 100);
  EXPECT_EQ(job.LastRecord().FilesFound, 6u);  // the hooks' count reaches the record
  EXPECT_TRUE(job.ChunksDone());
  // The last chunk was clamped at the end of the device: an "other" read.
  EXPECT_EQ(engine.read.GetReadStats().scan.total, 5u);
  EXPECT_EQ(engine.read.GetReadStats().other.total, 1u);
  // The buffer count is checked after FinishJob, once the job has given back what it held.
  engine.FinishJob();
  EXPECT_EQ(engine.RunningThreads(), 0);
  EXPECT_EQ(accountant.AccountedBytes(), 0u);  // every chunk buffer went back
}

TEST_F(ScanJobTest, RegionBoundsChooseTheChunks) {
  MakeDisk(8 * C);
  PartInfo region = test::RegionOf("disk", 8 * C);
  region.startLba = C + 3616;  // inside chunk 1
  // The region ends at C + 3616 + 2 * C - 3616 = 3 * C, and the chunk starting there is still
  // read. Of the queued chunks, 0 and 7 * C lie outside and the second 2 * C is a repeat, which
  // leaves 2 * C first and then C and 3 * C.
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
  // The range runs from 3 * C + 10 to 4 * C + 10 and so touches chunks 3 and 4. Both are read
  // whole ahead of the others and are not read again later.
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
  // The reader is waiting for room in a full ring while the worker is still held. Stop itself has
  // to wake it, or the loop below would never end.
  job.Stop();
  while (!job.ReaderDone()) std::this_thread::yield();
  EXPECT_LE(disk->Requests().size(), 10u * 8 + 1);  // the device may have read one piece on
  // The worker is let go only after the reader has ended, which proves that the reader didn't need
  // the worker to make room.
  hooks.Release();
  job.Join();
  EXPECT_EQ(job.JobState(), kJobStop);
  EXPECT_EQ(hooks.builds, 0);  // a stopped scan builds no results
  // One chunk was already in the worker; at most one more may slip through before it notices the
  // stop.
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
  // The worker sits inside the hooks until released, so this has to come before the job is
  // finished.
  hooks.Release();
  engine.FinishJob();
}

TEST_F(ScanJobTest, ReadErrorsAreReportedFromOneInTwenty) {
  // One failure in 20 chunks is 5 percent and is reported; one in 21 is just below and stays
  // silent.
  for (uint64_t chunks : {20u, 21u}) {
    SCOPED_TRACE(chunks);
    MakeDisk(chunks * C);
    disk->errorLbas = {5 * C + 7};
    // The reporter and the prompt both keep their entries from run to run. Draining the one and
    // remembering the count of the other limits the checks below to this run.
    reporter.Drain();
    const size_t asked = prompt.Questions().size();
    auto seen = Run(test::RegionOf("disk", chunks * C));
    // The chunk is scanned for its readable sectors; only the bad one is lost.
    EXPECT_EQ(seen.size(), chunks);
    EXPECT_EQ(engine.CurrentJob()->ChunksFailed(), 0u);
    // DoneSectors counts sectors actually read, so one bad sector lowers it by one and not by a
    // whole chunk.
    EXPECT_EQ(engine.CurrentJob()->WorkerRecord().DoneSectors, chunks * C - 1);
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
    // Any other question is answered with no and not counted.
    if (text.rfind("UsbNeedRetry", 0) != 0) return false;
    ++asked;
    // The device has to be back before the answer is returned, because the job reads again as soon
    // as it gets a yes.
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
  // The device disappears while the worker handles chunk 0. With eight places in the ring the
  // reader can be only about ten chunks ahead by then, so a disk of 30 chunks still has reads left
  // to fail.
  hooks.onChunk = [&](ScanJob&, const ChunkView& v) {
    if (v.lba == 0) disk->SetGone(true);
  };
  auto chunks = Run(test::RegionOf("disk", 30 * C));
  EXPECT_EQ(plug.asked.load(), 1);
  EXPECT_EQ(chunks.size(), 30u);
  EXPECT_EQ(engine.CurrentJob()->ChunksFailed(), 0u);
  // Reads refused while the device was away and repeated later don't count as failed.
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
  // Started by hand because Run would join at once, and a job paused for a missing device does not
  // end until it is resumed.
  ASSERT_TRUE(StartScan(engine, test::RegionOf("disk", 30 * C), kModeDeep));
  ScanJob& job = *engine.CurrentJob();
  while (!job.WaitingForDevice()) std::this_thread::yield();
  EXPECT_EQ(job.JobState(), kJobPaused);
  EXPECT_FALSE(job.TryResumeWaitingJob());  // still gone
  disk->SetGone(false);
  EXPECT_TRUE(job.TryResumeWaitingJob());
  job.Join();
  auto chunks = hooks.Chunks();
  // A chunk caught by the disappearance may be read out of order. Sorting makes the count
  // comparable and puts duplicates side by side, which is what unique needs to find them.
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
    // A clock under the test's control: chunk 0 moves it on by 61 seconds, just over the minute.
    // It is atomic because the worker changes it while the job may be reading it.
    std::atomic<uint64_t> now{1'000'000'000'000};
    engine.nowMs = [&] { return now.load(); };
    hooks.onChunk = [&](ScanJob&, const ChunkView& v) {
      if (v.lba == 0) now += 61'000;
    };
    const size_t asked = prompt.Questions().size();
    Run(test::RegionOf("disk", chunks * C));
    const bool offered = prompt.Questions().size() > asked && prompt.Questions().back().text == "IfSaveScanData";
    // With chunks of 16384 sectors, or 8 MiB, 12 chunks make 96 MiB and 13 make 104 MiB, so only
    // the second run passes 100 MiB.
    EXPECT_EQ(offered, chunks == 13);
    engine.FinishJob();
    hooks.chunks.clear();
  }
}

TEST_F(ScanJobTest, DeletedFilesModeReadsOnlyWhatTheFileSystemSelects) {
  MakeDisk(6 * C);
  // The chunks are read in the order given, not sorted by address. The total is then two chunks,
  // so progress is measured against the selection and not the region.
  hooks.selected = {4 * C, C};
  auto chunks = Run(test::RegionOf("disk", 6 * C), kModeDeleted);
  EXPECT_EQ(chunks, (std::vector<uint64_t>{4 * C, C}));
  EXPECT_EQ(engine.CurrentJob()->WorkerRecord().TotalSectors, 2 * C);
  engine.FinishJob();

  hooks.chunks.clear();
  hooks.selected.clear();  // the file system cannot tell: every chunk
  EXPECT_EQ(Run(test::RegionOf("disk", 6 * C), kModeDeleted).size(), 6u);
}

// Every sector of a chunk as the worker saw it: its own LBA, or zeros where
// it could not be read.
void CheckChunkData(const ChunkView& v, const std::set<uint64_t>& bad, uint64_t deviceSectors, bool& wrong) {
  // The second condition stops at the end of the device, since a short last chunk has no stamps
  // beyond it.
  for (uint64_t i = 0; i < C && v.lba + i < deviceSectors; ++i) {
    uint64_t stamp = 0;
    std::memcpy(&stamp, v.data + i * 512, 8);
    if (stamp != (bad.count(v.lba + i) ? 0 : v.lba + i)) wrong = true;
  }
}

TEST_F(ScanJobTest, BadSectorsLoseOnlyThemselves) {
  struct Case {
    const char* name;
    uint64_t deviceSectors, start, count;
    std::set<uint64_t> bad;
    // In the last case the region is C + 100 to 2 * C + 100. Sector C + 50 lies in a chunk that is
    // read but before the region, so only 2 * C + 7 counts.
    uint64_t badInRegion;
  };
  const Case cases[] = {
      {"one in the middle", 3 * C, 0, 3 * C, {C + 500}, 1},
      {"first and last of a chunk", 3 * C, 0, 3 * C, {C, 2 * C - 1}, 2},
      {"a run across a chunk boundary", 3 * C, 0, 3 * C, {C - 2, C - 1, C, C + 1}, 4},
      {"in the short last chunk", 2 * C + 300, 0, 2 * C + 300, {2 * C + 299}, 1},
      {"outside the region, inside its chunk", 3 * C, C + 100, C, {C + 50, 2 * C + 7}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDisk(c.deviceSectors);
    disk->errorLbas = c.bad;
    bool wrong = false;
    hooks.onChunk = [&](ScanJob&, const ChunkView& v) {
      // A chunk with bad sectors still arrives as readable, with zeros in their place.
      EXPECT_TRUE(v.readOk);
      CheckChunkData(v, c.bad, c.deviceSectors, wrong);
    };
    PartInfo region = test::RegionOf("disk", c.deviceSectors);
    region.startLba = c.start;
    region.sectorCount = c.count;
    Run(region);
    ScanJob& job = *engine.CurrentJob();
    EXPECT_FALSE(wrong);
    EXPECT_EQ(job.ChunksFailed(), 0u);
    const ScanJob::ReadFigures f = job.Figures();
    EXPECT_EQ(f.sectorsUnreadable, c.badInRegion);
    EXPECT_EQ(f.sectorsRead, c.count - c.badInRegion);
    EXPECT_EQ(job.LastRecord().DoneSectors, c.count - c.badInRegion);
    EXPECT_FALSE(f.gaveUp);
    engine.FinishJob();
    hooks.chunks.clear();
  }
}

// A disk that stops answering from one sector on; the device node stays.
class DyingDevice : public test::MemoryDevice {
 public:
  using MemoryDevice::MemoryDevice;
  platform::IoStatus ReadAt(uint64_t offset, uint32_t bytes, uint8_t* dst) override {
    // The base class runs first so that failing requests are recorded too. The callback comes
    // next, and only then is deadFrom checked, so a change made by the callback applies to this
    // same request.
    const platform::IoStatus st = MemoryDevice::ReadAt(offset, bytes, dst);  // counted as a request
    if (onRead) onRead();
    // A request fails as a whole if any of it lies at or beyond the dead sector; one that ends
    // exactly there succeeds.
    if (offset + bytes > deadFrom.load() * 512) return {false, EIO};
    return st;
  }
  // Far beyond any test disk, yet small enough that multiplying it by 512 does not overflow.
  // Atomic because a prompt can change it while a job is running.
  std::atomic<uint64_t> deadFrom{UINT64_MAX / 1024};
  std::function<void()> onRead;
};

// Answers the question about failing reads, and can bring the disk back or stop the job first.
struct FailingReadsPrompt : UserPrompt {
  DyingDevice* disk = nullptr;
  Engine* engine = nullptr;
  bool answer = false, revive = false, stopFirst = false;
  std::atomic<int> asked{0};
  bool AskUser(const std::string& text, const std::string&, const std::string& second) override {
    if (text.rfind("ReadFailRun", 0) != 0) return false;
    EXPECT_EQ(second, "Stop");
    EXPECT_EQ(engine->CurrentJob()->JobState(), kJobPaused);  // the scan waits for the answer
    ++asked;
    if (revive) disk->deadFrom = UINT64_MAX / 1024;
    // Stop is given while the question is still open, so the answer returned afterwards comes too
    // late to matter.
    if (stopFirst) engine->CurrentJob()->Stop();
    return answer;
  }
};

TEST_F(ScanJobTest, ADiskThatStopsAnsweringPausesTheScanAndAsks) {
  constexpr uint64_t kAsk = ScanJob::kFailedChunksBeforeAsking;
  struct Case {
    const char* name;
    // Each disk has two good chunks, then just enough dead ones to bring up the question, then one
    // more. That last chunk shows whether the scan went on after the answer: Stop loses kAsk
    // chunks, and Retry on a dead disk loses kAsk + 1 without asking a second time.
    uint64_t chunks;
    bool answer, revive, stopFirst;
    int asked;
    uint64_t seen;        // chunks the worker scanned
    uint64_t unreadable;  // chunks lost
    bool gaveUp;
    int32_t state;
    int builds;
  };
  // Chunks 0 and 1 read; the disk dies at chunk 2.
  const Case cases[] = {
      {"Stop keeps what was found", 2 + kAsk + 1, false, false, false, 1, 2, kAsk, true, kJobFinished, 1},
      {"Retry on a dead disk reads the run once more, then on to the end", 2 + kAsk + 1, true, false, false, 1, 2,
       kAsk + 1, false, kJobFinished, 1},
      {"Retry after the disk came back reads everything", 2 + kAsk + 1, true, true, false, 1, 2 + kAsk + 1, 0, false,
       kJobFinished, 1},
      {"a Stop given while asking wins over Retry", 2 + kAsk + 1, true, true, true, 1, 2, kAsk, false, kJobStop, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dying = std::make_shared<DyingDevice>(c.chunks * C);
    dying->StampLbas();
    // Set before the scan starts, so chunks 0 and 1 read fully and requests into chunk 2 or later
    // fail.
    dying->deadFrom = 2 * C;
    disk = shelf.Add("disk", dying);
    FailingReadsPrompt answers;
    answers.disk = dying.get();
    answers.engine = &engine;
    answers.answer = c.answer;
    answers.revive = c.revive;
    answers.stopFirst = c.stopFirst;
    engine.SetPrompt(&answers);
    reporter.Drain();
    auto seen = Run(test::RegionOf("disk", c.chunks * C));
    ScanJob& job = *engine.CurrentJob();
    EXPECT_EQ(answers.asked.load(), c.asked);
    EXPECT_EQ(seen.size(), c.seen);
    const ScanJob::ReadFigures f = job.Figures();
    EXPECT_EQ(f.sectorsUnreadable, c.unreadable * C);
    EXPECT_EQ(f.sectorsRead, c.stopFirst ? 2 * C : c.seen * C);
    EXPECT_EQ(f.gaveUp, c.gaveUp);
    EXPECT_EQ(job.JobState(), c.state);
    EXPECT_EQ(hooks.builds, c.builds);
    EXPECT_EQ(job.LastRecord().DoneSectors, f.sectorsRead);
    // Past the first dead chunk the run is told apart in a few requests per
    // chunk, not sector by sector: the good chunks' pieces, the first dead
    // chunk's bounded narrowing, then about log2(pieces per chunk) each.
    if (!c.answer) {
      const size_t pieces = C / 256;
      EXPECT_LT(dying->Requests().size(), 2 * pieces + 2 * kMaxFailedRequests + 16 * (c.chunks - 2)) << c.name;
    }
    engine.FinishJob();
    hooks.chunks.clear();
    hooks.builds = 0;
  }
}

TEST_F(ScanJobTest, AStopIsObeyedWhileAChunkIsNarrowedDown) {
  auto dying = std::make_shared<DyingDevice>(4 * C);
  // With the dead sector at 0 every request fails, so the first chunk is narrowed down straight
  // away.
  dying->deadFrom = 0;
  disk = shelf.Add("disk", dying);
  std::atomic<int> reads{0};
  dying->onRead = [&] {
    // Stop is given from inside the 20th request. One more may already be on its way, which makes
    // the limit 21.
    if (++reads == 20) engine.CurrentJob()->Stop();  // inside the first chunk's narrowing
  };
  auto seen = Run(test::RegionOf("disk", 4 * C));
  EXPECT_EQ(engine.CurrentJob()->JobState(), kJobStop);
  EXPECT_LE(dying->Requests().size(), 21u);  // the narrowing ends at the next request
  EXPECT_TRUE(seen.empty());
}

// Pause only from running, Continue and Retry only from paused, Stop always
// wins until the job has ended.
TEST_F(ScanJobTest, JobStateMovesOnlyAlongItsSteps) {
  enum Action { kPause, kContinue, kRetry, kStop };
  struct Step {
    Action action;
    // What the call must return: true only if it moved the state. Repeating Pause while paused,
    // for example, returns false and leaves the state alone.
    bool changed;
    int32_t state;
  };
  const std::vector<std::vector<Step>> cases = {
      {{kPause, true, kJobPaused}, {kPause, false, kJobPaused}, {kContinue, true, kJobRunning},
       {kContinue, false, kJobRunning}, {kRetry, false, kJobRunning}},
      {{kPause, true, kJobPaused}, {kRetry, true, kJobRunning}},
      {{kStop, true, kJobStop}, {kPause, false, kJobStop}, {kContinue, false, kJobStop}, {kRetry, false, kJobStop},
       {kStop, false, kJobStop}},
      {{kPause, true, kJobPaused}, {kStop, true, kJobStop}, {kContinue, false, kJobStop}, {kRetry, false, kJobStop}},
  };
  MakeDisk(40 * C);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Both are reset before the start: without the hold the scan could finish before the steps are
    // tried, and an old count would let WaitInside return too early.
    hooks.hold = true;
    hooks.inside = 0;
    ASSERT_TRUE(StartScan(engine, test::RegionOf("disk", 40 * C), kModeDeep));
    ScanJob& job = *engine.CurrentJob();
    hooks.WaitInside(1);  // running, held inside the first chunk
    for (const Step& step : cases[i]) {
      const bool changed = step.action == kPause      ? job.Pause()
                           : step.action == kContinue ? job.Continue()
                           : step.action == kRetry    ? job.Retry()
                                                      : job.Stop();
      EXPECT_EQ(changed, step.changed) << "action " << step.action;
      EXPECT_EQ(job.JobState(), step.state) << "action " << step.action;
    }
    // The state after the last step decides the ending: a job left running goes on to build its
    // results, and a stopped one builds none.
    const bool stopped = cases[i].back().state == kJobStop;
    hooks.Release();
    job.Join();
    EXPECT_EQ(job.JobState(), stopped ? kJobStop : kJobFinished);
    EXPECT_EQ(hooks.builds, stopped ? 0 : 1);
    if (stopped) {
      EXPECT_LT(hooks.Chunks().size(), 40u);  // a stopped scan is never run to its end
    }
    // Once ended, nothing moves it.
    EXPECT_FALSE(job.Stop());
    EXPECT_FALSE(job.Pause());
    EXPECT_FALSE(job.Continue());
    engine.FinishJob();
    hooks.chunks.clear();
    hooks.builds = 0;
  }
}

TEST_F(ScanJobTest, AStopWhileTheReconnectQuestionIsOpenSurvivesRetry) {
  MakeDisk(30 * C);
  struct StopThenRetry : UserPrompt {
    test::MemoryDevice* disk = nullptr;
    Engine* engine = nullptr;
    std::atomic<int> asked{0};
    bool AskUser(const std::string& text, const std::string&, const std::string&) override {
      if (text.rfind("UsbNeedRetry", 0) != 0) return false;
      ++asked;
      // The order is the point: the job is stopped, the device returns, and then the answer is
      // yes. Retry must not set the stopped job running again.
      engine->CurrentJob()->Stop();
      disk->SetGone(false);
      return true;
    }
  } answers;
  answers.disk = disk.get();
  answers.engine = &engine;
  engine.SetPrompt(&answers);
  hooks.onChunk = [&](ScanJob&, const ChunkView& v) {
    if (v.lba == 0) disk->SetGone(true);
  };
  auto chunks = Run(test::RegionOf("disk", 30 * C));
  EXPECT_EQ(answers.asked.load(), 1);
  EXPECT_EQ(engine.CurrentJob()->JobState(), kJobStop);
  EXPECT_EQ(hooks.builds, 0);
  EXPECT_LT(chunks.size(), 30u);
}

TEST_F(ScanJobTest, ProgressFiguresNeverWaitForTheDevice) {
  MakeDisk(4 * C);
  // Ten minutes, so that no read timeout can end the hanging read while the figures are being
  // asked for.
  engine.read.largeReadTimeoutMs = 600'000;  // the read below hangs until released
  disk->Block();
  ASSERT_TRUE(StartScan(engine, test::RegionOf("disk", 4 * C), kModeDeep));
  ScanJob& job = *engine.CurrentJob();
  disk->WaitForReads(1);
  // The reader holds the device now; these answer all the same.
  job.ElapsedAndRate(0, 4 * C);
  // If these calls waited for the read in progress, the test would hang here, since the device is
  // released only afterwards.
  EXPECT_EQ(job.Figures().sectorsRead, 0u);
  EXPECT_EQ(job.LastRecord().DoneSectors, 0u);
  disk->Release();
  job.Join();
  EXPECT_EQ(job.Figures().sectorsRead, 4 * C);
}

TEST(ScanModes, CorrectionsAndResultExtras) {
  PartInfo image = test::RegionOf("x", 10);
  image.sourceKind = kSourceImageFile;
  // An image file can't be scanned for deleted files only and falls back to a deep scan, while the
  // video mode is kept.
  EXPECT_EQ(CorrectScanMode(image, kModeDeleted), kModeDeep);
  EXPECT_EQ(CorrectScanMode(image, kModeVideo), kModeVideo);
  PartInfo vol = test::RegionOf("x", 10);
  vol.sourceKind = kSourceVolume;
  vol.fsType = kFsNtfs;
  EXPECT_EQ(CorrectScanMode(vol, kModeDeleted), kModeDeep);  // no cluster size in its boot sector
  // Byte 13 of an NTFS boot sector gives the sectors per cluster, here 8. With a cluster size
  // known, the mode is no longer corrected.
  vol.bootSector[13] = 8;
  EXPECT_EQ(CorrectScanMode(vol, kModeDeleted), kModeDeleted);
  vol.fsType = kFsExfat;
  EXPECT_EQ(CorrectScanMode(vol, kModeRecycleEmptied), kModeDeep);
  // exFAT keeps its cluster size elsewhere: byte 109 is a power of two, so 3 means 8 sectors. Byte
  // 13 is still set from before and must not be taken for it.
  vol.bootSector[109] = 3;
  EXPECT_EQ(CorrectScanMode(vol, kModeRecycleEmptied), kModeRecycleEmptied);

  // In sectors of 512 bytes, 1 << 21 is 1 GiB.
  const uint64_t G = 1ull << 21;
  // Without a first figure the extras are allowed even at 3000 GiB. With one, 520 GiB needs more
  // than 500, 1000 is too little for 1200 GiB, and at 2300 GiB even 64000 doesn't help. The video
  // mode is refused at 1 GiB.
  EXPECT_TRUE(ComputeResultExtrasAllowed(std::nullopt, 3000 * G, kModeDeep));
  EXPECT_FALSE(ComputeResultExtrasAllowed(500u, 520 * G, kModeDeep));
  EXPECT_TRUE(ComputeResultExtrasAllowed(501u, 520 * G, kModeDeep));
  EXPECT_FALSE(ComputeResultExtrasAllowed(1000u, 1200 * G, kModeDeep));
  EXPECT_FALSE(ComputeResultExtrasAllowed(64000u, 2300 * G, kModeDeep));
  EXPECT_FALSE(ComputeResultExtrasAllowed(64000u, G, kModeVideo));
}

}  // namespace
}  // namespace kestrun
