#include <gtest/gtest.h>

#include "parsefilesystem/parsefat/FatRebuild.h"
#include "parsefilesystem/parsefat/FatTree.h"
#include "support/TreeCheck.h"

namespace kestrun {
namespace {

TEST(FatRebuild, QuickFormattedFat32GivesItsOldFoldersBack) {
  ReadContext ctx;
  SectorSource s(ctx);
  auto parts = test::OpenFixture("fat32_reformatted", s);
  ASSERT_EQ(parts.size(), 1u);
  std::set<uint64_t> visited;
  FatTreeContext fc;
  fc.visited = &visited;
  ASSERT_TRUE(ParseFatPartition(s, parts[0], fc));
  EXPECT_EQ(parts[0].fileCount, 0u);  // the new volume is empty

  std::vector<FatHit> hits;
  CollectFatStructures(s, 0, s.LastLba + 1, hits);
  FatRebuildContext rc;
  rc.visited = &visited;
  FatRebuildPass(s, hits, parts, rc);
  ASSERT_EQ(parts.size(), 2u);
  PartInfo& rebuilt = parts[1];
  EXPECT_EQ(rebuilt.fsType, kFsFat32Rebuilt);
  // Every old file is back with its content, in its old folder (named by
  // its cluster, since the old root is gone).
  auto paths = test::Paths(rebuilt);
  size_t intact = 0;
  const auto manifest = test::Manifest("fat32_reformatted");
  for (const auto& m : manifest) {
    const std::string tail = m.path.substr(m.path.find('/', 1));  // below the lost top folder
    for (const auto& [path, info] : paths) {  // any folder: the old names of the top folders are lost
      if (path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0) continue;
      const FileNode* n = GetNode(rebuilt, info.first);
      if (n->size == m.size && test::Sha256(test::Content(s, rebuilt, *n)) == m.sha256) {
        ++intact;
        break;
      }
    }
  }
  EXPECT_EQ(intact, manifest.size());
  RecordProperty("old_files_recovered", static_cast<int>(intact));
}

TEST(FatRebuild, DigestsAndVotes) {
  std::vector<uint8_t> s(512, 0);
  auto put = [&](int i, const char* name, uint8_t attr, uint32_t cluster, uint32_t size) {
    std::memcpy(&s[32 * i], name, 11);
    s[32 * i + 11] = attr;
    PutU16(&s[32 * i + 20], static_cast<uint16_t>(cluster >> 16));
    PutU16(&s[32 * i + 26], static_cast<uint16_t>(cluster));
    PutU32(&s[32 * i + 28], size);
  };
  put(0, ".          ", 0x10, 10, 0);
  put(1, "..         ", 0x10, 0, 0);
  put(2, "A       JPG", 0x20, 20, 100);
  FatDirDigest d;
  ASSERT_TRUE(MakeFatDirDigest(s.data(), d));
  EXPECT_EQ(d.sectorForm, 2u);
  EXPECT_EQ(d.dotCluster, 10u);
  put(3, "B       JPG", 0x20, 20, 100);  // the same cluster twice
  EXPECT_FALSE(MakeFatDirDigest(s.data(), d));
  put(3, "\xE5" "B      JPG", 0x20, 0x7FFFFFFF, 100);  // deleted: its cluster is not checked
  EXPECT_TRUE(MakeFatDirDigest(s.data(), d));

  // A "." at cluster 10 found at sector 10000 votes for (9936, 8), (9984, 2) ...
  std::vector<DirRun> runs;
  for (int i = 0; i < 12; ++i) {
    DirRun r;
    r.first = 10000 + 8 * i;
    r.length = 1;
    r.digest.sectorForm = 2;
    r.digest.dotCluster = 10 + i;
    runs.push_back(r);
  }
  auto votes = VoteDataStarts(runs);
  ASSERT_FALSE(votes.empty());
  EXPECT_EQ(votes[0].votes, 12u);
  EXPECT_EQ(votes[0].dataStart, 9936u);
  EXPECT_EQ(votes[0].clusterSectors, 8u);
  runs.resize(4);  // a single remaining vote of 4 stays ...
  votes = VoteDataStarts(runs);
  ASSERT_EQ(votes.size(), 1u);
  runs.resize(3);  // ... of 3 is dropped
  EXPECT_TRUE(VoteDataStarts(runs).empty());
}

TEST(FatRebuild, LoneDirectorySectorsStartARunOnlyBesideAnotherHit) {
  auto hit = [](uint64_t lba, uint8_t shortCount) {
    FatHit h;
    h.lba = lba;
    h.kind = 229;
    h.digest.sectorForm = 3;
    h.digest.shortCount = shortCount;
    return h;
  };
  struct Case {
    std::vector<FatHit> hits;
    std::vector<std::pair<uint64_t, uint32_t>> runs;  // first, length
  };
  const std::vector<Case> cases = {
      {{hit(100, 16)}, {}},                                  // alone and full: dropped
      {{hit(100, 3)}, {{100, 1}}},                           // alone, a folder's end: kept
      {{hit(100, 16), hit(101, 3)}, {{100, 2}}},             // the next sector is a hit: a run
      {{hit(100, 16), hit(101, 3), hit(105, 16)}, {{100, 2}}},              // a full sector keeps the run open
      {{hit(100, 16), hit(101, 16), hit(105, 3)}, {{100, 2}, {105, 1}}},    // still open: a new run begins
      {{hit(100, 16), hit(102, 16), hit(103, 2)}, {{102, 2}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto runs = GatherDirRuns(cases[i].hits, {});
    std::vector<std::pair<uint64_t, uint32_t>> got;
    for (const auto& r : runs) got.emplace_back(r.first, r.length);
    EXPECT_EQ(got, cases[i].runs);
  }
}

}  // namespace
}  // namespace kestrun

#include "parsefilesystem/parseexfat/ExfatRebuild.h"

namespace kestrun {
namespace {

TEST(ExfatRebuild, VolumeWithoutBootRegionIsRebuiltFromItsDirectories) {
  ReadContext ctx;
  SectorSource s(ctx);
  EXPECT_TRUE(test::OpenFixture("exfat_noboot", s).empty());  // no boot sector: no partition
  std::vector<ExfatDirSummary> groups;
  CollectExfatStructures(s, 0, s.LastLba + 1, groups);
  ASSERT_FALSE(groups.empty());
  EXPECT_EQ(groups[0].kind, 1u);  // the root's first sector
  std::vector<PartInfo> parts;
  ExfatRebuildContext rc;
  GetExfatPartInfo(s, groups, parts, rc);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].fsType, kFsExfatRebuilt);
  EXPECT_EQ(ByteView(parts[0].bootSector.data(), 512).u32(88).value_or(0), 4096u);  // the heap start, voted
  test::ExpectTreeMatchesManifest(s, parts[0], "exfat_noboot");
}

TEST(ExfatRebuild, FragmentedFilesWithoutTheirFatGiveOnlyWhatIsKnown) {
  // first.bin and second.bin grew in turn; the FAT's first sector is gone
  // with the boot region. Each gives its first cluster (its own data) and
  // stays short of its size, so recovery lists it as damaged, not whole.
  ReadContext ctx;
  SectorSource s(ctx);
  EXPECT_TRUE(test::OpenFixture("exfat_noboot_fragmented", s).empty());
  std::vector<ExfatDirSummary> groups;
  CollectExfatStructures(s, 0, s.LastLba + 1, groups);
  std::vector<PartInfo> parts;
  GetExfatPartInfo(s, groups, parts, ExfatRebuildContext{});
  ASSERT_EQ(parts.size(), 1u);
  PartInfo& p = parts[0];
  auto paths = test::Paths(p);
  for (const auto& m : test::Manifest("exfat_noboot_fragmented")) {
    SCOPED_TRACE(m.path);
    ASSERT_EQ(paths.count(m.path), 1u);
    const FileNode* n = GetNode(p, paths[m.path].first);
    EXPECT_EQ(n->size, m.size);
    const auto content = test::Content(s, p, *n);
    if (m.path.ends_with(".txt")) {
      EXPECT_EQ(test::Sha256(content), m.sha256);
      continue;
    }
    // The start of the file as written: SHA-256 blocks chained from its seed.
    const std::string seed = m.path.ends_with("first.bin") ? "first" : "second";
    std::vector<uint8_t> block(seed.begin(), seed.end()), expected;
    unsigned char d[32];
    unsigned len = 0;
    EVP_Digest(block.data(), block.size(), d, &len, EVP_sha256(), nullptr);
    while (expected.size() < 4096) {
      EVP_Digest(d, 32, d, &len, EVP_sha256(), nullptr);
      expected.insert(expected.end(), d, d + 32);
    }
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(content, expected);
  }
}

TEST(ExfatRebuild, SummariesOfDirectorySectors) {
  std::vector<uint8_t> dir(512, 0);
  auto set = [&](int i, uint8_t type, uint8_t second) {
    dir[32 * i] = type;
    dir[32 * i + 1] = second;
  };
  set(0, 0x85, 2);
  PutU16(&dir[4], 0x10);  // a folder
  set(1, 0xC0, 3);
  PutU64(&dir[32 + 8], 8192);
  PutU32(&dir[32 + 20], 77);
  set(2, 0xC1, 0);
  dir[66] = 'A';
  auto s = MakeExfatDirSummary(dir.data(), dir.size(), 1234);
  EXPECT_EQ(s.kind, 2u);
  EXPECT_EQ(s.dirLength, 8192u);
  EXPECT_EQ(s.dirLengthCount, 1u);
  ASSERT_EQ(s.items.size(), 1u);
  EXPECT_EQ(s.items[0].type, 231);
  EXPECT_EQ(s.items[0].firstCluster, 77u);
  EXPECT_EQ(s.highestCluster, 77u);
  EXPECT_EQ(s.sectorSpan, 1u);
}

}  // namespace
}  // namespace kestrun
