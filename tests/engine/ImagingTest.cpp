#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/UserPrompt.h"
#include "engine/Engine.h"
#include "engine/ScanJob.h"
#include "engine/imaging/ImageParams.h"
#include "engine/imaging/RescueMap.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t C = kChunkSectors;

// Binary mode keeps CR and NUL bytes as they are. A file that can't be opened gives an empty
// string, so a missing file shows up as a failed comparison.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- The rescue map on its own ----

TEST(RescueMapTest, SetSplitsAndMergesAndCountsBytes) {
  // In sectors: the first two calls join into 0 to 15, and the bad sector at 12 splits that into
  // 12 finished, 1 bad and 2 finished. The last call asks for 90 to 140 and is cut to 90 to 100.
  // Sectors 15 to 90 were never set and stay non-tried.
  RescueMap m(100 * 512);
  m.Set(10 * 512, 5 * 512, kMapFinished);
  m.Set(0, 10 * 512, kMapFinished);  // merges with the block after it
  m.Set(12 * 512, 512, kMapBadSector);
  m.Set(90 * 512, 50 * 512, kMapNonTrimmed);  // clamped at the end
  EXPECT_EQ(m.Blocks(), (std::vector<MapBlock>{{0, 12 * 512, '+'},
                                               {12 * 512, 512, '-'},
                                               {13 * 512, 2 * 512, '+'},
                                               {15 * 512, 75 * 512, '?'},
                                               {90 * 512, 10 * 512, '*'}}));
  EXPECT_EQ(m.Bytes(kMapFinished), 14u * 512);
  EXPECT_EQ(m.Bytes(kMapNonTried), 75u * 512);
  EXPECT_EQ(m.Bytes(kMapNonTrimmed), 10u * 512);
  EXPECT_EQ(m.Bytes(kMapBadSector) + m.Bytes(kMapFinished) + m.Bytes(kMapNonTried) + m.Bytes(kMapNonTrimmed), 100u * 512);
  MapBlock b;
  // The search returns the part of a block from the given position on: the untried block covers
  // sectors 15 to 90, so asking from 20 gives 70 sectors starting at 20.
  ASSERT_TRUE(m.NextWith("?*", 20 * 512, b));
  EXPECT_EQ(b, (MapBlock{20 * 512, 70 * 512, '?'}));
  ASSERT_TRUE(m.NextWith("*", 0, b));
  EXPECT_EQ(b.pos, 90u * 512);
  EXPECT_FALSE(m.NextWith("/", 0, b));
}

TEST(RescueMapTest, FormatReadsBackAndForeignMapsAreRead) {
  RescueMap m(64 * 512);
  m.Set(0, 8 * 512, kMapFinished);
  m.Set(8 * 512, 512, kMapBadSector);
  m.Set(9 * 512, 3 * 512, kMapNonScraped);
  m.currentPos = 9 * 512;
  m.currentStatus = '/';
  RescueMap back;
  std::string error;
  ASSERT_TRUE(RescueMap::Parse(m.Format("test"), 64 * 512, back, error)) << error;
  EXPECT_EQ(back.Blocks(), m.Blocks());
  EXPECT_EQ(back.currentPos, 9u * 512);
  EXPECT_EQ(back.currentStatus, '/');
  // An older status line without the pass, decimal numbers, CRLF, a map
  // that ends before the image: the rest is not tried.
  const std::string foreign = "# comment\r\n0 ?\r\n  0  1024  +\r\n1024 0x200 -\r\n";
  // The two blocks cover 1024 + 512 = 1536 bytes, so 6656 of the 8192 remain untried. The map
  // still holds the blocks of the first parse, which this one has to replace.
  ASSERT_TRUE(RescueMap::Parse(foreign, 8192, back, error)) << error;
  EXPECT_EQ(back.Blocks(), (std::vector<MapBlock>{{0, 1024, '+'}, {1024, 512, '-'}, {1536, 8192 - 1536, '?'}}));
}

TEST(RescueMapTest, HostileMapsAreRefusedWithTheirLine) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "no status line"},
      {"# only comments\n", "no status line"},
      {"0x0 ? 1\n0x0 0x400 +\n0x200 0x400 +\n", "overlaps"},
      {"0x0 ? 1\n0x0 0x400 +\n0x600 0x200 +\n", "gap"},
      {"0x0 ? 1\n0x200 0x200 +\n", "gap"},
      {"0x0 ? 1\n0x0 0x2000 +\n", "past the end"},
      {"0x0 ? 1\n0x0 0xFFFFFFFFFFFFFE00 +\n", "past the end"},
      {"0x0 ? 1\n0x0 0x1FFFFFFFFFFFFFFFFF +\n", "not a number"},
      {"0x0 ? 1\n0x0 0x100 +\n", "512-byte"},
      {"0x0 ? 1\n0x0 0x200 x\n", "status"},
      {"0x0 ? 1\n0x0 0x200\n", "expected a block"},
      {"0x0 ? 1\n0x0 0x200 + extra\n", "expected a block"},
      {"0x0 ? 1\n0x0 0 +\n", "size 0"},
      {"0x0 ? 1\n-5 0x200 +\n", "not a number"},
      {"zz ? 1\n", "not a number"},
      {"0x0 Q 1\n", "current status"},
      {"0x0 ? 0\n", "pass"},
      {"0x0 ? 1 2 3\n", "status line"},
  };
  // Every text is parsed for an image of 4096 bytes, so a block of 0x2000 already runs past the
  // end. The message has to name the reason too, or a map refused for some other fault would pass
  // unnoticed.
  for (const auto& c : cases) {
    RescueMap m;
    std::string error;
    EXPECT_FALSE(RescueMap::Parse(c.text, 4096, m, error)) << c.text;
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
  }
  RescueMap m;
  std::string error;
  // An overlong data line is refused; a comment (our own names the source's path) may be of any length.
  EXPECT_FALSE(RescueMap::Parse(std::string("0 ?\n") + std::string(5000, ' ') + "0 0x1000 +\n", 4096, m, error));
  EXPECT_TRUE(RescueMap::Parse("# " + std::string(5000, 'x') + "\n0 ?\n0 0x1000 +\n", 4096, m, error)) << error;
  // The length of 13 is passed explicitly because a string built from the bare literal would end
  // at the NUL, and the parser would never see that byte.
  EXPECT_FALSE(RescueMap::Parse(std::string("0 ?\n0 512 +\0\n", 13), 4096, m, error));
}

// Caps are in 512-byte sectors: 0x100000 is 512 MiB, 0x200000 is 1 GiB and 0x2000000 is 16 GiB.
// Choices 0 and 6 give 0, which means no cap.
TEST(ImageSizeTest, ChoicesCapTheRegion) {
  EXPECT_EQ(ImageSizeCap(0), 0u);
  EXPECT_EQ(ImageSizeCap(1), 0x100000u);
  EXPECT_EQ(ImageSizeCap(2), 0x200000u);
  EXPECT_EQ(ImageSizeCap(3), 0x800000u);
  EXPECT_EQ(ImageSizeCap(4), 0x1000000u);
  EXPECT_EQ(ImageSizeCap(5), 0x2000000u);
  EXPECT_EQ(ImageSizeCap(6), 0u);
  // With no bytes at all the rate is 100, so the division by a zero total has to be avoided.
  EXPECT_EQ(ImagingFigures({0, 0, 0}).SuccessRate(), 100u);
  EXPECT_EQ(ImagingFigures({999999, 1, 1000000}).SuccessRate(), 99u);  // never 100 while a byte failed
}

// ---- Imaging a device ----

class ImagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.SetPrompt(&prompt);
    // The reasons of a refusal go into the text.
    engine.SetLanguage([](const std::string& k) { return k == "ImageMapRefused" ? k + " (%s)" : k; });
    shelf.Install(engine.read);
    // The process id and test name keep tests running at the same time out of each other's folder.
    // Anything left there by an interrupted run is removed before the folder is made.
    dir = fs::temp_directory_path() / ("kestrun-imaging-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    image = (dir / "Disk.img").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  void MakeDisk(uint64_t sectors) {
    disk = shelf.Add("disk", std::make_shared<test::MemoryDevice>(sectors));
    // The stamp puts each sector's LBA in its first eight bytes. In the filler below, i * 7
    // repeats from sector to sector, since 512 * 7 is a multiple of 256; adding i / 512 is what
    // makes neighbouring sectors differ.
    disk->StampLbas();
    // Different bytes beyond the stamp, so a sector out of place shows.
    for (uint64_t i = 0; i < disk->bytes().size(); ++i)
      if (i % 512 >= 8) disk->bytes()[i] = static_cast<uint8_t>(i * 7 + i / 512);
  }
  // An empty folder means the test's own one. SetImageParams may shorten the region, so the same
  // variable has to go on to StartScan; when the parameters are refused no job is started.
  bool Start(bool resume, int choice = 0, const std::string& folder = "") {
    PartInfo region = test::RegionOf("disk", disk->bytes().size() / 512);
    if (!SetImageParams(engine, region, folder.empty() ? dir.string() : folder, choice, true, resume)) return false;
    engine.imaging.showFinalMessage = true;
    engine.imaging.programName = "Kestrun";
    capped = region;
    return StartScan(engine, region, kModeImaging);
  }
  // Joins the job but does not finish it, so the outcome and job state can still be examined. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void Run(bool resume) {
    ASSERT_TRUE(Start(resume));
    engine.CurrentJob()->Join();
  }
  // Adds up the sizes of the requests rather than counting them, so the result doesn't depend on
  // how reads are split.
  uint64_t SectorsRequested() {
    uint64_t n = 0;
    for (uint32_t s : disk->Requests()) n += s;
    return n;
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value; after a failed
  // parse the caller's own comparisons run on whatever the map holds.
  RescueMap Map(uint64_t size) {
    RescueMap m;
    std::string error;
    EXPECT_TRUE(RescueMap::Parse(ReadText(MapPathOf(image)), size, m, error)) << error;
    return m;
  }
  // The image holds the device's bytes, zeros at the given sectors.
  void ExpectImage(const std::set<uint64_t>& zeroed) {
    const std::vector<uint8_t> img = test::ReadFileBytes(image);
    const std::vector<uint8_t>& src = disk->bytes();
    // Must be fatal: the loop below walks both buffers by the device's size and would run off the
    // end of a shorter image.
    ASSERT_EQ(img.size(), src.size());
    for (uint64_t s = 0; s < src.size() / 512; ++s) {
      const bool zero = zeroed.count(s) != 0;
      const bool same = std::equal(img.begin() + s * 512, img.begin() + (s + 1) * 512, src.begin() + s * 512);
      const bool zeros = std::all_of(img.begin() + s * 512, img.begin() + (s + 1) * 512, [](uint8_t b) { return b == 0; });
      ASSERT_TRUE(zero ? zeros : same) << "sector " << s;
    }
  }

  // Declaration order matters: the accountant takes the reporter's address and the engine is built
  // from both, so they have to be constructed before it and destroyed after it.
  EventReporter reporter;
  MemoryAccountant accountant{&reporter};
  Engine engine{accountant, reporter};
  ScriptedPrompt prompt;
  test::DiskShelf shelf;
  std::shared_ptr<test::MemoryDevice> disk;
  fs::path dir;
  std::string image;
  PartInfo capped;
};

TEST_F(ImagingTest, BadSectorsAreZerosInTheImageAndBadInTheMap) {
  MakeDisk(3 * C + 100);  // the last chunk is short
  // Covers a run of three neighbours, single sectors within two other chunks, and the very last
  // sector of the device.
  const std::set<uint64_t> bad = {5, 6, 7, C + 1000, 2 * C + 4095, 3 * C + 99};
  disk->errorLbas = bad;
  Run(false);
  const ImagingOutcome& o = engine.imagingOutcome;
  EXPECT_TRUE(o.ran);
  EXPECT_FALSE(o.stopped);
  EXPECT_FALSE(o.Complete());
  EXPECT_EQ(o.bytesBad, bad.size() * 512);
  EXPECT_EQ(o.bytesFinished, (3 * C + 100 - bad.size()) * 512);
  ExpectImage(bad);
  // Exactly the bad sectors are '-', everything else '+'.
  const RescueMap m = Map(disk->bytes().size());
  for (const MapBlock& b : m.Blocks()) {
    ASSERT_TRUE(b.status == kMapFinished || b.status == kMapBadSector) << b.status;
    for (uint64_t s = b.pos / 512; s < (b.pos + b.size) / 512; ++s)
      EXPECT_EQ(b.status == kMapBadSector, bad.count(s) != 0) << s;
  }
  EXPECT_EQ(m.currentStatus, '/');  // the last phase that ran
  // The statistics are beside the image, not inside it.
  EXPECT_NE(ReadText(LogPathOf(image)).find("Success Rate: 99%"), std::string::npos);
  // The final message: stopped or finished, the summary, where the image is.
  const auto asked = prompt.Questions();
  ASSERT_FALSE(asked.empty());
  // The fixture's language returns the keys themselves, so the message is made of key names.
  // Comparing rfind at position 0 with 0 tests for a prefix.
  EXPECT_EQ(asked.back().text.rfind("ImageDone\nImageSummary\nImageUseHint " + image, 0), 0u) << asked.back().text;
  EXPECT_EQ(engine.CurrentJob()->JobState(), kJobFinished);
  engine.FinishJob();
  EXPECT_EQ(engine.RunningThreads(), 0);
}

TEST_F(ImagingTest, ResumeReadsOnlyWhatTheMapSaysIsMissing) {
  MakeDisk(2 * C);
  const std::set<uint64_t> bad = {100, 101, C + 7};
  disk->errorLbas = bad;
  Run(false);
  engine.FinishJob();
  // The device reads better now (a cooler disk, a cleaned contact).
  disk->errorLbas.clear();
  disk->ClearRequests();
  Run(true);
  // Exactly three sectors: a resumed run must not read a good neighbour again or fetch the whole
  // chunk around a bad sector.
  EXPECT_EQ(SectorsRequested(), bad.size());
  EXPECT_TRUE(engine.imagingOutcome.Complete());
  ExpectImage({});
  EXPECT_EQ(Map(2 * C * 512).Blocks(), (std::vector<MapBlock>{{0, 2 * C * 512, '+'}}));
  // Resumed once more: nothing left to read.
  engine.FinishJob();
  disk->ClearRequests();
  Run(true);
  EXPECT_EQ(SectorsRequested(), 0u);
  EXPECT_TRUE(engine.imagingOutcome.Complete());
}

TEST_F(ImagingTest, StoppedHalfWayThenResumedGivesTheSameImage) {
  MakeDisk(6 * C);
  // The device holds the first read until released. Stop is given while that read hangs, so the
  // job can't reach its end first and something is left untried.
  disk->Block();
  ASSERT_TRUE(Start(false));
  disk->WaitForReads(1);
  engine.CurrentJob()->Stop();
  disk->Release();
  engine.CurrentJob()->Join();
  // Copied, because the resumed run further down writes its own outcome into the engine.
  const ImagingOutcome first = engine.imagingOutcome;
  EXPECT_TRUE(first.stopped);
  EXPECT_GT(first.bytesNotTried, 0u);
  EXPECT_EQ(prompt.Questions().back().text.rfind("ImageStopped\n", 0), 0u);
  // What the map says was read is in the image already; the image has the device's size.
  EXPECT_EQ(fs::file_size(image), 6 * C * 512);
  const RescueMap stopped = Map(6 * C * 512);
  EXPECT_EQ(stopped.Bytes(kMapFinished), first.bytesFinished);
  engine.FinishJob();
  disk->ClearRequests();
  Run(true);
  // Together the two runs ask for each sector once: the second requests just the bytes the first
  // left untried.
  EXPECT_EQ(SectorsRequested() * 512, first.bytesNotTried);
  EXPECT_TRUE(engine.imagingOutcome.Complete());
  ExpectImage({});
}

TEST_F(ImagingTest, AnImageShorterThanItsMapIsReadAgainWhereItEnds) {
  // Cut at nothing, inside a sector, after a whole chunk and a bit, one
  // sector short; the map says everything was read each time.
  const uint64_t total = 3 * C * 512;
  MakeDisk(3 * C);
  for (const uint64_t cut : {uint64_t{0}, uint64_t{1000}, (C + 3) * 512 + 7, total - 512}) {
    SCOPED_TRACE(cut);
    Run(false);
    engine.FinishJob();
    ASSERT_TRUE(engine.imagingOutcome.Complete());
    fs::resize_file(image, cut);
    disk->ClearRequests();
    const size_t asked = prompt.Questions().size();
    Run(true);
    // Exactly the sectors the image no longer holds are read, and the
    // image ends the device's bytes.
    EXPECT_EQ(SectorsRequested(), (total - cut / 512 * 512) / 512);
    EXPECT_TRUE(engine.imagingOutcome.Complete());
    ExpectImage({});
    EXPECT_EQ(Map(total).Blocks(), (std::vector<MapBlock>{{0, total, '+'}}));
    // Said before reading, once.
    const auto questions = prompt.Questions();
    size_t warned = 0;
    for (size_t i = asked; i < questions.size(); ++i) warned += questions[i].text.rfind("ImageReadAgain", 0) == 0;
    EXPECT_EQ(warned, 1u);
    engine.FinishJob();
  }
  // An image that holds all its map says: nothing read, nothing said.
  disk->ClearRequests();
  const size_t asked = prompt.Questions().size();
  Run(true);
  EXPECT_EQ(SectorsRequested(), 0u);
  EXPECT_TRUE(engine.imagingOutcome.Complete());
  for (size_t i = asked; i < prompt.Questions().size(); ++i)
    EXPECT_NE(prompt.Questions()[i].text.rfind("ImageReadAgain", 0), 0u);
}

TEST_F(ImagingTest, AHostileMapIsRefusedAndTheImageLeftAlone) {
  MakeDisk(C);
  // Each temporary stream closes at the end of its statement, so both files are complete on disk
  // before the job starts.
  std::ofstream(image) << "not an image";
  std::ofstream(MapPathOf(image)) << "0x0 ? 1\n0x0 0x200 +\n0x0 0x200 -\n";
  // Starting succeeds even so; the refusal shows only after the join, as a failed job with its
  // reason in the outcome.
  ASSERT_TRUE(Start(true));
  engine.CurrentJob()->Join();
  EXPECT_TRUE(engine.CurrentJob()->Failed());
  EXPECT_FALSE(engine.imagingOutcome.ran);
  EXPECT_NE(engine.imagingOutcome.error.find("overlaps"), std::string::npos) << engine.imagingOutcome.error;
  EXPECT_EQ(ReadText(image), "not an image");
  EXPECT_TRUE(disk->Requests().empty());
  // A map of another device is refused too.
  engine.FinishJob();
  std::ofstream(MapPathOf(image)) << "# Source: other from sector 0, 8388608 bytes\n0x0 ? 1\n";
  ASSERT_TRUE(Start(true));
  engine.CurrentJob()->Join();
  EXPECT_NE(engine.imagingOutcome.error.find("another device"), std::string::npos) << engine.imagingOutcome.error;
  // Without --resume an existing image is replaced.
  engine.FinishJob();
  Run(false);
  EXPECT_TRUE(engine.imagingOutcome.Complete());
  ExpectImage({});
}

// A FIFO, a link or a folder where the image, its map or its statistics go
// is refused before the device is read or any file is written.
TEST_F(ImagingTest, OutputsThatAreNotRegularFilesAreRefusedBeforeAnyWrite) {
  MakeDisk(C);
  const std::string elsewhere = (dir / "elsewhere").string();
  const struct {
    std::string at;
    const char* kind;
  } cases[] = {{image, "link"}, {image, "fifo"}, {MapPathOf(image), "fifo"}, {MapPathOf(image), "folder"},
               {LogPathOf(image), "link"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at + " as " + c.kind);
    const std::string kind = c.kind;
    if (kind == "link") fs::create_symlink(elsewhere, c.at);
    else if (kind == "fifo") ASSERT_EQ(mkfifo(c.at.c_str(), 0600), 0);
    else fs::create_directory(c.at);
    ASSERT_TRUE(Start(false));
    engine.CurrentJob()->Join();
    EXPECT_FALSE(engine.imagingOutcome.ran);
    EXPECT_NE(engine.imagingOutcome.error.find(c.at), std::string::npos) << engine.imagingOutcome.error;
    engine.FinishJob();
    EXPECT_TRUE(disk->Requests().empty());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{c.at});  // nothing beside it, and it is still there
    EXPECT_EQ(fs::symlink_status(c.at).type(), kind == "link"   ? fs::file_type::symlink
                                               : kind == "fifo" ? fs::file_type::fifo
                                                                : fs::file_type::directory);
    fs::remove_all(c.at);
  }
}

TEST_F(ImagingTest, ParametersAreCheckedBeforeAnythingIsRead) {
  MakeDisk(C);
  EXPECT_FALSE(Start(false, 0, (dir / "missing").string()));
  PartInfo big = test::RegionOf("disk", 0x3000000);
  ASSERT_TRUE(SetImageParams(engine, big, dir.string(), 2, true, false));
  // The region claims 24 GiB while the device on the shelf is one chunk long. That does no harm,
  // as setting the parameters reads nothing.
  EXPECT_EQ(big.sectorCount, 0x200000u);  // 1 GiB of a 24 GiB device
  EXPECT_EQ(engine.imaging.imagePath, image);
  PartInfo small = test::RegionOf("disk", 1000);
  ASSERT_TRUE(SetImageParams(engine, small, dir.string(), 5, true, false));
  EXPECT_EQ(small.sectorCount, 1000u);  // smaller than the cap: whole
  PartInfo none = test::RegionOf("disk", 1000);
  // Called directly because Start would replace an empty folder with the test's own.
  EXPECT_FALSE(SetImageParams(engine, none, "", 0, true, false));
  const auto asked = prompt.Questions();
  // Only the two refusals asked anything; the two accepted calls in between stayed silent.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].text, "ImageBadFolder");
  EXPECT_EQ(asked[1].text, "ImageNoFolder");
  EXPECT_TRUE(disk->Requests().empty());
}

}  // namespace
}  // namespace kestrun
