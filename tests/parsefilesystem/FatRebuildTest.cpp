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

}  // namespace
}  // namespace kestrun
