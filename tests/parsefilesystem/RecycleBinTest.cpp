#include <gtest/gtest.h>

#include "parsefilesystem/recycle/RecycleBin.h"
#include "results/NodeTable.h"

namespace kestrun {
namespace {

std::vector<uint8_t> Info(const std::u16string& path, size_t header = 28) {
  std::vector<uint8_t> d(header, 0x11);
  for (char16_t c : path) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  d.push_back(0);
  d.push_back(0);
  return d;
}

TEST(RecycleBin, FormerPathFromTheInfoFile) {
  struct {
    std::u16string path;
    bool ok;
    std::u16string folder, name;
  } cases[] = {
      {u"C:\\Users\\Owner\\Desktop\\a.txt", true, u"C:\\Users\\Owner\\Desktop", u"a.txt"},
      {u"D:\\photo.jpg", true, u"D:", u"photo.jpg"},  // from a drive's root
      {u"E:\\Old\\Straße 写真", true, u"E:\\Old", u"Straße 写真"},
      {u"no drive here\\file", false, u"", u""},
      {u"C:\\x\\" + std::u16string(261, u'n'), false, u"", u""},
  };
  for (const auto& c : cases) {
    const auto d = Info(c.path);
    std::u16string folder, name;
    EXPECT_EQ(ReadFormerPath(d.data(), d.size(), folder, name), c.ok);
    if (c.ok) {
      EXPECT_EQ(folder, c.folder);
      EXPECT_EQ(name, c.name);
    }
  }
}

uint32_t Add(PartInfo& p, uint32_t parent, const std::string& name, bool dir, uint64_t lba, uint32_t created = 0) {
  FileNode n;
  n.parentId = parent;
  n.name = name;
  n.flags = dir ? kKindDeletedDir : kKindDeletedFile;
  n.firstLba = lba;
  n.created = created;
  n.size = dir ? 0 : 100;
  return AddNode(p, n, true);
}

std::vector<std::string> ChildNames(const PartInfo& p, uint32_t id) {
  std::vector<std::string> names;
  for (uint32_t c : GetNode(p, id)->children) names.push_back(GetNode(p, c)->name);
  return names;
}

TEST(RecycleBin, ExfatFolderSeenThroughTwoEntriesShowsItsFilesInBoth) {
  PartInfo p;
  p.fsType = kFsExfat;
  p.nodes = std::make_shared<NodeTable>();
  AddRootAndLost(p, "Lost");
  // A folder moved to the recycle bin: "$R..." holds the files, the former
  // entry "Trip" is empty. An empty folder inside the bin is no target.
  const uint32_t bin = Add(p, kRootId, "$RECYCLE.BIN", true, 900);
  const uint32_t user = Add(p, bin, "S-1-5-21", true, 901);
  const uint32_t r = Add(p, user, "$RAB12CD", true, 1000, 50);
  Add(p, r, "a.jpg", false, 1100);
  const uint32_t decoy = Add(p, user, "$RZZ", true, 1000, 99);
  const uint32_t trip = Add(p, kRootId, "Trip", true, 1000, 40);
  // One folder cluster named by an older entry with the files and a newer, empty one.
  const uint32_t old = Add(p, kRootId, "Old", true, 2000, 10);
  Add(p, old, "b.txt", false, 2100);
  const uint32_t renamed = Add(p, kRootId, "Renamed", true, 2000, 20);
  // A live folder that took over a deleted folder's cluster keeps its files.
  const uint32_t gone = Add(p, kRootId, "Gone", true, 4000, 1);
  const uint32_t live = Add(p, kRootId, "Live", true, 4000, 2);
  GetNode(p, live)->flags = kKindDir;
  Add(p, live, "d.txt", false, 4100);
  // A folder whose child claims its own cluster must not become its own ancestor.
  const uint32_t loopTop = Add(p, kRootId, "Loop", true, 3000, 5);
  const uint32_t loopChild = Add(p, loopTop, "Inner", true, 3000, 6);
  Add(p, loopTop, "c.txt", false, 3100);

  EXPECT_EQ(MergeDuplicateDirs(p), 2u);
  EXPECT_EQ(ChildNames(p, trip), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(ChildNames(p, r), std::vector<std::string>{"a.jpg"});  // the bin keeps its item
  EXPECT_TRUE(ChildNames(p, decoy).empty());
  EXPECT_TRUE(ChildNames(p, old).empty());
  EXPECT_EQ(ChildNames(p, renamed), std::vector<std::string>{"b.txt"});
  EXPECT_EQ(GetNode(p, GetNode(p, renamed)->children[0])->parentId, renamed);
  EXPECT_EQ(ChildNames(p, loopTop).size(), 2u);
  EXPECT_TRUE(ChildNames(p, loopChild).empty());
  EXPECT_EQ(ChildNames(p, live), std::vector<std::string>{"d.txt"});
  EXPECT_TRUE(ChildNames(p, gone).empty());

  p.fsType = kFsNtfs;  // other file systems are left alone
  EXPECT_EQ(MergeDuplicateDirs(p), 0u);
}

}  // namespace
}  // namespace kestrun
