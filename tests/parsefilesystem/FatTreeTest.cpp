#include <gtest/gtest.h>

#include "io/RegionForPath.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/parsefat/FatTree.h"
#include "support/Fixtures.h"
#include "support/MemoryDevice.h"
#include "support/OverlayVolume.h"
#include "support/TreeCheck.h"

namespace kestrun {
namespace {

TEST(FatTree, TheParsedTreesMatchWhatWasWritten) {
  for (const std::string fixture : {"fat16_basic", "fat32_basic"}) {
    SCOPED_TRACE(fixture);
    ReadContext ctx;
    SectorSource s(ctx);
    auto parts = test::OpenFixture(fixture, s);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].fsType, fixture == "fat16_basic" ? kFsFat16 : kFsFat32);
    PartInfo p = parts[0];
    ASSERT_TRUE(ParseFatPartition(s, p, FatTreeContext{}));
    test::ExpectTreeMatchesManifest(s, p, fixture);
    EXPECT_EQ(test::Paths(p).count("/Projects/2026/A rather long report name for testing.txt"), 1u);
  }
}

// Folders that one odd entry, a damaged FAT or a deleted folder's leftovers
// used to hide or empty: every file is listed in its live folder, whole.
TEST(FatTree, DamagedFoldersAreReadWhole) {
  for (const std::string fixture : {"fat32_found_dir", "fat32_free_dir_chain", "fat16_reused_cluster"}) {
    SCOPED_TRACE(fixture);
    ReadContext ctx;
    SectorSource s(ctx);
    auto parts = test::OpenFixture(fixture, s);
    ASSERT_EQ(parts.size(), 1u);
    PartInfo p = parts[0];
    ASSERT_TRUE(ParseFatPartition(s, p, FatTreeContext{}));
    test::ExpectTreeMatchesManifest(s, p, fixture);
  }
}

// A bit flipped in a live folder's ".." entry hides nothing: the entry is
// passed over and the files after it are read.
TEST(FatTree, ADamagedEntryIsPassedOver) {
  auto dev = std::make_shared<test::FileOverlayDevice>(test::FixtureImage("fat32_recycle_mixed"));
  dev->Sector(1293)[32] ^= 0x08;  // the ".." of /Documents becomes "&."
  test::OverlayVolume v(dev);
  ASSERT_TRUE(v.Open());
  PartInfo& p = v.volume;
  ASSERT_TRUE(ParseFatPartition(v.source, p, FatTreeContext{}));
  const auto paths = test::Paths(p);
  ASSERT_EQ(paths.count("/Documents/keep.txt"), 1u);
  EXPECT_TRUE(GetNode(p, paths.at("/Documents/keep.txt").first)->InUse());
}

TEST(FatTree, ALoopingChainEndsTheFileWhereItLoops) {
  // LOOP.BIN claims 4 GiB over three clusters whose chain leads back to its
  // first: its data is those three clusters, never the rest of the volume.
  ReadContext ctx;
  SectorSource s(ctx);
  PartInfo p = test::OpenFixture("fat32_loop_chain", s)[0];
  ASSERT_TRUE(ParseFatPartition(s, p, FatTreeContext{}));
  test::ExpectTreeMatchesManifest(s, p, "fat32_loop_chain");
  const auto paths = test::Paths(p);
  ASSERT_EQ(paths.count("/LOOP.BIN"), 1u);
  const FileNode* n = GetNode(p, paths.at("/LOOP.BIN").first);
  EXPECT_EQ(n->size, 0xFFFFFFFFu);
  uint64_t sectors = 0;
  for (const auto& f : GetFileFrags(p, n->id, &s)) sectors += f.sectorCount;
  EXPECT_EQ(sectors, 3u);
}

TEST(FatTree, DirectorySectorTestAndShortNames) {
  std::vector<uint8_t> s(512, 0);
  auto entry = [&](int i, const char* name11, uint8_t attr, uint16_t date = 0x5A21) {
    std::memcpy(&s[32 * i], name11, 11);
    s[32 * i + 11] = attr;
    PutU16(&s[32 * i + 24], date);
  };
  entry(0, "REPORT  TXT", 0x20);
  EXPECT_TRUE(IsFatDirectorySector(s.data(), s.size()));
  entry(1, "BAD     TXT", 0x20, static_cast<uint16_t>((44 << 9) | (13 << 5) | 1));  // month 13
  EXPECT_FALSE(IsFatDirectorySector(s.data(), s.size()));
  std::fill(s.begin(), s.end(), 0);
  entry(0, "A*B     TXT", 0x20);
  EXPECT_FALSE(IsFatDirectorySector(s.data(), s.size()));
  std::fill(s.begin(), s.end(), 0);
  entry(0, "OK      TXT", 0x20);
  s[100] = 1;  // bytes after the end marker
  EXPECT_FALSE(IsFatDirectorySector(s.data(), s.size()));

  PartInfo p;
  p.fsType = kFsFat32;
  p.bootSector[13] = 1;
  AddRootAndLost(p, "Lost");
  std::vector<uint8_t> dir(64, 0);
  std::memcpy(dir.data(), "\xE5RL0001 TMP", 11);
  dir[11] = 0x20;
  ParseDirectoryEntries(p, dir.data(), dir.size(), kRootId, true, false);
  bool found = false;
  for (uint32_t id = 6; id < p.nodeCount; ++id)
    if (const FileNode* n = GetNode(p, id)) found = found || n->name == "!RL0001.TMP";
  EXPECT_TRUE(found);
}

TEST(FatTree, DeletedLongNamesCutAtAClusterStartKeepTheirExtension) {
  // Deleted long-name entries followed by their deleted short entry; the
  // sequence numbers are gone (0xE5).
  auto longEntry = [](uint8_t* e, const std::u16string& chars) {
    static const int kOffsets[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    e[0] = 0xE5;
    e[11] = 0x0F;
    for (int i = 0; i < 13; ++i) {
      const char16_t c = i < static_cast<int>(chars.size()) ? chars[i] : (i == static_cast<int>(chars.size()) ? 0 : 0xFFFF);
      e[kOffsets[i]] = static_cast<uint8_t>(c);
      e[kOffsets[i] + 1] = static_cast<uint8_t>(c >> 8);
    }
  };
  struct Case {
    std::u16string firstPart;  // the part the cluster holds
    const char* shortName;
    std::string expected;
  } cases[] = {
      {u"a_long_file_n", "\xE5" "_LONG~1BIN", "a_long_file_n.bin"},  // the rest was in the cluster before
      {u"Holiday.jpg", "\xE5" "OLIDAY JPG" , "Holiday.jpg"},           // whole: ends inside the entry
      {u"ABCDEFGHI.TXT", "\xE5" "BCDEF~1TXT", "ABCDEFGHI.TXT"},     // 13 characters, extension already there
      {u"README_FILE_X", "\xE5" "EADME~1   ", "README_FILE_X"},     // no extension to take
      {u"draft v6.docx", "\xE5" "RAFTV~1DOC", "draft v6.docx"},     // whole: the short extension begins its own
      {u"my notes.mark", "\xE5" "YNOTE~1TXT", "my notes.mark.txt"}, // another extension: the short one is added
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    PartInfo p;
    p.fsType = kFsFat32;
    p.bootSector[13] = 1;
    AddRootAndLost(p, "Lost");
    std::vector<uint8_t> dir(96, 0);
    longEntry(dir.data(), c.firstPart);
    std::memcpy(dir.data() + 32, c.shortName, 11);
    dir[32 + 11] = 0x20;
    ParseDirectoryEntries(p, dir.data(), dir.size(), kRootId, true, false);
    std::set<std::string> names;
    for (uint32_t id = 6; id < p.nodeCount; ++id)
      if (const FileNode* n = GetNode(p, id)) names.insert(n->name);
    EXPECT_EQ(names.count(c.expected), 1u);
  }
}

// Deleted files come back under their own names: long names that fill
// their entries exactly (13, 26 characters) with extensions longer than
// three letters, and camera names whose lost first letter the folder's
// other names give.
TEST(FatTree, DeletedFilesKeepTheirNames) {
  for (const std::string fixture : {"fat16_long_extensions", "fat32_camera"}) {
    SCOPED_TRACE(fixture);
    ReadContext ctx;
    SectorSource s(ctx);
    auto parts = test::OpenFixture(fixture, s);
    ASSERT_EQ(parts.size(), 1u);
    PartInfo p = parts[0];
    ASSERT_TRUE(ParseFatPartition(s, p, FatTreeContext{}));
    test::ExpectTreeMatchesManifest(s, p, fixture);
    if (fixture != "fat32_camera") continue;
    const auto paths = test::Paths(p);
    auto restored = [&](const std::string& path) {
      const auto it = paths.find(path);
      return it != paths.end() && (GetNode(p, it->second.first)->flags & kNodeNameRestored);
    };
    EXPECT_TRUE(restored("/DCIM/100CAMER/DSC_2242.JPG"));
    EXPECT_TRUE(restored("/DCIM/100CAMER/DSC_2244.JPG"));
    EXPECT_FALSE(restored("/DCIM/100CAMER/DSC_2240.JPG"));  // in use: its name is on disk
    EXPECT_FALSE(restored("/DCIM/100CAMER/Dsc_2246.jpg"));  // its long name is on disk
    // ASC_0001.JPG and DSC_0002.JPG disagree: the letter stays unknown.
    EXPECT_EQ(paths.count("/DCIM/MIXED/!SC_0003.JPG"), 1u);
    EXPECT_FALSE(restored("/DCIM/MIXED/!SC_0003.JPG"));
  }
}

TEST(FatTree, ALostFirstLetterIsTakenOnlyWhenTheFolderIsSure) {
  struct Case {
    std::vector<const char*> names;  // 11-byte short names; 0xE5 first: deleted
    std::string expected;
    bool restored;
  } cases[] = {
      {{"DSC_0001JPG", "DSC_0002JPG", "\xE5SC_0003JPG"}, "DSC_0003.JPG", true},
      {{"DSC_0001JPG", "\xE5SC_0003JPG"}, "!SC_0003.JPG", false},                 // one name is not enough
      {{"DSC_0001JPG", "ASC_0002JPG", "DSC_0004JPG", "\xE5SC_0003JPG"}, "!SC_0003.JPG", false},  // they disagree
      {{"DSC_0001JPG", "DSC_0002JPG", "\xE5MG_0003JPG"}, "!MG_0003.JPG", false},  // another form
      {{"DSC_0001JPG", "DSC_0002JPG", "\xE5SC_0003MOV"}, "!SC_0003.MOV", false},  // another extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    PartInfo p;
    p.fsType = kFsFat32;
    p.bootSector[13] = 1;
    AddRootAndLost(p, "Lost");
    std::vector<uint8_t> dir(32 * (c.names.size() + 1), 0);
    for (size_t i = 0; i < c.names.size(); ++i) {
      std::memcpy(&dir[32 * i], c.names[i], 11);
      dir[32 * i + 11] = 0x20;
      PutU16(&dir[32 * i + 26], static_cast<uint16_t>(10 + i));
      PutU32(&dir[32 * i + 28], 100);
    }
    ParseDirectoryEntries(p, dir.data(), dir.size(), kRootId, true, false);
    const FileNode* deleted = nullptr;
    for (uint32_t id = 6; id < p.nodeCount; ++id)
      if (const FileNode* n = GetNode(p, id); n && !n->InUse()) deleted = n;
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(deleted->name, c.expected);
    EXPECT_EQ((deleted->flags & kNodeNameRestored) != 0, c.restored);
  }
}

TEST(FatTree, LoopingDirectoryChainsAreReadOnce) {
  // A FAT32 volume whose root chain loops back on itself.
  ReadContext ctx;
  SectorSource s(ctx);
  PartInfo p = test::OpenFixture("fat32_basic", s)[0];
  std::set<uint64_t> visited;
  ASSERT_TRUE(ReadFat(s, p, visited));
  PutU32(p.fatTable->data() + 2 * 4, 2);  // cluster 2 -> 2
  FatTreeContext c;
  ParseFatPartition(s, p, c);  // must end
  // The root's cluster was read once: each of its entries is one node.
  std::map<std::string, int> rootNames;
  for (uint32_t id = 1; id < p.nodeCount; ++id)
    if (const FileNode* n = GetNode(p, id); n && n->parentId == kRootId && id != kRootId) ++rootNames[n->name];
  EXPECT_EQ(rootNames["filler.bin"], 1);
  EXPECT_EQ(rootNames["Projects"], 1);
  for (const auto& [name, count] : rootNames) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace kestrun

#include "parsefilesystem/parseexfat/ExfatTree.h"

namespace kestrun {
namespace {

TEST(ExfatTree, TheParsedTreeMatchesWhatWasWritten) {
  ReadContext ctx;
  SectorSource s(ctx);
  auto parts = test::OpenFixture("exfat_basic", s);
  ASSERT_EQ(parts.size(), 1u);
  ASSERT_EQ(parts[0].fsType, kFsExfat);
  PartInfo p = parts[0];
  ASSERT_TRUE(ParseExfatPartition(s, p, ExfatTreeContext{}));
  test::ExpectTreeMatchesManifest(s, p, "exfat_basic");
  EXPECT_EQ(p.label, "KESTRUNXFAT");
}

TEST(ExfatTree, ALiveFolderKeepsTheClusterOfADeletedOne) {
  ReadContext ctx;
  SectorSource s(ctx);
  auto parts = test::OpenFixture("exfat_reused_cluster", s);
  ASSERT_EQ(parts.size(), 1u);
  PartInfo p = parts[0];
  ASSERT_TRUE(ParseExfatPartition(s, p, ExfatTreeContext{}));
  test::ExpectTreeMatchesManifest(s, p, "exfat_reused_cluster");
}

TEST(ExfatTree, EntrySetsWithOverlongNamesEndTheFolder) {
  PartInfo p;
  p.fsType = kFsExfat;
  p.bootSector[109] = 3;
  AddRootAndLost(p, "Lost");
  std::vector<uint8_t> dir(32 * 20, 0);
  dir[0] = 0x85;
  dir[1] = 19;  // a stream and 18 name entries: 270 characters
  dir[32] = 0xC0;
  for (int i = 2; i < 20; ++i) {
    dir[32 * i] = 0xC1;
    for (int c = 0; c < 15; ++c) dir[32 * i + 2 + 2 * c] = 'a';
  }
  std::vector<ExfatDirRef> folders;
  ParseEntrySets(p, dir.data(), dir.size(), kRootId, false, folders);
  bool found = false;
  for (uint32_t id = 6; id < p.nodeCount; ++id)
    if (const FileNode* n = GetNode(p, id)) found = found || n->name.size() < 260;
  EXPECT_TRUE(found);  // kept with the name so far
}

}  // namespace
}  // namespace kestrun

namespace kestrun {
namespace {

TEST(FatTree, DeletedFilesModesReadChunksWithFreeClusters) {
  ReadContext ctx;
  SectorSource s(ctx);
  PartInfo p = test::OpenFixture("fat32_basic", s)[0];
  std::set<uint64_t> visited;
  ASSERT_TRUE(ReadFat(s, p, visited));
  const uint64_t chunks = (s.LastLba + 1 + 16383) / 16384;
  EXPECT_EQ(ChunksWithFreeFatClusters(p, 0, (chunks - 1) * 16384).size(), chunks);  // a nearly empty volume
  // Everything in use: nothing to read.
  auto full = p;
  full.fatTable = std::make_shared<std::vector<uint8_t>>(*p.fatTable);
  for (size_t i = 8; i + 4 <= full.fatTable->size(); i += 4) PutU32(full.fatTable->data() + i, 0x0FFFFFFF);
  EXPECT_TRUE(ChunksWithFreeFatClusters(full, 0, (chunks - 1) * 16384).empty());
}

}  // namespace
}  // namespace kestrun

namespace kestrun {
namespace {

TEST(FatTree, DeletedFat32FilesArePlacedByTheirContent) {
  // photo.jpg's neighbours point it at a deleted filler's zeros, and
  // photo2.jpg lies at 2 x 65,536 + its recorded cluster: both are found by
  // what their first sector holds.
  ReadContext ctx;
  SectorSource s(ctx);
  PartInfo p = test::OpenFixture("fat32_relocate", s)[0];
  ASSERT_TRUE(ParseFatPartition(s, p, FatTreeContext{}));
  test::ExpectTreeMatchesManifest(s, p, "fat32_relocate");
}

// Neighbours in use propose their high half with a deleted file's recorded
// cluster; the proposal is taken only where it holds the file (data, and a
// last sector filled as far as the size says), and the entry's own place
// wins when it passes the same test.
TEST(FatTree, DeletedFat32FilesFollowTheirNeighboursOnlyWhereTheFileLies) {
  constexpr uint32_t kRecorded = 100, kProposed = (1u << 16) + kRecorded;
  constexpr uint64_t kDataStart = 34;  // 32 reserved sectors, two FATs of one sector
  auto lbaOf = [](uint64_t k) { return kDataStart + k - 2; };
  enum Fill { kBlank, kFits, kTooFull };
  struct {
    Fill own, proposed;
    uint32_t expected;
  } cases[] = {
      {kBlank, kFits, kProposed},
      {kFits, kFits, kRecorded},       // a tie keeps the entry's own place
      {kFits, kBlank, kRecorded},      // a blank place never wins over data
      {kBlank, kTooFull, kRecorded},   // a proposal that fails the fill test is not taken
      {kTooFull, kFits, kProposed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.own) + "/" + std::to_string(c.proposed));
    PartInfo p;
    p.fsType = kFsFat32;
    uint8_t* b = p.bootSector.data();
    PutU16(b + 11, 512);
    b[13] = 1;
    PutU16(b + 14, 32);
    b[16] = 2;
    PutU32(b + 32, 70000);
    PutU32(b + 36, 1);
    PutU32(b + 44, 2);
    p.sectorCount = 70000;
    p.fatTable = std::make_shared<std::vector<uint8_t>>(70000 * 4, 0);
    AddRootAndLost(p, "Lost");
    auto add = [&](uint32_t id, uint16_t kind, uint32_t cluster, uint32_t created) {
      FileNode n;
      n.id = id;
      n.parentId = kRootId;
      n.name = "f" + std::to_string(id) + ".bin";
      n.flags = kind;
      n.created = created;
      n.size = 1000;  // two sectors, the second filled for 488 bytes
      n.blob.resize(4);
      PutU32(n.blob.data(), cluster);
      AddNode(p, n, false);
    };
    add(10, kKindFile, (1u << 16) + 7, 1000);  // in use, far in time
    add(11, kKindDeletedFile, kRecorded, 5000);
    auto dev = std::make_shared<test::MemoryDevice>(lbaOf(kProposed) + 8);
    auto put = [&](uint64_t k, Fill f) {
      if (f == kBlank) return;
      uint8_t* first = dev->bytes().data() + lbaOf(k) * 512;
      std::memset(first, 0x5A, f == kTooFull ? 1024 : 1000);
    };
    put(kRecorded, c.own);
    put(kProposed, c.proposed);
    ReadContext ctx;
    test::DiskShelf shelf;
    shelf.Add("d", dev);
    shelf.Install(ctx);
    SectorSource s(ctx);
    ASSERT_TRUE(OpenSource(test::RegionOf("d", lbaOf(kProposed) + 8), s));
    RelocateDeletedFiles(s, p, 6, p.nodeCount, true, FatTreeContext{});
    EXPECT_EQ(FatFirstCluster(p, *GetNode(p, 11)), c.expected);
    EXPECT_EQ(GetNode(p, 11)->firstLba, lbaOf(c.expected));  // the listed place is the place read
    EXPECT_EQ(FatFirstCluster(p, *GetNode(p, 10)), (1u << 16) + 7);  // files in use stay
  }
}

}  // namespace
}  // namespace kestrun

namespace kestrun {
namespace {

// One unreadable sector beside a structure loses that sector only: the
// root folder and every file stay listed whatever sector around it fails,
// even one of the tables or one inside the FAT16 root area. A bad sector
// that is itself a folder loses what only that folder lists.
TEST(FatTree, AnUnreadableSectorLosesOnlyWhatItHolds) {
  struct {
    const char* fixture;
    uint64_t bad;
    std::string lost;  // paths under it may be missing
  } cases[] = {
      {"fat32_basic", 1291, "-"},  // the last sector of the second table, just before the root
      {"fat32_basic", 1288, "-"},
      {"fat32_basic", 32, "-"},   // the first table's first sector
      {"fat32_basic", 662, "-"},  // the second table's first sector
      {"fat32_basic", 1293, "/Projects/"},
      {"fat32_basic", 1295, "/照片/"},
      {"fat16_basic", 320, "-"},  // in the root area, after its entries
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.bad));
    auto dev = std::make_shared<test::FileOverlayDevice>(test::FixtureImage(c.fixture));
    dev->errorLbas = {c.bad};
    test::OverlayVolume v(dev);
    ASSERT_TRUE(v.Open());
    PartInfo& p = v.volume;
    SectorSource& s = v.source;
    ASSERT_TRUE(ParseFatPartition(s, p, FatTreeContext{}));
    const auto paths = test::Paths(p);
    for (const auto& m : test::Manifest(c.fixture)) {
      if (m.state == "live" && m.path.rfind(c.lost, 0) != 0) {
        EXPECT_EQ(paths.count(m.path), 1u) << m.path;
      }
    }
  }
}

}  // namespace
}  // namespace kestrun
