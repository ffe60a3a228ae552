/*
 * Builds small node tables by hand and checks how they become a browsable tree, and how that tree
 * is then split, filtered, compacted or merged. Nodes are added with just a parent id;
 * RebuildChildLists then derives child lists, totals and the place of orphans, so the tests call
 * it before the steps that work on the tree. Results are mostly checked through PathOf, which
 * follows parent ids and so shows where a node ended up. The final test covers the packed time
 * format by itself.
 */
#include <gtest/gtest.h>

#include "content/FileTypes.h"
#include "results/NodeTable.h"
#include "results/PackedTime.h"

namespace kestrun {
namespace {

FileNode Node(uint32_t id, uint32_t parent, const char* name, uint16_t kind, uint64_t size = 0) {
  FileNode n;
  n.id = id;
  n.parentId = parent;
  n.name = name;
  n.flags = kind;
  n.size = size;
  return n;
}

// Climbs the parent ids up to the root and puts each name in front. A missing node gives "?".
// After 100 steps it gives up, so a loop among the parents yields a long path without "/Lost/" at
// its front, not a hang.
std::string PathOf(PartInfo& p, uint32_t id) {
  std::string path;
  for (int guard = 0; id != kRootId && guard < 100; ++guard) {
    const FileNode* n = GetNode(p, id);
    if (!n) return "?";
    path = "/" + n->name + path;
    id = n->parentId;
  }
  return path;
}

// Every test starts with just the root, id 5, and the lost-files folder, id 4, in the table;
// literal parents 5 and 4 below mean these two.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p.fsType = kFsNtfs;
    AddRootAndLost(p, "Lost");
  }
  PartInfo p;
};

TEST_F(TreeTest, OrphansAreCollectedByTheirMissingParent) {
  AddNode(p, Node(10, 5, "docs", kKindDir), false);
  AddNode(p, Node(11, 10, "a.txt", kKindFile, 100), false);
  AddNode(p, Node(12, 11, "under-a-file.txt", kKindFile, 5), false);  // parent is a file
  AddNode(p, Node(13, 777, "x.jpg", kKindDeletedFile, 7), false);
  AddNode(p, Node(14, 777, "y.jpg", kKindDeletedFile, 9), false);
  // Nodes 13 and 14 share the missing parent 777 and so one folder, Dir00000777. Node 11 exists
  // but is a file and cannot hold children, so node 12 goes to Dir00000011.
  RebuildChildLists(p, true);
  EXPECT_EQ(PathOf(p, 11), "/docs/a.txt");
  EXPECT_EQ(PathOf(p, 12), "/Lost/Dir00000011/under-a-file.txt");
  EXPECT_EQ(PathOf(p, 13), "/Lost/Dir00000777/x.jpg");
  EXPECT_EQ(PathOf(p, 14), "/Lost/Dir00000777/y.jpg");
  EXPECT_EQ(GetNode(p, 13)->typeId, 46);  // from the extension
  EXPECT_EQ(p.fileCount, 4u);
  // Sizes add up into folders: docs has a.txt's 100 bytes, without the 5 of the file that claimed
  // a.txt as its parent.
  EXPECT_EQ(GetNode(p, 10)->size, 100u);
  EXPECT_EQ(GetNode(p, kLostId)->subtreeFiles, 3);
}

TEST_F(TreeTest, ParentLoopsDoNotHideFiles) {
  // Nodes 20 and 21 name each other as parent, so neither leads to the root. The rebuild has to
  // break the loop and hang the branch under the lost-files folder.
  AddNode(p, Node(20, 21, "a", kKindDir), false);
  AddNode(p, Node(21, 20, "b", kKindDir), false);
  AddNode(p, Node(22, 21, "inside.txt", kKindFile, 3), false);
  RebuildChildLists(p, true);
  EXPECT_NE(PathOf(p, 22), "?");
  EXPECT_EQ(PathOf(p, 22).rfind("/Lost/", 0), 0u);
  EXPECT_EQ(p.fileCount, 1u);
}

TEST_F(TreeTest, LostFolderSplitsAbove300) {
  for (uint32_t count : {300u, 301u}) {
    PartInfo t;
    AddRootAndLost(t, "Lost");
    for (uint32_t i = 0; i < count; ++i) AddNode(t, Node(100 + i, 4, "f.bin", kKindDeletedFile), false);
    RebuildChildLists(t, true);
    SplitLostFolder(t);
    const auto& kids = GetNode(t, kLostId)->children;
    if (count == 300) {
      EXPECT_EQ(kids.size(), 300u);
    } else {
      ASSERT_EQ(kids.size(), 2u);
      EXPECT_EQ(GetNode(t, kids[0])->name, "000");
      EXPECT_EQ(GetNode(t, kids[0])->children.size(), 300u);
      EXPECT_EQ(GetNode(t, kids[1])->name, "001");
      EXPECT_EQ(GetNode(t, kids[1])->children.size(), 1u);
      // Id 400 is 100 + 300, the 301st file; its own parent id must change along with the child
      // lists.
      EXPECT_EQ(GetNode(t, 400)->parentId, kids[1]);
    }
  }
}

// Every command reads volumes through the same steps, some twice: a lost-files
// folder already divided (more than 300 folders of 300) is not divided again.
TEST_F(TreeTest, LostFolderSplitsOnce) {
  PartInfo t;
  AddRootAndLost(t, "Lost");
  // 90301 files make 301 full folders and one with a single file, 302 in all. That is again more
  // than 300 children, so the count alone cannot tell that the split was done.
  const uint32_t count = 300 * 301 + 1;
  for (uint32_t i = 0; i < count; ++i) AddNode(t, Node(100 + i, 4, "f.bin", kKindDeletedFile), false);
  RebuildChildLists(t, true);
  SplitLostFolder(t);
  ASSERT_EQ(GetNode(t, kLostId)->children.size(), 302u);
  SplitLostFolder(t);
  const auto& kids = GetNode(t, kLostId)->children;
  ASSERT_EQ(kids.size(), 302u);
  EXPECT_EQ(GetNode(t, kids[0])->children.size(), 300u);
  EXPECT_EQ(GetNode(t, kids[301])->name, "301");
}

TEST_F(TreeTest, ViewsSplitInUseAndDeletedFiles) {
  AddNode(p, Node(10, 5, "live", kKindDir), false);
  AddNode(p, Node(11, 10, "keep.txt", kKindFile, 10), false);
  AddNode(p, Node(12, 10, "gone.txt", kKindDeletedFile, 20), false);
  AddNode(p, Node(13, 5, "removed-dir", kKindDeletedDir), false);
  AddNode(p, Node(14, 13, "live-inside-deleted.txt", kKindFile, 30), false);
  RebuildChildLists(p, true);
  // Mode 1 makes two views, in-use files first and deleted ones second; mode 2, at the end, makes
  // one.
  auto views = MakeViews(p, 1, false);
  ASSERT_EQ(views.size(), 2u);
  PartInfo& inUse = views[0];
  PartInfo& deleted = views[1];
  EXPECT_EQ(inUse.viewKind, 1u);
  EXPECT_TRUE(GetNode(inUse, 11));
  EXPECT_FALSE(GetNode(inUse, 12));
  EXPECT_FALSE(GetNode(inUse, 14));  // in use, but inside a deleted folder
  EXPECT_FALSE(GetNode(inUse, 13));
  EXPECT_EQ(inUse.fileCount, 1u);
  EXPECT_EQ(deleted.viewKind, 2u);
  EXPECT_FALSE(GetNode(deleted, 11));
  EXPECT_TRUE(GetNode(deleted, 12));
  // A file not marked deleted still follows its deleted folder, so the deleted view counts two
  // files: 12 and 14.
  EXPECT_TRUE(GetNode(deleted, 14));
  EXPECT_EQ(deleted.fileCount, 2u);
  // The two views own separate tables.
  GetNode(deleted, 12)->name = "changed";
  EXPECT_EQ(MakeViews(p, 2, false).size(), 1u);
}

TEST_F(TreeTest, FilteringUnselectedTypesDropsEmptyFolders) {
  FileTypeCatalogue cat;
  cat.BuildCatalogue(nullptr, false);
  std::vector<FileCategoryEntry> cats;
  std::vector<FileTypeEntry> types;
  cat.CopyCategories(cats, true);
  cat.CopyTypes(types, true);
  // The list is indexed by type id, and 46 is the id a .jpg name received in the orphan test. The
  // change acts on a copy and counts once SetSelection hands it back.
  types[46].selected = false;  // jpg
  cat.SetSelection(cats, types);
  AddNode(p, Node(10, 5, "pics", kKindDir), false);
  AddNode(p, Node(11, 10, "a.jpg", kKindFile, 5), false);
  AddNode(p, Node(12, 5, "b.txt", kKindFile, 6), false);
  RebuildChildLists(p, true);
  FilterSelectedTypes(p, cat);
  EXPECT_FALSE(GetNode(p, 11));
  // The folder goes too, since its single file was filtered out.
  EXPECT_FALSE(GetNode(p, 10));
  EXPECT_TRUE(GetNode(p, 12));
  EXPECT_EQ(p.fileCount, 1u);
}

TEST_F(TreeTest, CompactionKeepsEveryRelation) {
  AddNode(p, Node(10, 5, "d", kKindDir), false);
  AddNode(p, Node(60000, 10, "deep", kKindDir), false);
  AddNode(p, Node(60001, 60000, "f1.txt", kKindFile, 1), false);
  AddNode(p, Node(150000, 60000, "f2.txt", kKindFile, 2), false);
  RebuildChildLists(p, true);
  CompactNodes(p);
  EXPECT_LT(p.nodeCount, 50u);
  // Compaction renumbers nodes, so the files are looked up by name. Zero can stand for "not found"
  // because the search starts at id 1.
  uint32_t f1 = 0, f2 = 0;
  for (uint32_t id = 1; id < p.nodeCount; ++id) {
    if (const FileNode* n = GetNode(p, id)) {
      if (n->name == "f1.txt") f1 = id;
      if (n->name == "f2.txt") f2 = id;
    }
  }
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(PathOf(p, f1), "/d/deep/f1.txt");
  EXPECT_EQ(PathOf(p, f2), "/d/deep/f2.txt");
  const FileNode* deep = GetNode(p, GetNode(p, f1)->parentId);
  EXPECT_EQ(deep->children.size(), 2u);
  EXPECT_FALSE(p.nodes->chunks[3]);  // the high chunks went back
  uint32_t highest = 0;
  for (uint32_t id = 1; id < p.nodeCount; ++id)
    if (GetNode(p, id)) highest = id;
  // nodeCount is one past the highest id in use, not the number of nodes.
  EXPECT_EQ(p.nodeCount, highest + 1);
}

TEST_F(TreeTest, IdsOutOfRangeAreRefusedAndFoundFoldersAdopted) {
  // The limit itself is already out of range. A refusal is reported as id 0, which is no valid id
  // either.
  EXPECT_EQ(AddNode(p, Node(kMaxNodeId, 5, "x", kKindFile), false), 0u);
  EXPECT_EQ(GetOrAllocNode(p, 0), nullptr);
  // A directory found by a scan, later matched with the tree's empty folder.
  AddNode(p, Node(30, 5, "Photos", kKindDeletedDir), false);
  GetNode(p, 30)->firstLba = 8000;
  RebuildChildLists(p, true);
  const uint32_t folder = AddFoundDirFolder(p, 123, 8000);
  AddNode(p, Node(40, folder, "found.jpg", kKindDeletedFile, 4), true);
  AdoptFoundFolders(p, {{8000, folder}});
  EXPECT_EQ(PathOf(p, 40), "/Photos/found.jpg");
  EXPECT_FALSE(GetNode(p, folder));
}

TEST(PackedTime, ClampsAndRoundTrips) {
  // The year is stored as an offset from 1980, so 2024 gives 44. Seconds take the low six bits and
  // keep full resolution.
  EXPECT_EQ(PackTime(2024, 3, 1, 12, 30, 5), (44u << 26) | (3u << 22) | (1u << 17) | (12u << 12) | (30u << 6) | 5u);
  // Out-of-range fields are brought into range one by one; month 13 becomes 1 here, not 12.
  EXPECT_EQ(PackTime(1500, 13, 0, 25, 70, 70), PackTime(1980, 1, 1, 23, 59, 59));
  const uint32_t packed = PackTime(2021, 7, 15, 8, 9, 10);
  auto unix = UnpackToUnixTime(packed);
  ASSERT_TRUE(unix);
  EXPECT_EQ(PackUnixTime(*unix), packed);
  EXPECT_FALSE(UnpackToUnixTime(0));
  EXPECT_EQ(PackFileTime(0), 0u);
  // File times count 100 ns steps from 1601; the constant is the distance to 1970, and 10000000
  // steps make a second.
  EXPECT_EQ(PackFileTime(116444736000000000ULL + 10000000ULL * static_cast<uint64_t>(*unix)), packed);
}

}  // namespace
}  // namespace kestrun
