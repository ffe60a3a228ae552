/*
 * Runs real scans over fixture images and checks that a scan saved to disk can be loaded, resumed,
 * listed, moved and deleted, and that failed writes and damaged files do no harm to what was there
 * before. Most tests go through the fixture's Scan, which wires the engine's save and load hooks
 * to one ScanSaves in a temporary folder and leaves its outcome in savedPath, loaded and tree. The
 * usual pattern is to scan once, copy tree, scan again from the save, and compare both the trees
 * and the number of chunks read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/StrFormat.h"
#include "content/FileTypes.h"
#include "engine/Engine.h"
#include "engine/ScanJob.h"
#include "engine/pipeline/ScanPipeline.h"
#include "io/RegionForPath.h"
#include "platform/SafeFile.h"
#include "results/NodeTable.h"
#include "scansave/ScanSave.h"
#include "support/Fixtures.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;

// The process id keeps test runs that overlap in separate folders, and removing the folder first
// clears what an earlier run with the same id left.
fs::path TempFolder(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("kestrun-scansave-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// std::tm counts years from 1900 and months from 0, so At(2024, 3, 5, ...) stores 124 and 2.
std::tm At(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return t;
}

// A pipeline that stops the scan once it processed a number of chunks.
class StoppingPipeline : public ScanPipeline {
 public:
  // The default is never reached, so a scan runs to its end unless a test sets a lower number.
  uint64_t stopAfter = UINT64_MAX;
  void ProcessSectors(ScanJob& job, const ChunkView& chunk) override {
    // The chunk is processed before it is counted, so the one that triggers the stop is complete:
    // with stopAfter 5, five chunks have their results when Stop is called.
    ScanPipeline::ProcessSectors(job, chunk);
    if (++processed_ >= stopAfter) job.Stop();
  }
  void BeginScan(ScanJob& job) override {
    processed_ = 0;
    ScanPipeline::BeginScan(job);
  }

 private:
  uint64_t processed_ = 0;
};

// Every partition's nodes, as the browser would show them: what a saved
// scan must bring back unchanged.
std::vector<std::string> Tree(const std::vector<PartInfo>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    out.push_back(StrFormat("partition %s %s at %llu, %u files", p.fsName.c_str(), p.title.c_str(),
                            static_cast<unsigned long long>(p.startLba), p.fileCount));
    // Ids may have gaps, for which GetNode returns null; those are left out, and the printed id
    // still shows where each node sits.
    for (uint32_t id = 1; id < p.nodeCount; ++id)
      if (const FileNode* n = GetNode(p, id)) {
        // The blob goes in as hex, so a node whose extents changed in a save makes the trees
        // differ even when its name and size agree.
        std::string blob;
        for (uint8_t b : n->blob) blob += StrFormat("%02x", b);
        out.push_back(StrFormat("  %u<%u %s %llu flags %x at %llu [%s]", id, n->parentId, n->name.c_str(),
                                static_cast<unsigned long long>(n->size), n->flags,
                                static_cast<unsigned long long>(n->firstLba), blob.c_str()));
      }
  }
  return out;
}

class ScanSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalogue.BuildCatalogue([](const std::string& k) { return k; }, false);
    folder = TempFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    saves = std::make_unique<ScanSaves>(folder.string());
    int second = 0;
    // Each call moves the clock on by one second, from 07:08:09 to 07:08:10 and so on. Save file
    // names are built from the time to the second, so two saves in one test would otherwise share
    // a name.
    saves->now = [second]() mutable { return At(2024, 3, 5, 7, 8, 9 + second++); };
  }
  void TearDown() override {
    // Lifts the write limit before the next test, whatever state this one ended in.
    platform::testing::FailSafeWritesAfter(UINT64_MAX);
    fs::remove_all(folder);
  }
  // A deep scan of a fixture with a fresh engine; saved at its end when
  // asked, continuing `from` when given. Returns the chunk reads.
  uint64_t Scan(const std::string& image, bool save, const std::string& from, uint64_t stopAfter = UINT64_MAX) {
    // Engine and pipeline are new on each call, so a later scan can know about an earlier one only
    // through the save file.
    Engine engine;
    StoppingPipeline pipeline;
    pipeline.catalogue = &catalogue;
    pipeline.stopAfter = stopAfter;
    engine.hooks = &pipeline;
    // 1 saves when the scan ends, 2 does not.
    engine.saveAtEndRule = save ? 1 : 2;
    engine.saveScan = [&](ScanJob& job) {
      std::string error;
      const bool ok = saves->SaveScan(job, &savedPath, &error);
      EXPECT_TRUE(ok) << error;
      return ok;
    };
    engine.loadScan = [&](ScanJob& job, const std::string& path) {
      std::string error;
      loaded = saves->LoadScanFile(job, path, &error);
      return loaded;
    };
    RegionResult r = RegionForPath(test::FixtureImage(image));
    EXPECT_EQ(r.error, RegionError::kNone);
    r.region.scanSavePath = from;
    EXPECT_TRUE(StartScan(engine, r.region, kModeDeep));
    ScanJob& job = *engine.CurrentJob();
    job.Join();
    // The count is taken after Join, when the worker has ended, and before FinishJob, while the
    // job is still the engine's current one.
    const uint64_t reads = job.Figures().chunks.total;
    engine.FinishJob();
    tree = Tree(pipeline.Partitions());
    return reads;
  }

  FileTypeCatalogue catalogue;
  fs::path folder;
  std::unique_ptr<ScanSaves> saves;
  std::string savedPath;
  // Set only when the engine calls loadScan; a scan that does not call it leaves the value of the
  // one before.
  bool loaded = false;
  // Overwritten by each Scan, so a test that compares two scans must copy it in between.
  std::vector<std::string> tree;
};

TEST_F(ScanSaveTest, ALoadedSaveGivesTheSameResultsWithoutReading) {
  // FAT32, NTFS, exFAT and files known by their signatures alone.
  for (const char* image : {"fat32_basic", "ntfs_basic", "exfat_basic", "carve_ends", "demo_card"}) {
    SCOPED_TRACE(image);
    Scan(image, true, "");
    const auto whole = tree;
    ASSERT_FALSE(whole.empty());
    ASSERT_TRUE(fs::exists(savedPath));
    // Zero chunks read shows that the results came from the save and not from a second pass over
    // the image.
    EXPECT_EQ(Scan(image, false, savedPath), 0u);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(tree, whole);
  }
}

TEST_F(ScanSaveTest, AHalfFinishedScanResumesWithTheChunksNotProcessed) {
  // 13 chunks; stopped after 5 were processed.
  const uint64_t all = Scan("ntfs_noboot", false, "");
  const auto whole = tree;
  ASSERT_EQ(all, 13u);
  Scan("ntfs_noboot", true, "", 5);
  const auto records = saves->ReadIndex();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].scannedShare, "38%");  // 5 of 13
  const uint64_t again = Scan("ntfs_noboot", false, savedPath);
  EXPECT_TRUE(loaded);
  // The 13 - 5 = 8 chunks left are read and no others; a higher count would mean that finished
  // chunks were read again.
  EXPECT_EQ(again, 8u);
  EXPECT_EQ(tree, whole);
}

TEST_F(ScanSaveTest, ASaveWhileTheScanIsPausedIsTakenBetweenChunks) {
  const uint64_t all = Scan("ntfs_noboot", false, "");
  const auto whole = tree;
  // Paused from the worker after its fourth chunk; saved from this thread.
  class PausingPipeline : public ScanPipeline {
   public:
    void ProcessSectors(ScanJob& job, const ChunkView& chunk) override {
      ScanPipeline::ProcessSectors(job, chunk);
      // Tests for exactly 4, so the scan is not paused again after Continue when the count goes on
      // to 5 and beyond.
      if (++n == 4) job.Pause();
    }
    int n = 0;
  } pipeline;
  pipeline.catalogue = &catalogue;
  Engine engine;
  engine.hooks = &pipeline;
  // No save at the end, so the file loaded below can only be the one SaveNow wrote.
  engine.saveAtEndRule = 2;
  engine.saveScan = [&](ScanJob& job) { return saves->SaveScan(job, &savedPath, nullptr); };
  RegionResult r = RegionForPath(test::FixtureImage("ntfs_noboot"));
  ASSERT_TRUE(StartScan(engine, r.region, kModeDeep));
  ScanJob& job = *engine.CurrentJob();
  while (job.JobState() != kJobPaused && !job.WorkerDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait above also ends when the worker is done, so a scan that never pauses fails here
  // instead of hanging the test.
  ASSERT_EQ(job.JobState(), kJobPaused);
  EXPECT_TRUE(job.SaveNow());
  EXPECT_TRUE(job.Continue());
  job.Join();
  EXPECT_FALSE(job.SaveNow());  // the worker has ended: no more saves between chunks
  engine.FinishJob();
  // Saving in the middle must not disturb the running scan: after Continue it ends with the same
  // tree as one that was never paused.
  EXPECT_EQ(Tree(pipeline.Partitions()), whole);
  // The save continues from where the worker stood when it saved.
  const uint64_t reads = Scan("ntfs_noboot", false, savedPath);
  EXPECT_TRUE(loaded);
  // At least the four chunks processed before the pause are spared. It is an upper bound, so a
  // save that covers more chunks passes too.
  EXPECT_LE(reads, all - 4);
  EXPECT_EQ(tree, whole);
}

TEST_F(ScanSaveTest, AFailedSaveLeavesTheIndexAsItWas) {
  Scan("fat32_basic", true, "");
  const std::string first = savedPath;
  ASSERT_EQ(saves->ReadIndex().size(), 1u);
  // The index as bytes, for comparing exactly; a count of records would miss a changed field.
  std::string index;
  ASSERT_TRUE(platform::ReadWholeFile(saves->IndexPath(), index, 1 << 20));
  // The disk fills up half-way through the next data file, then through the index.
  for (uint64_t budget : {600u, 1500u + 0u}) {
    SCOPED_TRACE(budget);
    Engine engine;
    ScanPipeline pipeline;
    pipeline.catalogue = &catalogue;
    engine.hooks = &pipeline;
    engine.saveAtEndRule = 1;
    bool saved = true;
    std::string error;
    engine.saveScan = [&](ScanJob& job) {
      // The limit covers the save alone and is lifted right after it, so the checks and the second
      // round start without one.
      platform::testing::FailSafeWritesAfter(budget);
      saved = saves->SaveScan(job, nullptr, &error);
      platform::testing::FailSafeWritesAfter(UINT64_MAX);
      return saved;
    };
    RegionResult r = RegionForPath(test::FixtureImage("fat32_basic"));
    ASSERT_TRUE(StartScan(engine, r.region, kModeDeep));
    engine.CurrentJob()->Join();
    // 2 is the result of an end save that was tried and failed; the scan itself still finishes.
    EXPECT_EQ(engine.CurrentJob()->EndSaveResult(), 2);
    engine.FinishJob();
    EXPECT_FALSE(saved);
    EXPECT_FALSE(error.empty());
    std::string now;
    ASSERT_TRUE(platform::ReadWholeFile(saves->IndexPath(), now, 1 << 20));
    EXPECT_EQ(now, index);
    // Nothing is left behind but the first save and the index.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory order is not defined, so the names are sorted; "Save_" comes before "ScanSave.idx"
    // because 'a' is less than 'c'.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{fs::path(first).filename().string(), "ScanSave.idx"}));
  }
}

TEST_F(ScanSaveTest, DamagedSavesAreRefused) {
  Scan("ntfs_basic", true, "");
  std::string bytes;
  ASSERT_TRUE(platform::ReadWholeFile(savedPath, bytes, 1 << 26));
  ScanSaveData data;
  std::string error;
  ASSERT_TRUE(ParseScanSaveData(ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), data, &error))
      << error;
  // With no sector records the damage to the record count below would not be tried on a file that
  // has any.
  ASSERT_FALSE(data.sectors.empty());
  const size_t mapAt = 8 + data.deviceName.size() * 0;  // the device name of an image is empty
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  // The offsets follow the file's layout: 4 bytes of magic, the device name's length at 4, the
  // chunk map's length at 8, the map itself, 24 more bytes, then the 4-byte record count. The cut
  // after the head thus leaves two bytes of that count, and 0xFF in all four bytes of a length
  // asks for far more than the file holds.
  const std::vector<Case> cases = {
      {"wrong magic", [](std::string& b) { b[0] = 'X'; }},
      {"cut after the head", [&](std::string& b) { b.resize(mapAt + 4 + data.position.chunkMap.size() + 24 + 2); }},
      {"cut in the middle", [](std::string& b) { b.resize(b.size() / 2); }},
      {"cut by one byte", [](std::string& b) { b.pop_back(); }},
      {"a byte too many", [](std::string& b) { b.push_back(0); }},
      {"chunk map longer than the file", [&](std::string& b) { std::memset(&b[mapAt], 0xFF, 4); }},
      {"record count past the end",
       [&](std::string& b) { std::memset(&b[mapAt + 4 + data.position.chunkMap.size() + 24], 0xFF, 4); }},
      {"device name too long", [](std::string& b) { std::memset(&b[4], 0x7F, 4); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the intact bytes, so the damage does not add up and a refusal belongs
    // to one cause.
    std::string damaged = bytes;
    c.damage(damaged);
    ScanSaveData out;
    EXPECT_FALSE(ParseScanSaveData(ByteView(reinterpret_cast<const uint8_t*>(damaged.data()), damaged.size()), out, &error));
    // Through a scan: the load fails and the scan reads everything afresh.
    std::ofstream(savedPath, std::ios::binary | std::ios::trunc).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    const auto reads = Scan("ntfs_basic", false, savedPath);
    EXPECT_FALSE(loaded);
    // A refused save does not end the scan: it falls back to reading the image.
    EXPECT_GT(reads, 0u);
  }
  // A save of another medium (another chunk count) does not load either.
  std::ofstream(savedPath, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Scan("demo_card", false, savedPath);
  EXPECT_FALSE(loaded);
}

TEST_F(ScanSaveTest, IndexRecordsNamesAndChoice) {
  EXPECT_EQ(ScanSaveFileName(At(2024, 3, 5, 7, 8, 9)), "Save_20240305_070809.dat");
  EXPECT_EQ(ScanSaveTimeText(At(2024, 3, 5, 7, 8, 9)), "2024-03-05 07:08:09");
  EXPECT_EQ(SuccessRateText(0, 0), "100%");
  // 197 of 200 is 98.5 percent, which is cut and not rounded up. The cases around it show that a
  // total of 0, and more failures than the total, both give 100%.
  EXPECT_EQ(SuccessRateText(200, 3), "98%");
  EXPECT_EQ(SuccessRateText(2, 3), "100%");

  ScanSaveRecord r;
  r.mode = kModeVideo;
  r.scanFirst = 16384;
  r.scanLength = 32768;
  r.deviceSectors = 1 << 20;
  r.readSuccess = "97%";
  r.scannedShare = "40%";
  r.savedAt = "2024-03-05 07:08:09";
  // The title ends in two UTF-8 characters of three bytes each, so the round trip covers text
  // beyond ASCII.
  r.title = "Card (sdb) \xE7\x85\xA7\xE7\x89\x87";
  r.diskName = "Generic Card Reader";
  r.devicePath = "/dev/sdb";
  r.sourceKind = kSourceDevice;
  r.dataPath = (folder / "Save_20240305_070809.dat").string();
  r.videoKind = kVideoMov;
  const auto bytes = EncodeScanSaveRecord(r);
  // Records have a fixed size, which is what lets the index be checked by its length alone.
  ASSERT_EQ(bytes.size(), kScanSaveRecordBytes);
  ScanSaveRecord back;
  ASSERT_TRUE(DecodeScanSaveRecord(ByteView(bytes.data(), bytes.size()), back));
  EXPECT_EQ(back.title, r.title);
  EXPECT_EQ(back.dataPath, r.dataPath);
  EXPECT_EQ(back.videoKind, r.videoKind);
  EXPECT_EQ(back.scanLength, r.scanLength);

  // Index lengths: the magic alone lists nothing, three records list three,
  // a length between records is not an index.
  std::string index("QMIDX01", 8);
  EXPECT_TRUE(ParseScanSaveIndex(ByteView(reinterpret_cast<const uint8_t*>(index.data()), index.size())).empty());
  for (int i = 0; i < 3; ++i) index.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(ParseScanSaveIndex(ByteView(reinterpret_cast<const uint8_t*>(index.data()), index.size())).size(), 3u);
  // One byte too many makes the length 8 + 3 records + 1, and the whole index is refused,
  // including the three good records.
  index.push_back(0);
  EXPECT_TRUE(ParseScanSaveIndex(ByteView(reinterpret_cast<const uint8_t*>(index.data()), index.size())).empty());

  // Two saves of the same region: the newer one is offered; another mode is not.
  Scan("fat32_basic", true, "");
  const std::string older = savedPath;
  Scan("fat32_basic", true, "");
  const std::string newer = savedPath;
  // The fixture's clock gave the second save a later second, so it has its own file and did not
  // replace the first.
  EXPECT_NE(older, newer);
  RegionResult region = RegionForPath(test::FixtureImage("fat32_basic"));
  auto found = saves->FindSaveForRegion(region.region, kModeDeep, 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dataPath, newer);
  EXPECT_EQ(found->scopePath, region.region.scopePath);
  EXPECT_FALSE(saves->FindSaveForRegion(region.region, kModeDeleted, 0));
  // A data file deleted outside the program: its save is no longer listed.
  fs::remove(newer);
  EXPECT_EQ(saves->ReadIndex().size(), 1u);
  // With the newer data file gone the search falls back to the older save, not to nothing.
  EXPECT_EQ(saves->FindSaveForRegion(region.region, kModeDeep, 0)->dataPath, older);

  // Deleting refuses a path that is not a save's, then deletes the real one.
  ScanSaveRecord notASave = *found;
  notASave.dataPath = (folder / "ScanSave.idx").string();
  EXPECT_FALSE(saves->DeleteScanSave(notASave));
  EXPECT_TRUE(fs::exists(folder / "ScanSave.idx"));
  // Nor a save's name outside the saves' folder.
  const fs::path elsewhere = folder.parent_path() / ("Save_elsewhere_" + std::to_string(::getpid()) + ".dat");
  std::ofstream(elsewhere) << "TRD4";
  notASave.dataPath = elsewhere.string();
  EXPECT_FALSE(saves->DeleteScanSave(notASave));
  EXPECT_TRUE(fs::exists(elsewhere));
  fs::remove(elsewhere);
  // Only the older save is still listed, so record 0 is that one; deleting takes away both its
  // data file and its index entry.
  EXPECT_TRUE(saves->DeleteScanSave(saves->ReadIndex()[0]));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(saves->ReadIndex().empty());
}

TEST_F(ScanSaveTest, AMovedSaveBelongsToItsNewDeviceAndStillLoads) {
  Scan("fat32_basic", true, "");
  const auto whole = tree;
  auto records = saves->ReadIndex();
  ASSERT_EQ(records.size(), 1u);
  RegionResult region = RegionForPath(test::FixtureImage("fat32_basic"));
  // Same region, other title and disk name: this stands for the device the save is moved to.
  PartInfo renamed = region.region;
  renamed.title = "Renamed card";
  renamed.diskName = "New Reader";
  ScanSaveRecord moved;
  ASSERT_TRUE(saves->MoveScanSave(records[0], renamed, &moved));
  EXPECT_EQ(moved.title, "Renamed card");
  EXPECT_TRUE(saves->FindSaveForRegion(renamed, kModeDeep, 0));
  // Loads from the path in the moved record, as savedPath was set before the move.
  EXPECT_EQ(Scan("fat32_basic", false, moved.dataPath), 0u);
  EXPECT_EQ(tree, whole);
  // A data file of another format version is not moved.
  std::string bytes;
  ASSERT_TRUE(platform::ReadWholeFile(moved.dataPath, bytes, 1 << 26));
  // The fourth byte of the magic is the format version; the rest of the file stays valid, so the
  // version alone decides.
  bytes[3] = '5';
  std::ofstream(moved.dataPath, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_FALSE(saves->MoveScanSave(moved, region.region));
  // ... but still loads.
  EXPECT_EQ(Scan("fat32_basic", false, moved.dataPath), 0u);
  EXPECT_TRUE(loaded);
}

}  // namespace
}  // namespace kestrun
