// The found-file tree of one partition: FileNode records keyed by id, kept in
// up to 64 chunks that are allocated on first use, and linked into a tree by
// parent ids and child lists of ids.
//
//   ids              chunk                      index                  capacity
//   1-1,999          0                          id                     2,000
//   2,000-9,999      1                          id - 2,000             8,000
//   10,000-49,999    2                          id - 10,000            40,000
//   50,000-...       3 + (id - 50,000)/100,000  (id - 50,000) % 100,000 100,000
//
// Reserved ids: 5 the root ".", 4 the lost-files folder, 3 a marker for NTFS
// system records; in the carved-files partition 6-232 are the category and
// type folders.
//
// A table is built by one parser on the scan's worker thread; once the
// partition is in the result store only check states and the filter bit
// change (user-interface thread).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "io/PartInfo.h"

namespace kestrun {

class FileTypeCatalogue;

enum NodeFlags : uint16_t {
  kNodeResident = 0x0001,
  kNodeCheckMask = 0x0006,
  kNodeInUse = 0x0008,
  kNodeDirectory = 0x0010,
  kNodeFilterMatch = 0x0020,
  kNodeExtentList = 0x0040,
  kNodeCompressed = 0x0100,  // NTFS: stored compressed; read through the decoding reader
  kNodeFatChain = 0x0200,  // exFAT: the data follows the FAT chain
  kNodeAttributeList = 0x0400,
  kNodeRemoved = 0x0800,
  kNodeAttributeListRuns = 0x1000,
  kNodeNameRestored = 0x2000,  // FAT: a deleted short name's lost first letter was taken from its folder
};
enum NodeKind : uint16_t { kKindDeletedFile = 0x00, kKindFile = 0x08, kKindDeletedDir = 0x10, kKindDir = 0x18 };

constexpr uint32_t kRootId = 5;
constexpr uint32_t kLostId = 4;
// Ids stay below this. The first 64 chunks hold ids up to 6,149,999; more
// chunks follow the same 100,000-id steps, so large volumes lose nothing.
constexpr uint32_t kNodeChunks = 256;
constexpr uint32_t kMaxNodeId = 50000 + (kNodeChunks - 3) * 100000;

struct FileNode {
  uint32_t id = 0;
  uint32_t parentId = 0;
  std::vector<uint32_t> children;
  int32_t subtreeFiles = 0;
  uint64_t firstLba = 0;
  uint64_t size = 0;
  uint64_t validSize = ~0ull;  // bytes from here on were never written and read as zeros
  uint32_t created = 0;
  uint32_t modified = 0;
  std::string name;            // UTF-8; empty: not a node
  std::vector<uint8_t> blob;   // run list, attribute list, cluster or extent list
  uint8_t typeId = 234;
  uint16_t flags = 0;

  uint16_t Kind() const { return flags & (kNodeInUse | kNodeDirectory); }
  bool IsDirectory() const { return (flags & kNodeDirectory) != 0; }
  bool IsFile() const { return !IsDirectory(); }
  bool InUse() const { return (flags & kNodeInUse) != 0; }
  uint16_t CheckState() const { return (flags & kNodeCheckMask) >> 1; }
};

struct NodeTable {
  std::array<std::unique_ptr<FileNode[]>, kNodeChunks> chunks;
};

// Chunk and index of an id; false for 0 and ids from kMaxNodeId on.
bool NodeSlotOf(uint32_t id, uint32_t& chunk, uint32_t& index, uint32_t& capacity);

// The node, or null: id non-zero and below nodeCount, stored under its own
// id, and named (or, with alsoRemoved, marked removed).
FileNode* GetNode(PartInfo& p, uint32_t id, bool alsoRemoved = false);
const FileNode* GetNode(const PartInfo& p, uint32_t id, bool alsoRemoved = false);
// A valid node: stored under its id, named and not removed.
bool IsValidNode(const PartInfo& p, uint32_t id);
FileNode* GetOrAllocNode(PartInfo& p, uint32_t id);
// Stores a copy; id 0 takes nodeCount. Returns the id, 0 when refused.
uint32_t AddNode(PartInfo& p, FileNode node, bool link);
void AddRootAndLost(PartInfo& p, const std::string& lostFolderName);
void RebuildChildLists(PartInfo& p, bool collectOrphans);
void SplitLostFolder(PartInfo& p);
uint32_t AddFoundDirFolder(PartInfo& p, uint64_t cluster, uint64_t firstSector);
struct FoundFolder {
  uint64_t firstSector = 0;
  uint32_t folderId = 0;
};
void AdoptFoundFolders(PartInfo& p, const std::vector<FoundFolder>& folders);
void ClearNode(PartInfo& p, uint32_t id);
uint32_t CountValidNodes(const PartInfo& p);

// Views of a parsed partition.
// Deleted-files view: a deep copy pruned to deleted files (viewKind 2);
// the partition itself is pruned to files in use (viewKind 1).
void PruneToView(PartInfo& p, bool inUseView);
// mode: the recovery mode; noPickFile: the "NoPickFile" switch. Returns the
// partitions to add to the store, in order.
std::vector<PartInfo> MakeViews(PartInfo& p, int mode, bool noPickFile);
void DeepCopy(const PartInfo& from, PartInfo& to);
// Frees files of types not selected; with untypedToo also the files of no
// known type (the user asked for certain types only).
void FilterSelectedTypes(PartInfo& p, const FileTypeCatalogue& catalogue, bool untypedToo = false);
void CompactNodes(PartInfo& p);
// Recomputes sizes, file counts and fileCount from the tree.
void RecountTree(PartInfo& p);
// earliestTime, latestTime, rangeStart and rangeEnd over the files in use.
void ComputeTimeAndRange(PartInfo& p);

}  // namespace kestrun
