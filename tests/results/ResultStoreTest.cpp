/*
 * Builds a small FAT32 partition by hand and checks how ResultStore labels, groups, checks off and
 * limits partitions, then how GetFileFrags turns NTFS nodes into sector ranges. The store tests
 * share a fixture whose SetUp fills slots 0 to 2 with empty partitions, so the partition a test
 * adds next is reached as slot 3. The extent test uses no store and works on its own PartInfo.
 */
#include <gtest/gtest.h>

#include "parsefilesystem/parsentfs/NtfsTree.h"

#include "content/FileTypes.h"
#include "results/PackedTime.h"
#include "results/ResultStore.h"

namespace kestrun {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cat.BuildCatalogue(nullptr, false);
    ResultStore::Settings s;
    s.lang = [](const std::string& k) { return k; };
    s.catalogue = &cat;
    store.Configure(s);
    for (int i = 0; i < 3; ++i) store.AddPartition(PartInfo{}, false);
  }
  PartInfo Partition() {
    PartInfo p;
    p.fsType = kFsFat32;
    p.label = "CARD";
    AddRootAndLost(p, "FileLost");
    auto add = [&](uint32_t id, uint32_t parent, const char* name, uint16_t kind, uint32_t created) {
      FileNode n;
      n.id = id;
      n.parentId = parent;
      n.name = name;
      n.flags = kind;
      n.size = 1000;
      n.created = created;
      n.modified = created;
      AddNode(p, n, false);
    };
    add(10, 5, "DCIM", kKindDir, 0);
    add(11, 10, "a.jpg", kKindFile, PackTime(2024, 5, 6, 7, 8, 9));
    add(12, 10, "b.docx", kKindFile, 0);
    // Runs after the last AddNode, so that the lists cover every node added above.
    RebuildChildLists(p, true);
    return p;
  }
  FileTypeCatalogue cat;
  ResultStore store;
};

TEST_F(StoreTest, PartitionsAndClassificationViews) {
  store.AddPartition(Partition(), false);
  ASSERT_EQ(store.Count(), 4u);
  EXPECT_EQ(store.NodeText(3, kRootId), "00 CARD   (2 Files)");
  EXPECT_EQ(store.NodeText(3, 10), "DCIM     (2 Files)");
  EXPECT_EQ(store.NodeText(3, 11), "a.jpg");
  // By type: jpg under Image; docx under the Word group 172.
  auto image = store.ListChildren(kViewSlotBit | 0, kCategoryImage);
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(image[0], 46u);
  EXPECT_EQ(store.ListChildren(kViewSlotBit | 0, 172).size(), 1u);
  // By creation date: only the file with a time.
  EXPECT_EQ(store.View(1).fileCount, 1u);
  // Each month takes 31 numbers, counted from January 1980, and months and days start at 0. For 6
  // May 2024 that is month 12 * 44 + 4 = 532 and day 5, so 2760 + 16492 + 5 = 19257.
  const uint32_t day = 2760 + 31 * (12 * (2024 - 1980) + 4) + 5;
  auto refs = store.ListChildren(kViewSlotBit | 1, day);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(store.GetStoreNode(kViewSlotBit | 1, refs[0])->name, "a.jpg");
}

TEST_F(StoreTest, CheckStatesPropagate) {
  store.AddPartition(Partition(), false);
  store.SetCheckState(3, 11, 1, false);
  store.UpdateParentCheckState(3, 11);
  EXPECT_EQ(store.GetCheckState(3, 10), 2);  // partly checked
  store.SetCheckState(3, 12, 1, false);
  store.UpdateParentCheckState(3, 12);
  EXPECT_EQ(store.GetCheckState(3, 10), 1);
  // Passing true carries the state down to both files. The calls above pass false and update the
  // parent in a separate step.
  store.SetCheckState(3, 10, 0, true);
  EXPECT_EQ(store.GetCheckState(3, 11), 0);
  EXPECT_EQ(store.GetCheckState(3, 12), 0);
}

TEST_F(StoreTest, AFullStoreIgnoresMorePartitions) {
  for (uint32_t i = store.Count(); i < kMaxStoreSlots; ++i) store.AddPartition(PartInfo{}, false);
  ASSERT_EQ(store.Count(), kMaxStoreSlots);
  store.AddPartition(Partition(), false);
  EXPECT_EQ(store.Count(), kMaxStoreSlots);
}

TEST(FileFrags, ExtentsPerKindOfNode) {
  RegisterNtfsResolvers();
  PartInfo p;
  p.fsType = kFsNtfs;
  p.startLba = 2048;
  p.bootSector[13] = 8;
  AddRootAndLost(p, "Lost");
  FileNode n;
  n.id = 20;
  n.parentId = 5;
  n.name = "f.bin";
  n.flags = kKindFile;
  // In a header byte the low digit gives the size of the length and the high digit that of the
  // offset; 0x01 has no offset and so is a hole, and 0x00 ends the list.
  n.blob = {0x11, 0x04, 0x10, 0x01, 0x02, 0x11, 0x03, 0x20, 0x00};  // 4 at +16, 2 sparse, 3 at +32
  AddNode(p, n, false);
  auto frags = GetFileFrags(p, 20);
  ASSERT_EQ(frags.size(), 3u);
  EXPECT_EQ(frags[0].firstLba, 2048u + 16 * 8);
  EXPECT_EQ(frags[0].sectorCount, 32u);
  EXPECT_GE(frags[1].firstLba, 1ull << 48);  // a hole reads as zeros
  // Offsets are relative to the previous run on disk, and the hole does not move that base: 16 +
  // 32 = cluster 48, at 8 sectors each.
  EXPECT_EQ(frags[2].firstLba, 2048u + 48 * 8);

  // n still carries the run list of node 20, yet one range comes out: the flag decides how the
  // node is read.
  n.id = 21;
  n.flags = static_cast<uint16_t>(kKindFile) | kNodeResident;
  n.firstLba = 5000;
  AddNode(p, n, false);
  ASSERT_EQ(GetFileFrags(p, 21).size(), 1u);
  EXPECT_EQ(GetFileFrags(p, 21)[0].sectorCount, 2u);

  n.id = 22;
  n.flags = static_cast<uint16_t>(kKindFile) | kNodeExtentList;
  n.blob.assign(17, 0);  // not a multiple of 16: unreadable
  AddNode(p, n, false);
  EXPECT_TRUE(GetFileFrags(p, 22).empty());
  EXPECT_TRUE(GetFileFrags(p, 999).empty());
}

}  // namespace
}  // namespace kestrun
