/*
 * Checks how files named in NTFS index blocks are recovered and given a place in a partition.
 * Hand-built blocks go through ParseIndexBlock, which returns the parent shared by the live
 * entries and collects usable entries from the slack behind them; sector-end fixups are tested on
 * a separate block. The later tests start from ready FileNode lists: AddIndexFiles takes the
 * entries that fit a partition and leaves the others in the list, and BuildIndexEntryPartition
 * makes a new partition from such entries.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "base/ByteView.h"
#include "parsefilesystem/parsentfs/NtfsIndex.h"
#include "results/ResultStore.h"

namespace kestrun {
namespace {

// A 4096-byte index block built entry by entry.
class Block {
 public:
  Block() : b_(kIndexBlockBytes, 0) {
    std::memcpy(b_.data(), "INDX", 4);
    // The entry offset counts from byte 24, where the index header starts, so 40 means 24 + 40 =
    // 64.
    PutU32(&b_[24], 40);  // entries from 64
    at_ = 64;
  }
  // Returns the position of the entry written. With `at` zero the entry goes behind the previous
  // one and moves at_; any other `at` places it there and leaves at_ alone, so slack entries do
  // not join the live ones.
  size_t Entry(uint32_t ref, uint32_t parent, const std::u16string& name, uint64_t real, uint64_t allocated,
               uint16_t flags = 0, size_t at = 0) {
    const size_t pos = at ? at : at_;
    // A 16-byte entry header and 66 bytes of fixed file-name fields precede the name, and the sum
    // is rounded up to 8: "a.jpg" gives 82 + 10 = 92, so 96.
    const uint16_t len = static_cast<uint16_t>((82 + name.size() * 2 + 7) / 8 * 8);
    PutU32(&b_[pos], ref);
    PutU16(&b_[pos + 8], len);
    PutU16(&b_[pos + 12], flags);
    PutU32(&b_[pos + 16], parent);
    PutU64(&b_[pos + 24], 132000000000000000ull);
    PutU64(&b_[pos + 56], allocated);
    PutU64(&b_[pos + 64], real);
    b_[pos + 80] = static_cast<uint8_t>(name.size());
    b_[pos + 81] = 1;
    for (size_t i = 0; i < name.size(); ++i) PutU16(&b_[pos + 82 + 2 * i], name[i]);
    if (!at) at_ += len;
    return pos;
  }
  // A nameless 16-byte entry with flag 2 closes the live entries. Block writes no index size into
  // the header, so this entry alone marks where the slack begins.
  void LastEntry() {
    PutU16(&b_[at_ + 8], 16);
    PutU16(&b_[at_ + 12], 2);
    at_ += 16;
  }
  ByteView View() const { return ByteView(b_.data(), b_.size()); }
  size_t at() const { return at_; }

 private:
  std::vector<uint8_t> b_;
  size_t at_;
};

TEST(NtfsIndex, LiveEntriesShareOneParentAndSlackRemainsAreChecked) {
  Block b;
  b.Entry(40, 30, u"a.jpg", 100000, 102400);
  b.Entry(41, 30, u"b.jpg", 200000, 204800);
  b.LastEntry();
  // at() is 64 + 96 + 96 + 16 = 272 here, which puts the first slack entry at 336. The others
  // follow 200 bytes apart, more than the 104 the longest one takes, so none overwrites another.
  const size_t slack = (b.at() + 64 + 7) / 8 * 8;
  b.Entry(42, 30, u"gone.jpg", 8190, 8192, 0, slack);          // taken: 2 bytes of slack
  b.Entry(43, 30, u"other.jpg", 8000, 8192, 0, slack + 200);   // taken: rounded up to whole clusters
  b.Entry(44, 30, u"bad.jpg", 8000, 8100, 0, slack + 400);     // refused: no allocation unit gives 8100
  b.Entry(45, 30, u"worse.jpg", 9000, 8192, 0, slack + 600);   // refused: larger than its allocation
  std::vector<FileNode> out;
  EXPECT_EQ(ParseIndexBlock(b.View(), out), 30u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "gone.jpg");
  EXPECT_EQ(out[0].id, 42u);
  EXPECT_EQ(out[0].parentId, 30u);
  EXPECT_EQ(out[1].name, "other.jpg");
  EXPECT_EQ(IndexBlockReferences(b.View()), (std::vector<uint32_t>{40, 41}));

  Block two;
  two.Entry(40, 30, u"a.jpg", 1, 1);
  two.Entry(41, 31, u"b.jpg", 1, 1);  // another parent
  two.LastEntry();
  out.clear();
  EXPECT_EQ(ParseIndexBlock(two.View(), out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(NtfsIndex, FixupsPutBackTheSectorEnds) {
  std::vector<uint8_t> block(kIndexBlockBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
  const auto original = block;
  std::memcpy(block.data(), "INDX", 4);
  PutU16(&block[4], 40);  // the array: the check word, then one word per sector
  PutU16(&block[6], 9);
  PutU16(&block[40], 0x0707);
  for (size_t s = 1; s <= 8; ++s) {
    // The true word has to be saved in the array before the check word replaces it.
    std::memcpy(&block[40 + 2 * s], &original[512 * s - 2], 2);
    PutU16(&block[512 * s - 2], 0x0707);
  }
  auto fixed = block;
  ASSERT_TRUE(ApplyIndexFixups(fixed.data(), fixed.size()));
  // Only the sector ends are compared, because the header fields were written after the original
  // was copied.
  for (size_t s = 1; s <= 8; ++s) EXPECT_EQ(fixed[512 * s - 2], original[512 * s - 2]) << s;
  auto bad = block;
  PutU16(&bad[6], 3);  // a count that does not fit the block
  EXPECT_FALSE(ApplyIndexFixups(bad.data(), bad.size()));
  EXPECT_EQ(bad[510], 0x07);
}

TEST(NtfsIndex, LocatedEntriesJoinTheirPartition) {
  PartInfo p;
  AddRootAndLost(p, "Lost");
  p.earliestTime = 100;
  p.latestTime = 1000;
  FileNode live;
  live.id = 40;
  live.parentId = 5;
  live.name = "same.jpg";
  live.flags = kKindFile;
  live.size = 5000;
  AddNode(p, live, false);
  std::vector<FileNode> entries(3);
  entries[0] = GetNode(p, 40) ? *GetNode(p, 40) : FileNode{};  // a duplicate
  entries[1].id = 41;
  entries[1].parentId = 5;
  entries[1].name = "found.jpg";
  entries[1].size = 9000;
  entries[1].created = 500;
  entries[1].firstLba = 7000;
  entries[2] = entries[1];
  entries[2].created = 5000;  // outside the partition's time span
  // The duplicate of node 40 is dropped without being counted, 41 is added, and the entry created
  // at 5000, past latestTime 1000, stays in the list.
  EXPECT_EQ(AddIndexFiles(p, entries), 1u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].created, 5000u);
}

TEST(NtfsIndex, EntriesNoVolumeTookFormAPartitionOfTheirOwn) {
  auto entry = [](uint32_t id, uint32_t parent, const char* name, uint64_t lba) {
    FileNode n;
    n.id = id;
    n.parentId = parent;
    n.name = name;
    n.size = 1000;
    n.firstLba = lba;
    n.flags = kKindFile;
    return n;
  };
  PartInfo p = BuildIndexEntryPartition({entry(90, 64, "a.jpg", 500), entry(6, 64, "b.jpg", 600), entry(91, 70, "c.jpg", 700)},
                                        "Named in indexes", "img", "Lost");
  EXPECT_EQ(p.title, "Named in indexes");
  // One folder per parent record, under the lost files; the files deleted,
  // their data where the carved file lay.
  std::map<std::string, std::vector<std::string>> folders;
  for (uint32_t d : GetNode(p, kLostId)->children) {
    const FileNode* dir = GetNode(p, d);
    for (uint32_t f : dir->children) {
      const FileNode* n = GetNode(p, f);
      folders[dir->name].push_back(n->name);
      EXPECT_FALSE(n->InUse());
      const auto frags = GetFileFrags(p, f);
      ASSERT_EQ(frags.size(), 1u);
      // 1000 bytes need two sectors of 512.
      EXPECT_EQ(frags[0].sectorCount, 2u);
    }
  }
  // operator[] yields an empty list for a folder that was never found, so a missing folder fails
  // here too.
  EXPECT_EQ(folders["Dir00000064"], (std::vector<std::string>{"a.jpg", "b.jpg"}));
  EXPECT_EQ(folders["Dir00000070"], (std::vector<std::string>{"c.jpg"}));
}

}  // namespace
}  // namespace kestrun
