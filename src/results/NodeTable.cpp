/*
 * Keeps the found files of one partition as a tree of records addressed by id, and reshapes that
 * tree after parsing. Records are stored with AddNode, either linked at once or linked later from
 * their parent ids by RebuildChildLists. The tree exists twice, as parent ids and as child lists,
 * so code that moves or clears a node has to mend both sides. TreeOrder walks the child lists from
 * the root; read backwards, its result gives children before parents, which the totals and the
 * pruning rely on. RecountTree runs after larger changes because relinking leaves sizes and file
 * counts stale.
 */
#include "results/NodeTable.h"

#include <algorithm>
#include <set>

#include "base/StrFormat.h"
#include "content/FileTypes.h"
#include "engine/ScanTypes.h"

namespace kestrun {
namespace {

constexpr uint32_t kMaxAncestorSteps = 65536;  // parent chains longer than this are broken

NodeTable& TableOf(PartInfo& p) {
  if (!p.nodes) p.nodes = std::make_shared<NodeTable>();
  return *p.nodes;
}

// Returns the raw slot, which may be blank or hold a removed record; GetNode adds those checks.
// Null means that the chunk was never allocated or the id is out of range.
const FileNode* PeekSlot(const PartInfo& p, uint32_t id) {
  uint32_t c, i, cap;
  if (!p.nodes || !NodeSlotOf(id, c, i, cap) || !p.nodes->chunks[c]) return nullptr;
  return &p.nodes->chunks[c][i];
}

void AppendChild(FileNode& parent, uint32_t id) {
  // Growth as the table has always grown: by half above 4, else by 2.
  if (parent.children.size() == parent.children.capacity()) {
    // Requests capacities of 8, 12, 18, 27 and so on.
    const size_t cap = parent.children.capacity();
    parent.children.reserve(cap == 0 ? 8 : (cap > 4 ? cap + cap / 2 : cap + 2));
  }
  parent.children.push_back(id);
}

// Pre-order ids from the root, each node once.
std::vector<uint32_t> TreeOrder(PartInfo& p) {
  std::vector<uint32_t> order, stack{kRootId};
  // The seen flags end the walk on looped links and drop an id that stands in two child lists.
  std::vector<bool> seen(p.nodeCount + 1, false);
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    if (id >= seen.size() || seen[id]) continue;
    FileNode* n = GetNode(p, id);
    if (!n) continue;
    seen[id] = true;
    order.push_back(id);
    // Pushed in reverse so that the first child is popped first: with children 7 and 9, 9 is
    // pushed, then 7, and 7 is visited next.
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it)
      if (*it != kRootId) stack.push_back(*it);
  }
  return order;
}

// Gives one folder per missing parent: two orphans whose parent 812 is gone both land in
// "Dir00000812" below the lost folder. The list of made folders carries this across calls; 0 means
// no id was left for a new folder.
uint32_t OrphanFolder(PartInfo& p, uint32_t missingParent, std::vector<std::pair<uint32_t, uint32_t>>& made) {
  for (const auto& [m, folder] : made)
    if (m == missingParent) return folder;
  FileNode dir;
  dir.name = StrFormat("Dir%08llu", static_cast<unsigned long long>(missingParent));
  dir.flags = kKindDeletedDir;
  dir.parentId = kLostId;
  const uint32_t id = AddNode(p, dir, true);
  if (id) made.emplace_back(missingParent, id);
  return id;
}

}  // namespace

// Id 175,000 is 125,000 past the third step, so it lies in chunk 3 + 1 = 4 at index 25,000. The
// highest id, 25,349,999, falls in chunk 255, the last one. The outputs are left untouched when
// the result is false.
bool NodeSlotOf(uint32_t id, uint32_t& chunk, uint32_t& index, uint32_t& capacity) {
  if (id == 0 || id >= kMaxNodeId) return false;
  if (id < 2000) {
    chunk = 0, index = id, capacity = 2000;
  } else if (id < 10000) {
    chunk = 1, index = id - 2000, capacity = 8000;
  } else if (id < 50000) {
    chunk = 2, index = id - 10000, capacity = 40000;
  } else {
    chunk = 3 + (id - 50000) / 100000, index = (id - 50000) % 100000, capacity = 100000;
  }
  return true;
}

// Comparing the stored id makes a blank slot, whose id is 0, count as absent. A removed node that
// still has its name is returned even without alsoRemoved, so code that needs live nodes must ask
// IsValidNode.
const FileNode* GetNode(const PartInfo& p, uint32_t id, bool alsoRemoved) {
  if (id == 0 || id >= p.nodeCount) return nullptr;
  const FileNode* n = PeekSlot(p, id);
  if (!n || n->id != id) return nullptr;
  if (!n->name.empty()) return n;
  return alsoRemoved && (n->flags & kNodeRemoved) ? n : nullptr;
}

FileNode* GetNode(PartInfo& p, uint32_t id, bool alsoRemoved) {
  return const_cast<FileNode*>(GetNode(static_cast<const PartInfo&>(p), id, alsoRemoved));
}

bool IsValidNode(const PartInfo& p, uint32_t id) {
  const FileNode* n = GetNode(p, id);
  return n && !(n->flags & kNodeRemoved);
}

// Allocates the whole chunk for the first id that falls in it. The slot may be blank, and
// nodeCount is not raised, so GetNode finds nothing there until the caller has stored the id and
// nodeCount covers it.
FileNode* GetOrAllocNode(PartInfo& p, uint32_t id) {
  uint32_t c, i, cap;
  if (!NodeSlotOf(id, c, i, cap)) return nullptr;
  NodeTable& t = TableOf(p);
  if (!t.chunks[c]) t.chunks[c] = std::make_unique<FileNode[]>(cap);
  return &t.chunks[c][i];
}

// Overwrites whatever the id held before. Linking needs the parent to be stored already; without
// one the node is kept and its id returned, but it enters no child list and is not counted.
uint32_t AddNode(PartInfo& p, FileNode node, bool link) {
  if (p.fsType != kFsCarved && !node.name.empty() && node.IsFile())
    node.typeId = static_cast<uint8_t>(TypeIdFromFileName(node.name));
  if (node.id == 0) node.id = std::max<uint32_t>(p.nodeCount, 1);
  if (node.id >= kMaxNodeId) return 0;
  FileNode* slot = GetOrAllocNode(p, node.id);
  if (!slot) return 0;
  const uint32_t id = node.id;
  *slot = std::move(node);
  // Keeps nodeCount one past the highest id in use: storing id 7 in an empty table makes it 8.
  if (id >= p.nodeCount) p.nodeCount = id + 1;
  if (!link) return id;
  FileNode* parent = GetNode(p, slot->parentId);
  if (!parent || slot->parentId == id) return id;
  AppendChild(*parent, id);
  if (slot->IsFile() && !(slot->flags & kNodeRemoved)) {
    const uint64_t size = slot->size;
    uint32_t up = slot->parentId;
    // Adds the file to every folder above it but not to the root, matching RecountTree. The step
    // limit ends the climb when parent ids form a loop.
    for (uint32_t steps = 0; up != kRootId && steps < kMaxAncestorSteps; ++steps) {
      FileNode* d = GetNode(p, up);
      if (!d) break;
      d->subtreeFiles += 1;
      d->size += size;
      up = d->parentId;
    }
    ++p.fileCount;
  }
  return id;
}

// The root is its own parent, so code that follows or links parents has to stop at it or skip it.
// Both records are stored unlinked; RebuildChildLists later puts the lost folder into the root's
// list.
void AddRootAndLost(PartInfo& p, const std::string& lostFolderName) {
  FileNode root;
  root.id = kRootId;
  root.parentId = kRootId;
  root.name = ".";
  root.flags = kKindDir;
  AddNode(p, root, false);
  FileNode lost;
  lost.id = kLostId;
  lost.parentId = kRootId;
  lost.name = lostFolderName.empty() ? "FileLost" : lostFolderName;
  lost.flags = kKindDeletedDir;
  AddNode(p, lost, false);
}

// Blanks the slot only. The parent's child list, the children's parent ids, the totals and
// nodeCount stay as they are, so callers unlink the node and recount themselves.
void ClearNode(PartInfo& p, uint32_t id) {
  uint32_t c, i, cap;
  if (!p.nodes || !NodeSlotOf(id, c, i, cap) || !p.nodes->chunks[c]) return;
  p.nodes->chunks[c][i] = FileNode{};
}

// Derives the child lists from the parent ids. With collectOrphans, a node whose parent is
// missing, removed, itself or not a directory moves to an orphan folder; without it, such a node
// is linked to any valid parent it has and otherwise stays out of the lists.
void RebuildChildLists(PartInfo& p, bool collectOrphans) {
  for (uint32_t id = kLostId; id < p.nodeCount; ++id)
    if (FileNode* n = GetNode(p, id)) n->children.clear();
  std::vector<std::pair<uint32_t, uint32_t>> orphanFolders;
  const uint32_t end = p.nodeCount;  // folders made here are linked as they are made
  for (uint32_t id = 1; id < end; ++id) {
    if (id == kRootId || !IsValidNode(p, id)) continue;
    FileNode* n = GetNode(p, id);
    FileNode* parent = IsValidNode(p, n->parentId) && n->parentId != id ? GetNode(p, n->parentId) : nullptr;
    const bool parentIsDir = parent && (parent->IsDirectory() || parent->Kind() == kKindDir);
    if (collectOrphans && !parentIsDir) {
      const uint32_t folder = OrphanFolder(p, n->parentId, orphanFolders);
      n = GetNode(p, id);  // the table may have grown
      if (!folder) continue;
      n->parentId = folder;
      parent = GetNode(p, folder);
    }
    if (parent) AppendChild(*parent, id);
  }
  if (!collectOrphans) return;
  // Parent chains that loop never reach the root: break each loop at its
  // lowest id and put that node with the orphans, so nothing is lost.
  for (int round = 0; round < 1024; ++round) {
    // Reachability is worked out afresh each round, since breaking one loop brings in all that
    // hangs below it. If 20 and 21 are each other's parent, 20 moves to "Dir00000021" and 21 is
    // then reached through it.
    std::vector<bool> reached(p.nodeCount + 1, false);
    for (uint32_t id : TreeOrder(p)) reached[id] = true;
    uint32_t stray = 0;
    for (uint32_t id = 1; id < p.nodeCount && !stray; ++id)
      if (!reached[id] && IsValidNode(p, id)) stray = id;
    if (!stray) break;
    FileNode* n = GetNode(p, stray);
    // Without this the node would stand in two child lists, its old parent's and the folder's.
    if (FileNode* old = GetNode(p, n->parentId)) std::erase(old->children, stray);
    const uint32_t folder = OrphanFolder(p, n->parentId, orphanFolders);
    n = GetNode(p, stray);
    if (!folder) {
      // Marked removed so that the next round passes it by instead of finding the same node again.
      n->flags |= kNodeRemoved;
      continue;
    }
    n->parentId = folder;
    AppendChild(*GetNode(p, folder), stray);
  }
  RecountTree(p);
}

// Divides a lost folder of more than 300 entries into numbered folders of up to 300: 650 children
// become "000" and "001" with 300 each and "002" with 50.
void SplitLostFolder(PartInfo& p) {
  FileNode* lost = GetNode(p, kLostId);
  if (!lost || !lost->IsDirectory() || lost->children.size() <= 300 || p.nodeCount + 100 > kMaxNodeId) return;
  // Split once: a folder already divided into "000", "001", ... stays as it is.
  bool split = true;
  for (size_t k = 0; k < lost->children.size() && split; ++k) {
    const FileNode* c = GetNode(p, lost->children[k]);
    split = c && c->IsDirectory() && c->name == StrFormat("%03u", static_cast<unsigned>(k));
  }
  if (split) return;
  const std::vector<uint32_t> children = lost->children;
  std::vector<uint32_t> folders;
  for (size_t start = 0, n = 0; start < children.size(); start += 300, ++n) {
    FileNode dir;
    dir.name = StrFormat("%03u", static_cast<unsigned>(n));
    dir.flags = kKindDeletedDir;
    dir.parentId = kLostId;
    // Stored without linking, because linking would append the folder to the very list being
    // divided; the list is replaced as a whole at the end.
    const uint32_t id = AddNode(p, dir, false);
    if (!id) return;
    folders.push_back(id);
    FileNode* folder = GetNode(p, id);
    for (size_t k = start; k < std::min(children.size(), start + 300); ++k) {
      if (FileNode* child = GetNode(p, children[k])) child->parentId = id;
      folder->children.push_back(children[k]);
    }
  }
  GetNode(p, kLostId)->children = folders;
  RecountTree(p);
}

uint32_t AddFoundDirFolder(PartInfo& p, uint64_t cluster, uint64_t firstSector) {
  FileNode dir;
  dir.name = StrFormat("Dir%08llu", static_cast<unsigned long long>(cluster));
  dir.flags = kKindDeletedDir;
  dir.firstLba = firstSector;
  dir.parentId = kRootId;
  return AddNode(p, dir, true);
}

namespace {
// Recognises the folders of AddFoundDirFolder by shape, such as "Dir00000812" directly below the
// root. Orphan folders are named alike but lie in the lost folder, so the parent test keeps them
// out.
bool IsFoundDirFolder(const PartInfo& p, uint32_t id) {
  const FileNode* n = GetNode(p, id);
  return n && !(n->flags & kNodeRemoved) && n->IsDirectory() && n->parentId == kRootId && n->name.size() == 11 &&
         n->name.compare(0, 3, "Dir") == 0;
}
}  // namespace

// Gives the contents of a found folder to the empty directory that starts at the same sector, then
// drops the found folder. Directories are tried in id order, and a cleared folder no longer passes
// IsFoundDirFolder, so the first match takes it.
void AdoptFoundFolders(PartInfo& p, const std::vector<FoundFolder>& folders) {
  for (uint32_t id = kRootId; id < p.nodeCount; ++id) {
    FileNode* n = GetNode(p, id);
    if (!n || (n->flags & kNodeRemoved) || !n->IsDirectory() || !n->children.empty() || IsFoundDirFolder(p, id))
      continue;
    for (const auto& f : folders) {
      if (f.firstSector != n->firstLba || !IsFoundDirFolder(p, f.folderId) || f.folderId == id) continue;
      FileNode* folder = GetNode(p, f.folderId);
      for (uint32_t c : folder->children) {
        if (FileNode* child = GetNode(p, c)) child->parentId = id;
        GetNode(p, id)->children.push_back(c);
      }
      if (FileNode* root = GetNode(p, kRootId)) std::erase(root->children, f.folderId);
      ClearNode(p, f.folderId);
      n = GetNode(p, id);
    }
  }
  RecountTree(p);
}

uint32_t CountValidNodes(const PartInfo& p) {
  uint32_t count = 0;
  for (uint32_t id = 1; id < p.nodeCount; ++id) count += IsValidNode(p, id);
  return count;
}

// Clears the directory totals, then adds them up from the leaves, so a folder is complete before
// it is added to its parent. A folder with a 100-byte file and a subfolder holding one of 200
// bytes ends with 2 files and 300 bytes. The root's own totals stay 0; nodes not reachable from it
// are not counted.
void RecountTree(PartInfo& p) {
  std::vector<uint32_t> order = TreeOrder(p);
  for (uint32_t id : order) {
    FileNode* n = GetNode(p, id);
    if (n->IsDirectory()) {
      n->subtreeFiles = 0;
      n->size = 0;
    }
  }
  uint32_t files = 0;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    FileNode* n = GetNode(p, *it);
    if (*it == kRootId) continue;
    FileNode* parent = GetNode(p, n->parentId);
    if (n->IsFile() && !(n->flags & kNodeRemoved)) {
      ++files;
      if (parent && n->parentId != kRootId) {
        parent->subtreeFiles += 1;
        parent->size += n->size;
      }
    } else if (n->IsDirectory() && parent && n->parentId != kRootId) {
      parent->subtreeFiles += n->subtreeFiles;
      parent->size += n->size;
    }
  }
  p.fileCount = files;
}

// Only files in use count. A time of 0 means not recorded and never becomes the earliest; with no
// such files both times and rangeEnd stay 0. rangeEnd is the highest first sector, not the end of
// that file's data.
void ComputeTimeAndRange(PartInfo& p) {
  p.earliestTime = p.latestTime = 0;
  p.rangeStart = p.startLba;
  p.rangeEnd = 0;
  for (uint32_t id = 6; id < p.nodeCount; ++id) {
    const FileNode* n = GetNode(p, id);
    if (!n || !n->IsFile() || !n->InUse() || (n->flags & kNodeRemoved)) continue;
    if (n->created && (!p.earliestTime || n->created < p.earliestTime)) p.earliestTime = n->created;
    p.latestTime = std::max({p.latestTime, n->created, n->modified});
    p.rangeEnd = std::max(p.rangeEnd, n->firstLba);
  }
}

void DeepCopy(const PartInfo& from, PartInfo& to) {
  to = from;
  // The assignment above shares the node table through its pointer. A new one is needed so that
  // pruning one partition leaves the other intact; nodes keep their ids, so parent ids and child
  // lists stay valid.
  to.nodes = std::make_shared<NodeTable>();
  for (uint32_t id = 1; id < from.nodeCount; ++id) {
    const FileNode* n = GetNode(from, id, true);
    if (!n) continue;
    if (FileNode* slot = GetOrAllocNode(to, id)) *slot = *n;
  }
  if (from.fatTable) to.fatTable = std::make_shared<std::vector<uint8_t>>(*from.fatTable);
  if (from.allocationBitmap) to.allocationBitmap = std::make_shared<std::vector<uint8_t>>(*from.allocationBitmap);
  if (from.mftExtents) to.mftExtents = std::make_shared<std::vector<MftExtent>>(*from.mftExtents);
}

// Splits files so that each falls into just one view. A file in use below a deleted directory
// belongs to the deleted view, because its path no longer exists. Directories stay wherever they
// still hold something, so one can appear in both views.
void PruneToView(PartInfo& p, bool inUseView) {
  std::vector<uint32_t> order = TreeOrder(p);
  std::vector<uint8_t> keep(p.nodeCount + 1, 0), underDeleted(p.nodeCount + 1, 0);
  for (uint32_t id : order) {  // parents come before children
    FileNode* n = GetNode(p, id);
    const bool deletedAbove = id != kRootId && underDeleted[n->parentId < underDeleted.size() ? n->parentId : 0];
    const bool deletedHere = deletedAbove || (n->IsDirectory() && !n->InUse() && id != kRootId);
    underDeleted[id] = deletedHere;
    if (n->IsFile()) keep[id] = inUseView ? (n->InUse() && !deletedAbove) : (!n->InUse() || deletedAbove);
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {  // children before parents
    FileNode* n = GetNode(p, *it);
    if (n->IsDirectory()) {
      std::erase_if(n->children, [&](uint32_t c) { return c >= keep.size() || !keep[c]; });
      keep[*it] = *it == kRootId || !n->children.empty();
    }
  }
  // Also clears nodes the walk never reached and removed records, since neither was marked to be
  // kept.
  for (uint32_t id = 1; id < p.nodeCount; ++id)
    if ((id >= keep.size() || !keep[id]) && GetNode(p, id, true)) ClearNode(p, id);
  p.viewKind = inUseView ? kViewExisting : kViewDeleted;
  RecountTree(p);
}

std::vector<PartInfo> MakeViews(PartInfo& p, int mode, bool noPickFile) {
  if (noPickFile) {
    p.viewKind = kViewWhole;
    return {p};
  }
  PartInfo deleted;
  // The copy has to be taken before p is pruned, or the deleted files would already be gone from
  // it.
  DeepCopy(p, deleted);
  PruneToView(deleted, false);
  if (mode == kModeDeleted || mode == kModeRecycleEmptied) return {deleted};  // the recycle-bin view of mode 5 narrows it further
  PruneToView(p, true);
  if (deleted.fileCount == 0) return {p};
  return {p, deleted};
}

void FilterSelectedTypes(PartInfo& p, const FileTypeCatalogue& catalogue, bool untypedToo) {
  for (uint32_t id = 1; id < p.nodeCount; ++id) {
    FileNode* n = GetNode(p, id);
    if (!n || !n->IsFile()) continue;
    const bool typed = n->typeId >= kFirstTypeId && n->typeId <= kLastTypeId;
    if (typed ? !catalogue.Type(n->typeId).selected : untypedToo) {
      if (FileNode* parent = GetNode(p, n->parentId)) std::erase(parent->children, id);
      ClearNode(p, id);
    }
  }
  // Directories left empty go too (not the root).
  std::vector<uint32_t> order = TreeOrder(p);
  // Going from children to parents lets a chain of nested empty directories vanish in one pass.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    FileNode* n = GetNode(p, *it);
    if (!n || !n->IsDirectory() || *it == kRootId) continue;
    std::erase_if(n->children, [&](uint32_t c) { return !GetNode(p, c); });
    if (n->children.empty()) {
      if (FileNode* parent = GetNode(p, n->parentId)) std::erase(parent->children, *it);
      ClearNode(p, *it);
    }
  }
  RecountTree(p);
}

// Moves nodes from the top into free low ids so that whole chunks can be released, and runs only
// if fewer chunks would do: nodeCount 60,000 lies in chunk 3, while 9,000 valid nodes fit in chunk
// 1. Ids held outside the table go stale.
void CompactNodes(PartInfo& p) {
  uint32_t c, i, cap, c2, i2, cap2;
  const uint32_t valid = CountValidNodes(p);
  if (p.nodeCount <= 2000 || !NodeSlotOf(p.nodeCount, c, i, cap) || !NodeSlotOf(valid + 5, c2, i2, cap2) || c <= c2)
    return;
  uint32_t high = p.nodeCount - 1;
  uint32_t lastFilled = kRootId;
  for (uint32_t free = kRootId + 1; free < high; ++free) {
    // Removed records count as occupied and are not overwritten.
    if (GetNode(p, free, true)) {
      lastFilled = free;
      continue;
    }
    while (high > free && !IsValidNode(p, high)) --high;
    if (high <= free) break;
    FileNode moved = std::move(*GetNode(p, high));
    ClearNode(p, high);
    const uint32_t old = moved.id;
    moved.id = free;
    // When id 90 moves to 12, its parent's list gets 12 in the same position and its children get
    // parent id 12.
    if (FileNode* parent = GetNode(p, moved.parentId))
      std::replace(parent->children.begin(), parent->children.end(), old, free);
    if (moved.IsDirectory())
      for (uint32_t child : moved.children)
        if (FileNode* ch = GetNode(p, child)) ch->parentId = free;
    *GetOrAllocNode(p, free) = std::move(moved);
    lastFilled = free;
    --high;
  }
  // Removed records passed over at the top were not moved, so nodeCount must still cover them.
  for (uint32_t id = lastFilled + 1; id < p.nodeCount; ++id)
    if (GetNode(p, id, true)) lastFilled = id;
  p.nodeCount = lastFilled + 1;
  if (NodeSlotOf(p.nodeCount, c, i, cap))
    for (uint32_t k = c + 1; k < kNodeChunks; ++k) p.nodes->chunks[k].reset();
}

}  // namespace kestrun
