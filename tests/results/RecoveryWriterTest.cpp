/*
 * Runs RecoveryWriter against an in-memory disk and a real temporary folder, then compares the
 * files on disk and the RecoveryReport with what the disk image says they should be. A test builds
 * a tree of nodes in the fixture's PartInfo, publishes it to the ResultStore with Finish, starts a
 * recovery by slot and node id, and reads the report after Wait. Bad sectors, held reads, planted
 * links and a full destination are set up on the device or the folder before the writer starts.
 * The last tests drive OutputDir and the naming functions directly, without a writer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <zlib.h>

#include "base/ByteView.h"
#include "base/UserPrompt.h"
#include "content/FileTypes.h"
#include "platform/DeviceStack.h"
#include "platform/OutputDir.h"
#include "results/PackedTime.h"
#include "results/RecoveryNames.h"
#include "results/RecoveryWriter.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {
namespace fs = std::filesystem;

// A file that can't be opened gives an empty vector, the same as a file of zero bytes, so an empty
// result alone doesn't show that the file exists.
std::vector<uint8_t> FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Holds one source disk, one engine and one partition under construction for each test. Nodes
// gather in part through AddDir, AddFile and AddExtentFile; Finish then hands part to store and
// gives the slot that the writer needs. Message texts are replaced by their keys, so tests compare
// keys such as "NeedSaveDir".
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and other tests out of this folder. What
    // an aborted run with the same name left behind is deleted before use.
    sandbox = fs::temp_directory_path() / ("kestrun_writer_" + std::to_string(getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(sandbox);
    dest = sandbox / "dest";
    fs::create_directories(dest);
    // Sits outside the output folder with known content, so a write that follows a planted link to
    // it shows up as a changed file.
    std::ofstream(sandbox / "canary.txt") << "untouched";
    disk = shelf.Add("disk", std::make_shared<test::MemoryDevice>(uint64_t{20000}));
    // The first term repeats every 256 bytes, and the second adds one per sector, so neighbouring
    // sectors differ: sector 100 starts with byte 100, sector 101 with 101. Sectors 256 apart are
    // identical, so extents meant to be told apart must not differ by a multiple of 256.
    for (size_t i = 0; i < disk->bytes().size(); ++i) disk->bytes()[i] = static_cast<uint8_t>(i * 7 + i / 512);
    shelf.Install(engine.read);
    engine.SetPrompt(&prompt);
    // Returns the key itself as the text, which makes the expected messages independent of any
    // translation.
    engine.SetLanguage([](const std::string& k) { return k; });
    engine.read.SetCurrentDevice(test::RegionOf("disk", 20000));
    // These empty partitions take the first places in the store, so the partition under test is
    // not the first one and a mixed-up slot shows.
    for (int i = 0; i < 3; ++i) store.AddPartition(PartInfo{}, false);
    // Matters for guessed extents: a carved partition keeps a guess as a doubt even when the
    // content check passes. The content test switches to another type for that reason.
    part.fsType = kFsCarved;
    part.label = "CARD";
    // Must run before the first AddDir or AddFile, since those hang their nodes under kRootId.
    AddRootAndLost(part, "FileLost");
  }
  void TearDown() override { fs::remove_all(sandbox); }
  // Describes one contiguous run of data from lba on, with size in bytes rather than sectors. The
  // fixed time is what tests later compare with st_mtime.
  uint32_t AddFile(uint32_t parent, const std::string& name, uint64_t lba, uint64_t size, uint16_t kind = kKindFile) {
    FileNode n;
    n.parentId = parent;
    n.name = name;
    n.flags = kind;
    n.firstLba = lba;
    n.size = size;
    n.created = n.modified = PackTime(2021, 6, 7, 8, 9, 10);
    return AddNode(part, n, false);
  }
  // A file whose data lies in the given extents (first LBA, sectors).
  uint32_t AddExtentFile(uint32_t parent, const std::string& name, uint64_t size,
                         const std::vector<std::pair<uint64_t, uint64_t>>& extents) {
    FileNode n;
    n.parentId = parent;
    n.name = name;
    n.flags = static_cast<uint16_t>(kKindFile) | kNodeExtentList;
    n.size = size;
    n.created = n.modified = PackTime(2021, 6, 7, 8, 9, 10);
    // Each extent takes 16 bytes of the blob, the LBA in the first 8 and the sector count in the
    // last 8, so {1000, 2}, {2000, 8} gives 32 bytes. The blob grows before the pointers are taken
    // because a resize can move its storage. An entry that starts with kGuessMark carries a byte
    // offset in the file instead of a sector count.
    for (const auto& [lba, count] : extents) {
      n.blob.resize(n.blob.size() + 16);
      PutU64(n.blob.data() + n.blob.size() - 16, lba);
      PutU64(n.blob.data() + n.blob.size() - 8, count);
    }
    return AddNode(part, n, false);
  }
  uint32_t AddDir(uint32_t parent, const std::string& name) {
    FileNode n;
    n.parentId = parent;
    n.name = name;
    n.flags = kKindDir;
    return AddNode(part, n, false);
  }
  // Call once the tree is complete. The child lists are rebuilt from the nodes here, so a test may
  // still change a node's parentId up to this point. The slot returned is that of the partition
  // just added, the last in the store.
  uint32_t Finish() {
    RebuildChildLists(part, true);
    store.AddPartition(part, false);
    return store.Count() - 1;
  }
  // Folder "d" with files f0.bin, f1.bin ..., and w's recovery of it
  // started with the first file's read held inside the device.
  void StartHeldRecovery(RecoveryWriter& w, int files) {
    // Each file covers 8 sectors (4000 bytes) and starts 10 sectors after the one before, so no
    // two share data.
    const uint32_t dir = AddDir(kRootId, "d");
    for (int i = 0; i < files; ++i)
      AddFile(dir, "f" + std::to_string(i) + ".bin", 200 + 10 * static_cast<uint64_t>(i), 4000);
    const uint32_t slot = Finish();
    // The device has to be blocked before the recovery starts, or the first read could finish
    // before the test looks. The caller must call Release before it waits for the writer, since
    // the read stays held until then.
    disk->Block();
    ASSERT_TRUE(w.RecoverItem(slot, dir, dest.string(), kKeepWrittenPart));
    disk->WaitForReads(1);
  }
  // Gives the expected content straight from the image; size is in bytes and need not end on a
  // sector boundary. The range isn't checked, so lba * 512 + size must stay within the disk.
  std::vector<uint8_t> DiskBytes(uint64_t lba, size_t size) {
    return std::vector<uint8_t>(disk->bytes().begin() + static_cast<long>(lba * 512),
                                disk->bytes().begin() + static_cast<long>(lba * 512 + size));
  }
  // For tests that look only at the files: the writer, and its report with it, is gone on return.
  // False means either that the recovery was refused at the start or that Wait returned false.
  bool Recover(uint32_t slot, uint32_t id, uint32_t policy = kKeepWrittenPart) {
    RecoveryWriter w(engine, store, settings);
    if (!w.RecoverItem(slot, id, dest.string(), policy)) return false;
    return w.Wait();
  }
  // Computed from the current dest, so it moves when a test assigns a new dest.
  fs::path Out() const { return dest / settings.saveDir; }

  fs::path sandbox, dest;
  test::DiskShelf shelf;
  std::shared_ptr<test::MemoryDevice> disk;
  Engine engine;
  // Keeps the questions put to the user, which a test can read back through Questions().
  ScriptedPrompt prompt{true};
  ResultStore store;
  // The partition under construction; the writer sees it only through the store, after Finish.
  PartInfo part;
  WriterSettings settings;
};

TEST_F(WriterTest, FilesAreWrittenExactlyWithFoldersAndTimes) {
  const uint32_t dir = AddDir(kRootId, "Photos");
  const uint32_t a = AddFile(dir, "a.txt", 100, 1000);
  // 2577 bytes end 17 bytes into the sixth sector, so the copy has to be cut to the file's size
  // instead of whole sectors.
  const uint32_t b = AddFile(dir, "b.bin", 300, 5 * 512 + 17);
  const uint32_t slot = Finish();
  ASSERT_TRUE(Recover(slot, dir));
  EXPECT_EQ(FileBytes(Out() / "Photos" / "a.txt"), DiskBytes(100, 1000));
  EXPECT_EQ(FileBytes(Out() / "Photos" / "b.bin"), DiskBytes(300, 5 * 512 + 17));
  struct stat st{};
  ASSERT_EQ(stat((Out() / "Photos" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, *UnpackToUnixTime(PackTime(2021, 6, 7, 8, 9, 10)));
  (void)a;
  (void)b;
  // A destination already named like the output folder gets no second level.
  dest = Out();
  ASSERT_TRUE(Recover(slot, dir));
  // The names are taken by the first run. Either the folder or the file may carry the number; what
  // counts is that the first copy isn't replaced.
  EXPECT_TRUE(fs::exists(dest / "Photos (1)" / "a.txt") || fs::exists(dest / "Photos" / "a (1).txt"));
  EXPECT_FALSE(fs::exists(dest / settings.saveDir));
}

TEST_F(WriterTest, HostileNamesStayInsideTheOutputRoot) {
  const uint32_t dir = AddDir(kRootId, "..");
  // The third-last name is given with its length of 11 because a plain literal would end at the
  // NUL byte. The last is 304 bytes, more than the 255 a single name may have.
  const std::vector<std::string> names = {"../../evil.txt", "a/b.txt", ".", std::string("nul\0cut.txt", 11), "x:y.txt",
                                         std::string(300, 'n') + ".txt"};
  for (const std::string& name : names)
    AddFile(dir, name, 10, 600);
  const uint32_t top = AddDir(kRootId, "top");
  AddFile(top, "link-target.txt", 10, 600);
  // Moves the ".." folder, with its six files, below "top", so that recovering "top" covers both
  // it and the planted links. This works because Finish has not yet built the child lists.
  GetNode(part, dir)->parentId = top;
  const uint32_t slot = Finish();
  // A link planted where a file and a folder will go.
  fs::create_directories(Out() / "top");
  fs::create_symlink(sandbox / "canary.txt", Out() / "top" / "link-target.txt");
  // "_.." is the name SafeComponent makes of "..". Following this link would put that folder's
  // files right into the sandbox, next to the canary.
  fs::create_symlink(sandbox, Out() / "top" / "_..");
  ASSERT_TRUE(Recover(slot, top));
  EXPECT_EQ(FileBytes(sandbox / "canary.txt"), std::vector<uint8_t>({'u', 'n', 't', 'o', 'u', 'c', 'h', 'e', 'd'}));
  size_t files = 0;
  // The iterator doesn't descend into links, so a file written through one is met at its real
  // place in the sandbox, where its path relative to Out() starts with "..".
  for (const auto& e : fs::recursive_directory_iterator(sandbox)) {
    if (e.is_symlink()) continue;
    const std::string rel = fs::relative(e.path(), Out()).string();
    // These entries are the test's own or the output root. The canary and dest lie above Out(), so
    // their relative paths start with ".." by right.
    if (e.path() == sandbox / "canary.txt" || e.path() == dest || e.path() == Out()) continue;
    EXPECT_EQ(rel.rfind("..", 0), std::string::npos) << e.path();
    if (e.is_regular_file()) {
      ++files;
      EXPECT_LE(e.path().filename().string().size(), 255u);
    }
  }
  // Six files from the ".." folder plus link-target.txt; links were skipped and the canary left
  // out before counting.
  EXPECT_EQ(files, 7u);  // every file was written, none outside
  // The link keeps its name and counts as taken, so the recovered file moves to the next free
  // numbered name.
  EXPECT_TRUE(fs::is_symlink(Out() / "top" / "link-target.txt"));
  EXPECT_TRUE(fs::exists(Out() / "top" / "link-target (1).txt"));
}

// The number goes before the extension, and the numbered name has its extension in lower case:
// photo.JPG becomes "photo (1).jpg". The 3 bytes of "old" must survive.
TEST_F(WriterTest, ExistingFilesGetAFreeNumberedName) {
  const uint32_t dir = AddDir(kRootId, "DCIM");
  AddFile(dir, "photo.JPG", 50, 100);
  const uint32_t slot = Finish();
  fs::create_directories(Out() / "DCIM");
  std::ofstream(Out() / "DCIM" / "photo.JPG") << "old";
  ASSERT_TRUE(Recover(slot, dir));
  EXPECT_EQ(FileBytes(Out() / "DCIM" / "photo.JPG").size(), 3u);
  EXPECT_EQ(FileBytes(Out() / "DCIM" / "photo (1).jpg"), DiskBytes(50, 100));
}

TEST_F(WriterTest, ReadErrorPoliciesWorkBySectorAndListTheRanges) {
  // Two extents; the second holds an unreadable sector at byte 2560 of the file.
  const uint32_t dir = AddDir(kRootId, "d");
  // The first extent gives bytes 0 to 1023. LBA 2003 is the fourth sector of the second, so it
  // starts at 1024 + 3 * 512 = 2560.
  AddExtentFile(dir, "damaged.bin", 10 * 512, {{1000, 2}, {2000, 8}});
  const uint32_t slot = Finish();
  disk->errorLbas = {2003};
  std::vector<uint8_t> whole = DiskBytes(1000, 1024);
  auto second = DiskBytes(2000, 8 * 512);
  // Zeros stand where the bad sector was. The kept part ends before this spot and the emptied file
  // has no bytes, so one expected image serves as the prefix for all three policies.
  std::fill(second.begin() + 3 * 512, second.begin() + 4 * 512, 0);
  whole.insert(whole.end(), second.begin(), second.end());
  // The listed range depends on the policy. Keeping the written part drops all from byte 2560 on,
  // so 5120 - 2560 = 2560 bytes are listed; the other two policies list only the bad sector's 512.
  struct {
    uint32_t policy;
    size_t size;            // what is left at the destination
    ByteRange unreadable;   // what the report lists
  } cases[] = {{kEmptyFailedFile, 0, {2560, 512}},
               {kKeepWrittenPart, 2560, {2560, 2560}},  // every byte before the bad sector
               {kZerosForUnreadable, 10 * 512, {2560, 512}}};  // only the bad sector is zeros
  for (const auto& c : cases) {
    // A fresh destination for each policy keeps the result at its plain name; a leftover would
    // push the next copy to a numbered one.
    fs::remove_all(dest);
    fs::create_directories(dest);
    RecoveryWriter w(engine, store, settings);
    ASSERT_TRUE(w.RecoverItem(slot, dir, dest.string(), c.policy));
    ASSERT_TRUE(w.Wait());
    auto got = FileBytes(Out() / "d" / "damaged.bin");
    EXPECT_EQ(got.size(), c.size) << c.policy;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), whole.begin())) << c.policy;
    struct stat st{};
    ASSERT_EQ(stat((Out() / "d" / "damaged.bin").c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, *UnpackToUnixTime(PackTime(2021, 6, 7, 8, 9, 10))) << "a damaged copy keeps no original times";
    const RecoveryReport& r = w.Report();
    EXPECT_EQ(r.damaged, 1u);
    EXPECT_FALSE(r.AllWhole());
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].path, "d/damaged.bin");
    EXPECT_EQ(r.problems[0].outcome, FileOutcome::kDamaged);
    ASSERT_EQ(r.problems[0].unreadable.size(), 1u) << c.policy;
    EXPECT_EQ(r.problems[0].unreadable[0].offset, c.unreadable.offset) << c.policy;
    EXPECT_EQ(r.problems[0].unreadable[0].length, c.unreadable.length) << c.policy;
  }
  EXPECT_EQ(engine.read.GetReadStats().other.failed, 1u);  // the last run's one read, narrowed inside
}

// A 1.5 MB file read in one 4 MiB piece with bad sectors deep inside it:
// only those sectors are lost, whatever lies around them in the same read.
TEST_F(WriterTest, BadSectorsInsideALargeReadLoseOnlyThemselves) {
  const uint32_t dir = AddDir(kRootId, "d");
  // The 100 bytes taken off leave the last sector partly used: the file has 1535900 bytes.
  const uint64_t size = 3000 * 512 - 100;
  AddFile(dir, "big.bin", 5000, size);
  const uint32_t slot = Finish();
  // The first two are neighbours and must be listed as one range of 1024 bytes; the third stands
  // apart and gets a range of its own.
  disk->errorLbas = {5000 + 808, 5000 + 809, 5000 + 1501};  // 404 KiB in, and one more further on
  std::vector<uint8_t> expected = DiskBytes(5000, size);
  std::fill(expected.begin() + 808 * 512, expected.begin() + 810 * 512, 0);
  std::fill(expected.begin() + 1501 * 512, expected.begin() + 1502 * 512, 0);
  // With the written part kept, 808 * 512 = 413696 bytes remain and the other 1122204 are listed.
  // Only the policy that fills with zeros reads on past the first bad run and so names the second.
  struct {
    uint32_t policy;
    uint64_t size;
    std::vector<std::pair<uint64_t, uint64_t>> unreadable;
  } cases[] = {{kEmptyFailedFile, 0, {{808 * 512, 1024}}},  // the first unreadable run is named
               {kKeepWrittenPart, 808 * 512, {{808 * 512, size - 808 * 512}}},
               {kZerosForUnreadable, size, {{808 * 512, 1024}, {1501 * 512, 512}}}};
  for (const auto& c : cases) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    RecoveryWriter w(engine, store, settings);
    ASSERT_TRUE(w.RecoverItem(slot, dir, dest.string(), c.policy));
    ASSERT_TRUE(w.Wait());
    const auto got = FileBytes(Out() / "d" / "big.bin");
    ASSERT_EQ(got.size(), c.size) << c.policy;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin())) << c.policy;
    const RecoveryReport& r = w.Report();
    ASSERT_EQ(r.problems.size(), 1u);
    std::vector<std::pair<uint64_t, uint64_t>> listed;
    for (const auto& b : r.problems[0].unreadable) listed.emplace_back(b.offset, b.length);
    EXPECT_EQ(listed, c.unreadable) << c.policy;
    // Counts the bytes held by the destination, zeros included, so it is 0 for the emptied file.
    EXPECT_EQ(r.bytes, c.size);
  }
}

TEST_F(WriterTest, DataOfUnknownPlaceIsAFaultNotASuccess) {
  // A chain cut short: the extents cover 2 of 6 sectors.
  const uint32_t dir = AddDir(kRootId, "d");
  // The file claims 3072 bytes, but the extents account for 1024. No sector is unreadable here;
  // the missing 2048 bytes simply have no known place.
  AddExtentFile(dir, "short.bin", 6 * 512, {{700, 2}});
  AddFile(dir, "fine.bin", 900, 700);
  const uint32_t slot = Finish();
  // Both policies must report the same gap from byte 1024 on. They differ only in the file's
  // length: filled with zeros to 3072, or ending at 1024.
  for (uint32_t policy : {kKeepWrittenPart, kZerosForUnreadable}) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    RecoveryWriter w(engine, store, settings);
    ASSERT_TRUE(w.RecoverItem(slot, dir, dest.string(), policy));
    ASSERT_TRUE(w.Wait());
    const RecoveryReport& r = w.Report();
    EXPECT_EQ(r.whole, 1u);
    EXPECT_EQ(r.damaged, 1u);
    ASSERT_EQ(r.problems.size(), 1u);
    ASSERT_EQ(r.problems[0].unreadable.size(), 1u);
    EXPECT_EQ(r.problems[0].unreadable[0].offset, 1024u);
    EXPECT_EQ(r.problems[0].unreadable[0].length, 2048u);
    EXPECT_EQ(fs::file_size(Out() / "d" / "short.bin"), policy == kZerosForUnreadable ? 3072u : 1024u);
  }
}

TEST_F(WriterTest, BytesPutTogetherByAGuessAreNotAWholeFile) {
  // Two pieces of a rebuilt video; where the second lies is a guess from byte 700 on.
  const uint32_t dir = AddDir(kRootId, "v");
  // Three sectors hold 1536 bytes, enough for the 1500 of the file. The mark is a byte offset, not
  // an extent: 700 lies inside the first extent, and everything from there to the end, 1500 - 700
  // = 800 bytes, is in doubt.
  AddExtentFile(dir, "clip.mp4", 1500, {{100, 2}, {300, 1}, {kGuessMark, 700}});
  const uint32_t slot = Finish();
  RecoveryWriter w(engine, store, settings);
  ASSERT_TRUE(w.RecoverItem(slot, dir, dest.string(), kKeepWrittenPart));
  ASSERT_TRUE(w.Wait());
  const RecoveryReport& r = w.Report();
  EXPECT_EQ(r.whole, 0u);
  EXPECT_EQ(r.damaged, 1u);
  ASSERT_EQ(r.problems.size(), 1u);
  ASSERT_EQ(r.problems[0].unreadable.size(), 1u);
  EXPECT_EQ(r.problems[0].unreadable[0].offset, 700u);
  EXPECT_EQ(r.problems[0].unreadable[0].length, 800u);
  // Every byte is still written, from where the pieces were taken.
  std::vector<uint8_t> want = DiskBytes(100, 1024);
  // The first extent supplies 1024 bytes, so 1500 - 1024 = 476 come from LBA 300.
  const auto tail = DiskBytes(300, 476);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(FileBytes(Out() / "v" / "clip.mp4"), want);
}

// A PNG of noise pixels, about w * w * 3 bytes, every chunk with its CRC.
std::vector<uint8_t> NoisePng(int w, unsigned seed) {
  // A fixed seed gives the same picture on each run, and different seeds give the test's photos
  // different content.
  std::mt19937 rng(seed);
  std::vector<uint8_t> raw;
  for (int y = 0; y < w; ++y) {
    // Each PNG row starts with a filter byte; 0 means the pixels are stored unfiltered.
    raw.push_back(0);
    // Noise hardly compresses, so the packed size stays near the raw one: 320 * (1 + 960) = 307520
    // bytes for a width of 320.
    for (int x = 0; x < w * 3; ++x) raw.push_back(static_cast<uint8_t>(rng()));
  }
  // compressBound gives the worst case, so the output always fits. compress takes the buffer's
  // size in n and puts the real length there, to which the buffer is then cut.
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(raw.size())));
  uLongf n = static_cast<uLongf>(packed.size());
  compress(packed.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(n);
  std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends one chunk: big-endian length, type, data, CRC. The CRC covers the type and the data
  // but not the length, which is why at is noted after the length is written.
  auto chunk = [&b](const char* type, const std::vector<uint8_t>& data) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(data.size() >> s));
    const size_t at = b.size();
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), data.begin(), data.end());
    const uLong crc = crc32(0, b.data() + at, static_cast<uInt>(4 + data.size()));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(crc >> s));
  };
  std::vector<uint8_t> ihdr;
  // Width and height are both w, each as four big-endian bytes.
  for (int k = 0; k < 2; ++k)
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(w >> s));
  // Eight bits per sample, colour type 2 for RGB, then the standard compression and filter methods
  // and no interlacing.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return b;
}

// Photos whose bytes are their own come out whole with their times; one
// whose data was overwritten comes out damaged from there, without the
// original's time; a guessed place the content confirms is whole. Large
// files are checked beside the copying of the next ones: the report still
// lists them in the order they were written.
TEST_F(WriterTest, ContentChecksJudgeEveryFileInOrder) {
  part.fsType = kFsNone;  // a file system's files, not carved ones
  const uint32_t dir = AddDir(kRootId, "p");
  // bytes is the picture as made. The overwriting is done on the disk only, so the expected
  // content is worked out again further down.
  struct Photo {
    const char* name;
    uint64_t lba;
    bool overwritten, guessed;
    std::vector<uint8_t> bytes;
  } photos[] = {
      {"a.png", 1000, false, false, NoisePng(320, 1)}, {"b.png", 2000, true, false, NoisePng(320, 2)},
      {"c.png", 3000, false, true, NoisePng(320, 3)},  {"d.png", 4000, true, false, NoisePng(320, 4)},
  };
  for (Photo& ph : photos) {
    // The photos must be larger than 256 KiB, or the test would not reach the checking that runs
    // beside the copying.
    ASSERT_GT(ph.bytes.size(), 256u * 1024);
    std::copy(ph.bytes.begin(), ph.bytes.end(), disk->bytes().begin() + static_cast<long>(ph.lba * 512));
    // Zeros 4 KiB of the picture data from byte 100000 on, after the header, so the file still
    // looks like a PNG at its start.
    if (ph.overwritten) std::fill_n(disk->bytes().begin() + static_cast<long>(ph.lba * 512 + 100000), 4096, 0);
    // Rounded up, because the extent must include the last, partly used sector.
    const uint64_t sectors = (ph.bytes.size() + 511) / 512;
    if (ph.guessed)
      AddExtentFile(dir, ph.name, ph.bytes.size(), {{ph.lba, sectors}, {kGuessMark, 5000}});
    else
      AddFile(dir, ph.name, ph.lba, ph.bytes.size());
  }
  AddFile(dir, "e.txt", 100, 700);
  const uint32_t slot = Finish();
  RecoveryWriter w(engine, store, settings);
  ASSERT_TRUE(w.RecoverItem(slot, dir, dest.string(), kKeepWrittenPart));
  ASSERT_TRUE(w.Wait());
  const RecoveryReport& r = w.Report();
  // The whole ones are a.png, c.png and e.txt. The guessed place of c.png is accepted because its
  // content passes the check and the partition is not a carved one.
  EXPECT_EQ(r.whole, 3u);
  EXPECT_EQ(r.damaged, 2u);
  // b.png and d.png must appear in the order of writing, even if the check of the later one ends
  // first.
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0].path, "p/b.png");
  EXPECT_EQ(r.problems[1].path, "p/d.png");
  for (const FileResult& f : r.problems) {
    EXPECT_EQ(f.outcome, FileOutcome::kDamaged);
    EXPECT_EQ(f.content, ContentVerdict::kFailed);
    EXPECT_TRUE(f.inDoubt);
    // rfind with position 0 matches only at the start, so more detail may follow this text.
    EXPECT_EQ(f.reason.rfind("its content does not match its type", 0), 0u) << f.reason;
    ASSERT_EQ(f.unreadable.size(), 1u);
    // The check may place the damage earlier than it is, but not past the end of the overwritten
    // stretch at byte 104096.
    EXPECT_LE(f.unreadable[0].offset, 100000u + 4096) << "damaged from about where it was overwritten";
  }
  const int64_t original = *UnpackToUnixTime(PackTime(2021, 6, 7, 8, 9, 10));
  for (const Photo& ph : photos) {
    SCOPED_TRACE(ph.name);
    std::vector<uint8_t> want = ph.bytes;
    if (ph.overwritten) std::fill_n(want.begin() + 100000, 4096, 0);
    EXPECT_EQ(FileBytes(Out() / "p" / ph.name), want) << "every file is written, damaged or not";
    struct stat st{};
    ASSERT_EQ(stat((Out() / "p" / ph.name).c_str(), &st), 0);
    // Compares two truths: the time equals the original's exactly when the photo wasn't
    // overwritten.
    EXPECT_EQ(st.st_mtime == original, !ph.overwritten) << "only a whole file gets the original's time";
  }

  // In the carved files, a guessed place stays a guess whatever the check says.
  part = PartInfo{};
  // The same picture, still at LBA 3000 of the disk, is described again in a new partition; only
  // the partition type and the node's typeId now differ in how it is judged.
  part.fsType = kFsCarved;
  AddRootAndLost(part, "FileLost");
  const uint32_t carvedDir = AddDir(kRootId, "v");
  const uint32_t carvedPng =
      AddExtentFile(carvedDir, "c.png", photos[2].bytes.size(), {{3000, (photos[2].bytes.size() + 511) / 512}, {kGuessMark, 5000}});
  GetNode(part, carvedPng)->typeId = kTypePng;  // carved files are typed by their content
  const uint32_t carvedSlot = Finish();
  RecoveryWriter w2(engine, store, settings);
  ASSERT_TRUE(w2.RecoverItem(carvedSlot, carvedDir, dest.string(), kKeepWrittenPart));
  ASSERT_TRUE(w2.Wait());
  ASSERT_EQ(w2.Report().problems.size(), 1u);
  // The check passes, yet the file stays in the problems with its doubt starting at the guess mark
  // of 5000.
  EXPECT_EQ(w2.Report().problems[0].content, ContentVerdict::kPassed);
  EXPECT_EQ(w2.Report().problems[0].unreadable[0].offset, 5000u);
}

TEST_F(WriterTest, ASourceThatCannotBeOpenedWritesNothingAndSaysSo) {
  const uint32_t dir = AddDir(kRootId, "d");
  AddFile(dir, "a.bin", 10, 100);
  AddFile(dir, "b.bin", 20, 100);
  const uint32_t slot = Finish();
  // Only the device's name is wrong; the tree stays valid. The recovery therefore starts, and the
  // failure shows in the report rather than in RecoverItem's result.
  engine.read.SetCurrentDevice(test::RegionOf("no-such-disk", 20000));
  // The zero-filling policy is included because an absent source must not turn into files full of
  // zeros.
  for (uint32_t policy : {kKeepWrittenPart, kZerosForUnreadable}) {
    fs::remove_all(dest);
    fs::create_directories(dest);
    RecoveryWriter w(engine, store, settings);
    ASSERT_TRUE(w.RecoverItem(slot, dir, dest.string(), policy));
    w.Wait();
    const RecoveryReport& r = w.Report();
    EXPECT_EQ(r.notWritten, 2u);
    EXPECT_TRUE(r.NothingWritten());
    EXPECT_NE(r.stopReason.find("source"), std::string::npos) << r.stopReason;
    EXPECT_FALSE(fs::exists(Out() / "d" / "a.bin"));
  }
}

TEST_F(WriterTest, AFullDestinationStopsInOrderAndNamesEveryFileNotWritten) {
  if (getuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const fs::path small = sandbox / "small";
  fs::create_directories(small);
  // Room for six inodes: the root, the output folder, "d" and three files.
  ASSERT_EQ(std::system(("mount -t tmpfs -o size=1m,nr_inodes=6 tmpfs '" + small.string() + "'").c_str()), 0);
  // Unmounts on every way out, a failed ASSERT included, and before TearDown deletes the sandbox.
  // It is declared before the writer, so the writer is destroyed first and no longer uses the
  // mount.
  struct Unmount {
    fs::path p;
    ~Unmount() { std::system(("umount '" + p.string() + "'").c_str()); }
  } unmount{small};
  const uint32_t dir = AddDir(kRootId, "d");
  for (int i = 0; i < 5; ++i) AddFile(dir, "f" + std::to_string(i) + ".bin", 100 + 48 * static_cast<uint64_t>(i), 3000);
  const uint32_t slot = Finish();
  RecoveryWriter w(engine, store, settings);
  ASSERT_TRUE(w.RecoverItem(slot, dir, small.string(), kKeepWrittenPart));
  w.Wait();
  const RecoveryReport& r = w.Report();
  // Three inodes are left once the root and two folders exist, so f3.bin is the first file that
  // can't be made. f4.bin isn't skipped in silence: both are listed in order.
  EXPECT_EQ(r.whole, 3u);
  EXPECT_EQ(r.notWritten, 2u);
  EXPECT_EQ(r.stopReason, "the destination is full");
  EXPECT_EQ(r.bytes, 3u * 3000);  // what the destination holds
  ASSERT_EQ(r.problems.size(), 2u);
  EXPECT_EQ(r.problems[0].path, "d/f3.bin");
  EXPECT_EQ(r.problems[1].path, "d/f4.bin");
  // Out() follows dest, which is not the destination here, so the path is built by hand.
  const fs::path out = small / settings.saveDir / "d";
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(FileBytes(out / ("f" + std::to_string(i) + ".bin")), DiskBytes(100 + 48 * static_cast<uint64_t>(i), 3000));
}

TEST_F(WriterTest, OnlyCheckedFilesOfSelectedPartitions) {
  const uint32_t dir = AddDir(kRootId, "docs");
  const uint32_t a = AddFile(dir, "a.txt", 10, 100);
  AddFile(dir, "b.txt", 20, 100);
  const uint32_t slot = Finish();
  RecoveryWriter w(engine, store, settings);
  // A recovery with nothing checked is refused and the user is told so; the text is the message
  // key.
  EXPECT_FALSE(w.RecoverSelected(dest.string(), kKeepWrittenPart));  // nothing checked
  EXPECT_EQ(prompt.Questions().back().text, "SelRecoverFile");
  store.SetCheckState(slot, a, 1, false);
  ASSERT_TRUE(w.RecoverSelected(dest.string(), kKeepWrittenPart));
  ASSERT_TRUE(w.Wait());
  // Recovering a selection adds a folder for the partition. Its count covers both files of the
  // partition, although only a.txt is checked.
  const fs::path folder = Out() / "00 CARD   (2 Files)" / "docs";
  EXPECT_TRUE(fs::exists(folder / "a.txt"));
  EXPECT_FALSE(fs::exists(folder / "b.txt"));
  EXPECT_EQ(w.FilesWritten(), 1u);
  EXPECT_EQ(w.EndReport(), "RecoverTotalInfo");
}

TEST_F(WriterTest, AStopListsEveryFileNotReached) {
  RecoveryWriter w(engine, store, settings);
  StartHeldRecovery(w, 4);  // the first file's read waits inside the device
  // Comes while the first read is still held, so the stop is known to the writer before any data
  // arrives.
  w.Stop();
  disk->Release();
  w.Wait();
  const RecoveryReport& r = w.Report();
  EXPECT_TRUE(r.stoppedByUser);
  // Whether the file in progress is completed is left open, but each of the four is accounted for,
  // and at least the three after it are not written.
  EXPECT_EQ(r.whole + r.notWritten, 4u);
  EXPECT_GE(r.notWritten, 3u);
  for (const auto& f : r.problems) {
    EXPECT_EQ(f.reason, "the recovery was stopped");
    EXPECT_FALSE(fs::exists(Out() / f.path)) << f.path;
  }
}

// Everything in a folder that is not a result: working copies left behind.
std::vector<std::string> PartFiles(const fs::path& dir) {
  std::vector<std::string> parts;
  // The iterator throws if dir doesn't exist, so call this only once the writer has made the
  // output folder.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().filename().string().ends_with(".kestrun-part")) parts.push_back(e.path().filename().string());
  return parts;
}

TEST_F(WriterTest, AFileIsNamedOnlyWhenWholeAndAStopRemovesItsWorkingCopyAtOnce) {
  RecoveryWriter w(engine, store, settings);
  StartHeldRecovery(w, 3);  // f0's read waits inside the device
  EXPECT_FALSE(fs::exists(Out() / "d" / "f0.bin"));
  // While the data is on its way the file exists only under its working name, a dot in front and
  // ".kestrun-part" behind.
  EXPECT_EQ(PartFiles(Out()), std::vector<std::string>{".f0.bin.kestrun-part"});
  w.Stop();  // the read still hangs: the working copy goes all the same
  // Checked before Release: Stop itself has to remove the working copy, without waiting for the
  // read that still hangs.
  EXPECT_TRUE(PartFiles(Out()).empty());
  disk->Release();
  w.Wait();
  const RecoveryReport& r = w.Report();
  EXPECT_TRUE(r.stoppedByUser);
  // Unlike the looser count in the test above, f0.bin itself must be listed as not written, since
  // its working copy is gone. The folder "d" stays, empty.
  EXPECT_EQ(r.notWritten, 3u);
  ASSERT_EQ(r.problems.size(), 3u);
  EXPECT_EQ(r.problems[0].path, "d/f0.bin");
  EXPECT_EQ(r.problems[0].reason, "the recovery was stopped");
  EXPECT_TRUE(fs::is_empty(Out() / "d"));
}

// The small files of a folder are read ahead together: their reads are on
// the device at once, not one file's read after the other's. A file that
// touches an unreadable sector ends as the read-error policy says, its
// neighbours whole.
TEST_F(WriterTest, SmallFilesAreReadTogetherAndABadSectorStaysWithItsFile) {
  const uint32_t dir = AddDir(kRootId, "d");
  constexpr int kFiles = 60;
  // Files start 8 sectors apart, and the largest has 3000 + 7 * 59 = 3413 bytes, or 7 sectors, so
  // none overlaps its neighbour and one bad sector can touch only one file.
  for (int i = 0; i < kFiles; ++i) AddFile(dir, "s" + std::to_string(i) + ".bin", 3000 + 8 * i, 3000 + 7 * i);
  const uint32_t slot = Finish();
  disk->errorLbas = {3000 + 8 * 17 + 2};  // 1 KiB into s17
  // Requests are counted from zero, and the block is set before the writer starts, so each request
  // counted below is one still waiting in the device.
  disk->ClearRequests();
  disk->Block();
  RecoveryWriter w(engine, store, settings);
  ASSERT_TRUE(w.RecoverItem(slot, dir, dest.string(), kKeepWrittenPart));
  // A guard of a minute, not a timing: several files' reads wait in the device together.
  for (int i = 0; i < 6000 && disk->Requests().size() < platform::TimedDevice::kDepth; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With no read able to finish, the number of requests settles at kDepth. Reading one file after
  // the other would leave it at one.
  EXPECT_EQ(disk->Requests().size(), platform::TimedDevice::kDepth);
  disk->Release();
  ASSERT_TRUE(w.Wait());
  const RecoveryReport& r = w.Report();
  EXPECT_EQ(r.whole, kFiles - 1u);
  ASSERT_EQ(r.problems.size(), 1u);
  EXPECT_EQ(r.problems[0].path, "d/s17.bin");
  EXPECT_EQ(r.problems[0].outcome, FileOutcome::kDamaged);
  ASSERT_EQ(r.problems[0].unreadable.size(), 1u);
  EXPECT_EQ(r.problems[0].unreadable[0].offset, 1024u);
  // s17.bin has 3119 bytes; with the first 1024 kept, the remaining 2095 are listed.
  EXPECT_EQ(r.problems[0].unreadable[0].length, 3000u + 7 * 17 - 1024);
  const fs::path d = Out() / "d";
  for (int i = 0; i < kFiles; ++i) {
    const std::vector<uint8_t> want = DiskBytes(3000 + 8 * i, 3000 + 7 * i);
    if (i == 17)
      EXPECT_EQ(FileBytes(d / "s17.bin"), std::vector<uint8_t>(want.begin(), want.begin() + 1024));
    else
      EXPECT_EQ(FileBytes(d / ("s" + std::to_string(i) + ".bin")), want) << i;
  }
  disk->errorLbas.clear();
}

TEST_F(WriterTest, AStopAfterTheCurrentFileFinishesItAndListsTheRest) {
  RecoveryWriter w(engine, store, settings);
  StartHeldRecovery(w, 4);
  // Unlike Stop, this lets the file in progress finish: the read of f0.bin is still held here, and
  // the file must nevertheless come out whole.
  w.StopAfterCurrentFile();
  disk->Release();
  w.Wait();
  const RecoveryReport& r = w.Report();
  EXPECT_TRUE(r.stoppedByUser);
  EXPECT_EQ(r.whole, 1u);
  EXPECT_EQ(FileBytes(Out() / "d" / "f0.bin"), DiskBytes(200, 4000));
  ASSERT_EQ(r.problems.size(), 3u);
  // f0.bin is whole and isn't listed, so the problems begin with f1.bin at index 0.
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(r.problems[i - 1].path, "d/f" + std::to_string(i) + ".bin");
    EXPECT_EQ(r.problems[i - 1].reason, "the recovery was stopped");
  }
  EXPECT_TRUE(PartFiles(Out()).empty());
}

// Working names never take a result's name nor an earlier run's leftover,
// and a name from the disk that looks like one is an ordinary result.
TEST_F(WriterTest, WorkingNamesCollideWithNothing) {
  const uint32_t dir = AddDir(kRootId, "d");
  // 254 bytes fit as a result's name, but not with the 14 bytes that a working name adds, so the
  // working name must be shortened while the final one stays complete.
  const std::string longName = std::string(250, 'L') + ".bin";
  // The first name is just what the working copy of a.bin would be called, and a leftover with
  // that name is planted as well.
  for (const std::string& name : {std::string(".a.bin.kestrun-part"), std::string("a.bin"), longName})
    AddFile(dir, name, 300, 700);
  const uint32_t slot = Finish();
  fs::create_directories(Out() / "d");
  std::ofstream(Out() / "d" / ".a.bin.kestrun-part") << "left by a crash";
  ASSERT_TRUE(Recover(slot, dir));
  const fs::path d = Out() / "d";
  EXPECT_EQ(FileBytes(d / ".a.bin.kestrun-part").size(), 15u);  // untouched
  // The number stands before the last extension, which here is ".kestrun-part".
  EXPECT_EQ(FileBytes(d / ".a.bin (1).kestrun-part"), DiskBytes(300, 700));
  EXPECT_EQ(FileBytes(d / "a.bin"), DiskBytes(300, 700));
  EXPECT_EQ(FileBytes(d / longName), DiskBytes(300, 700));
  // Exactly the leftover and the three results; a working copy still lying there would make it
  // five or more.
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 4);
}

TEST(OutputDirParts, PartFilesFitAndRenamesNeverReplace) {
  const fs::path root = fs::temp_directory_path() / ("kestrun_parts_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  int error = 0;
  auto dir = platform::OutputDir::OpenRoot(root.string(), &error);
  ASSERT_TRUE(dir);
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "\xE5\x90\x8D";  // 255 bytes
  std::string part1, part2;
  // The same name is asked for twice while the first file still exists, so the second call must
  // find a different one.
  ASSERT_TRUE(dir->CreatePartFile(cjk, &part1, &error));
  ASSERT_TRUE(dir->CreatePartFile(cjk, &part2, &error));
  for (const auto& p : {part1, part2}) {
    EXPECT_LE(p.size(), 255u);
    EXPECT_TRUE(p.starts_with(".") && p.ends_with(".kestrun-part")) << p;
    // Taking off the dot and the 13-byte suffix, or 15 bytes for the second name with its two
    // extra ones, must leave a multiple of 3. Any remainder would mean that a three-byte character
    // was cut in the middle.
    EXPECT_EQ((p.size() - 1 - (p == part1 ? 13 : 15)) % 3, 0u) << "a character was cut: " << p;
  }
  EXPECT_NE(part1, part2);
  // A path instead of a plain name is refused, so nothing is made outside the opened folder.
  EXPECT_FALSE(dir->CreatePartFile("../x", &part1, &error));
  std::ofstream(root / "taken") << "keep";
  // An existing target makes the rename fail with EEXIST and keeps its 4 bytes.
  EXPECT_FALSE(dir->RenameFile(part2, "taken", &error));
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(FileBytes(root / "taken").size(), 4u);
  EXPECT_FALSE(dir->RenameFile(part2, "../out", &error));
  fs::create_symlink(root / "taken", root / "link");
  EXPECT_FALSE(dir->RenameFile("link", "moved", &error));  // links are not moved
  // Succeeds only because the two refused renames left the working file in place under its old
  // name.
  EXPECT_TRUE(dir->RenameFile(part2, "done", &error));
  EXPECT_TRUE(fs::exists(root / "done"));
  fs::remove_all(root);
}

TEST_F(WriterTest, DestinationChecksComeBeforeAnythingIsMade) {
  const uint32_t dir = AddDir(kRootId, "d");
  AddFile(dir, "a.bin", 10, 100);
  const uint32_t slot = Finish();
  RecoveryWriter w(engine, store, settings);
  std::ofstream(sandbox / "plain.txt") << "x";
  EXPECT_EQ(w.CheckDestination("", 0), "NeedSaveDir");
  // The path runs through a regular file, so no folder could ever be made there.
  EXPECT_EQ(w.CheckDestination((sandbox / "plain.txt" / "below").string(), 0), "SaveDirErr");
  // The missing folders are not created by the check; the nearest existing one above them is
  // judged instead.
  EXPECT_EQ(w.CheckDestination((sandbox / "new" / "deeper").string(), 100), "");  // judged by what exists
  EXPECT_FALSE(fs::exists(sandbox / "new"));
  // About 8 EiB of needed space, more than any real destination has free.
  EXPECT_EQ(w.CheckDestination(dest.string(), ~0ull / 2), "SavePartSmall");
  // A folder being scanned: inside it is refused, a sibling with a longer name is not.
  PartInfo folder = test::RegionOf("disk", 20000);
  // "scanned" begins with the same characters as "scan", so the check has to compare whole path
  // components, not just a prefix.
  folder.scopePath = (sandbox / "scan").string();
  engine.read.SetCurrentDevice(folder);
  EXPECT_EQ(w.CheckDestination((sandbox / "scan" / "out").string(), 100), "SaveDirInRecoverPart");
  EXPECT_EQ(w.CheckDestination((sandbox / "scanned").string(), 100), "");
  // The disk under the destination as the source: refused, and nothing made.
  std::string under;
  // Takes a device that really has a node in /dev. Where there is none, as on a tmpfs, the rest of
  // the test is skipped; the checks above have run by then.
  for (const auto& d : platform::DevicesUnderPath(dest.string()))
    if (fs::exists("/dev/" + d)) under = "/dev/" + d;
  if (under.empty()) GTEST_SKIP() << "no block device under " << dest;
  engine.read.SetCurrentDevice(test::RegionOf(under, 100));
  EXPECT_EQ(w.CheckDestination(dest.string(), 100), "SaveDirInRecoverPart");
  // Something must be checked first, or RecoverSelected would refuse for the empty selection and
  // not for the destination.
  store.SetCheckState(slot, kRootId, 1, true);
  EXPECT_FALSE(w.RecoverSelected((sandbox / "fresh").string(), kKeepWrittenPart));
  EXPECT_EQ(w.LastRefusal(), "SaveDirInRecoverPart");
  // The refusal must come before the destination folder is created, for a selection as well as for
  // a single item.
  EXPECT_FALSE(fs::exists(sandbox / "fresh"));
  EXPECT_FALSE(w.RecoverItem(slot, dir, (sandbox / "fresh2").string(), kKeepWrittenPart));
  EXPECT_FALSE(fs::exists(sandbox / "fresh2"));
}

TEST(RecoveryNames, SafeComponents) {
  // The NUL case is given with its length, or the string would end after "a". An empty name
  // becomes "_", so the result can always be used as a path component.
  struct {
    std::string in, out;
  } cases[] = {{"../x", ".._x"}, {".", "_."}, {"..", "_.."}, {"", "_"}, {"a:b", "a b"},
               {std::string("a\0b", 3), "a_b"}, {"ok.txt", "ok.txt"}};
  for (const auto& c : cases) EXPECT_EQ(SafeComponent(c.in), c.out);
  // 200 + 40 + 18 + 5 = 263 bytes, so the name must lose at least 8, and they must come from the
  // stem, not from ".jpeg".
  const std::string longName = SafeComponent(std::string(200, 'x') + std::string(40, 'y') + "界界界界界界.jpeg");
  EXPECT_LE(longName.size(), 255u);
  EXPECT_EQ(longName.substr(longName.size() - 5), ".jpeg");
  // Wildcards and control characters go, while the multi-byte character next to them must stay
  // intact.
  const std::string repaired = RepairComponent("a*b?c\x01界.txt");
  EXPECT_EQ(repaired.find_first_of("*?\x01"), std::string::npos);
  EXPECT_NE(repaired.find("界"), std::string::npos);
  EXPECT_EQ(RepairComponent("a*b"), RepairComponent("a*b"));  // repeatable
}

// Names that only differ past 255 bytes collide once cut; each still gets a
// numbered name of its own that fits, keeping its extension.
TEST(RecoveryNames, FreeNamesFitAndKeepTheirExtension) {
  const fs::path root = fs::temp_directory_path() / ("kestrun_names_" + std::to_string(getpid()));
  fs::create_directories(root);
  int error = 0;
  auto dir = platform::OutputDir::OpenRoot(root.string(), &error);
  ASSERT_TRUE(dir);
  std::string cjk;
  // The 267 bytes already exceed the limit, so the tails added below fall into the part that is
  // cut, and all four names become the same.
  for (int i = 0; i < 89; ++i) cjk += "\xE5\x90\x8D";  // 89 x 3 bytes
  std::vector<std::string> made;
  for (const char* tail : {"甲", "乙", "丙", "丁"}) {
    const std::string name = FreeName(*dir, SafeComponent(cjk + tail + ".Txt"));
    ASSERT_FALSE(name.empty()) << tail;
    EXPECT_LE(name.size(), 255u);
    // Both spellings are accepted because a numbered name gets its extension in lower case, while
    // an unnumbered one keeps it.
    EXPECT_TRUE(name.ends_with(".txt") || name.ends_with(".Txt")) << name;
    // Creating the file makes the name taken, which forces the next round to find a new number.
    ASSERT_TRUE(dir->CreateFile(name, &error)) << name;
    made.push_back(name);
  }
  // std::unique finds only neighbouring duplicates, so the names are sorted first.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
  // A folder called ".." on the disk stays readable when its name is taken twice.
  ASSERT_TRUE(dir->MakeSubdir(SafeComponent(".."), &error));
  // The number goes to the very end; the dots of "_.." must not be taken for the start of an
  // extension.
  EXPECT_EQ(FreeName(*dir, SafeComponent("..")), "_.. (1)");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kestrun
