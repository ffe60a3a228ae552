#include "parsefilesystem/recycle/RecycleBin.h"

#include <cctype>
#include <vector>

#include "base/Utf.h"
#include "content/FileTypes.h"
#include "results/NodeTable.h"
#include "results/ResultStore.h"

namespace kestrun {
namespace {

// Upper limit for the size of a "$I" entry; larger ones are not read.
constexpr size_t kMaxInfoBytes = 10240;

// "$RECYCLE.BIN", or "$Recycle.Bin" as a system drive spells it: letters
// compared without regard to case.
bool IsRecycleBinName(const std::string& name) {
  static constexpr char kBin[] = "$RECYCLE.BIN";
  if (name.size() != sizeof(kBin) - 1) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != kBin[i]) return false;
  return true;
}

// Compares names exactly, case included, and returns the first match, or 0 when there is none.
uint32_t ChildNamed(const PartInfo& p, uint32_t folder, const std::string& name) {
  const FileNode* f = GetNode(p, folder);
  if (!f) return 0;
  for (uint32_t c : f->children)
    if (const FileNode* n = GetNode(p, c); n && n->name == name) return c;
  return 0;
}

// A copy of the node under the target folder, marked deleted; a folder's
// children follow. A name already there takes a folder's children in, and
// a file is not placed twice.
void PlaceCopy(PartInfo& p, uint32_t id, const std::string& name, uint32_t target, int depth) {
  const FileNode* src = GetNode(p, id);
  if (!src || depth > 32) return;
  const std::string shown = name.empty() ? src->name : name;
  if (const uint32_t existing = ChildNamed(p, target, shown)) {
    if (!src->IsDirectory()) return;
    const std::vector<uint32_t> children = src->children;
    for (uint32_t c : children) PlaceCopy(p, c, "", existing, depth + 1);
    return;
  }
  FileNode copy = *src;
  copy.id = 0;
  copy.parentId = target;
  copy.name = shown;
  copy.children.clear();
  copy.flags = static_cast<uint16_t>(copy.flags & ~kNodeInUse);
  const std::vector<uint32_t> children = src->children;
  const bool dir = src->IsDirectory();
  // The copy shows a file in use under its former path: it reads where that
  // file lies (its chain), not where the start of a deleted file would lead.
  constexpr uint16_t kOwnReader = kNodeResident | kNodeCompressed | kNodeExtentList | kNodeAttributeList | kNodeAttributeListRuns;
  if (!dir && src->InUse() && !(src->flags & kOwnReader) && p.fsType != kFsNtfs) {
    const std::vector<FileFrag> frags = GetFileFrags(p, id);
    if (!frags.empty()) SetExtentList(copy, frags);
  }
  const uint32_t added = AddNode(p, std::move(copy), true);
  if (!added || !dir) return;
  for (uint32_t c : children) PlaceCopy(p, c, "", added, depth + 1);
}

// The chain of folders for a former path below `from`, made where missing.
uint32_t FolderChain(PartInfo& p, uint32_t from, const std::u16string& path) {
  uint32_t at = from;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    const std::string part = Utf16ToUtf8(path.substr(start, end - start));
    start = end + 1;
    // Empty parts come from doubled or trailing separators; leaving out "." and ".." keeps the
    // chain below `from`.
    if (part.empty() || part == "." || part == "..") continue;
    uint32_t next = ChildNamed(p, at, part);
    // A file of the same name cannot hold the rest of the path, so a folder is made beside it.
    if (!next || !GetNode(p, next)->IsDirectory()) {
      FileNode dir;
      dir.name = part;
      dir.parentId = at;
      dir.flags = kKindDeletedDir;
      next = AddNode(p, dir, true);
      if (!next) return 0;
    }
    at = next;
  }
  return at;
}

}  // namespace

// Searches the bytes as UTF-16 text for the last ":\" instead of relying on a fixed header layout.
// For "C:\Docs\a.txt" the folder is "C:\Docs" and the name "a.txt". False when there is no drive
// letter before the colon, the name is empty or it is longer than 260 units.
bool ReadFormerPath(const uint8_t* data, size_t size, std::u16string& folder, std::u16string& name) {
  std::u16string text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  const size_t colon = text.rfind(u":\\");
  if (colon == std::u16string::npos || colon == 0) return false;
  size_t end = text.find(u'\0', colon);
  if (end == std::u16string::npos) end = text.size();
  // Starts one unit before the colon to take in the drive letter, and ends at the terminating zero
  // or at the end of the data.
  const std::u16string full = text.substr(colon - 1, end - (colon - 1));
  const size_t slash = full.rfind(u'\\');
  if (slash == std::u16string::npos || slash < 2) return false;
  name = full.substr(slash + 1);
  folder = full.substr(0, slash);
  return !name.empty() && name.size() <= 260;
}

uint32_t FixRecycleBin(SectorSource& source, PartInfo& p, const RecycleOptions& options) {
  const uint32_t fs = p.fsType;
  if (fs != kFsNtfs && fs != kFsFat32 && fs != kFsExfat && fs != kFsFat32Rebuilt && fs != kFsExfatRebuilt) return 0;
  if (p.nodeCount < 6) return 0;
  const FileNode* root = GetNode(p, kRootId);
  if (!root) return 0;
  uint32_t bin = 0;
  for (uint32_t c : root->children)
    if (const FileNode* n = GetNode(p, c); n && n->IsDirectory() && IsRecycleBinName(n->name)) bin = c;
  if (!bin) return 0;
  if (!options.keepFolderName) {
    FileNode* b = GetNode(p, bin);
    b->name = options.folderName;
    b->flags = static_cast<uint16_t>((b->flags & ~(kNodeInUse | kNodeDirectory)) | kKindDeletedDir);
  }
  std::vector<uint32_t> folders = {bin};
  for (uint32_t c : GetNode(p, bin)->children)
    if (const FileNode* n = GetNode(p, c); n && n->IsDirectory()) folders.push_back(c);
  struct Item {
    uint32_t node;
    std::u16string folder, name;
  };
  std::vector<Item> items;
  std::vector<uint8_t> data;
  for (uint32_t f : folders) {
    const std::vector<uint32_t> children = GetNode(p, f)->children;
    for (uint32_t r : children) {
      const FileNode* rn = GetNode(p, r);
      if (!rn || rn->name.size() <= 2 || rn->name.compare(0, 2, "$R") != 0) continue;
      const std::string tail = rn->name.substr(2);
      for (uint32_t i : children) {
        const FileNode* in = GetNode(p, i);
        if (!in || i == r || in->IsDirectory() || in->name.size() <= 2 || in->name.compare(2, std::string::npos, tail) != 0 ||
            in->name.compare(0, 2, "$I") != 0)
          continue;
        if (in->size < 1 || in->size > kMaxInfoBytes) break;
        if (!ReadNodeData(source, p, i, kMaxInfoBytes, data) || data.size() != in->size) break;
        Item item{r, {}, {}};
        if (ReadFormerPath(data.data(), data.size(), item.folder, item.name)) {
          items.push_back(std::move(item));
          // The record keeps the file's extension but is no file of that type.
          GetNode(p, i)->typeId = static_cast<uint8_t>(kNoType);
        }
        break;
      }
    }
  }
  for (const auto& item : items)
    for (uint32_t start : {bin, kRootId}) {
      const uint32_t folder = FolderChain(p, start, item.folder);
      if (folder) PlaceCopy(p, item.node, Utf16ToUtf8(item.name), folder, 0);
    }
  if (!items.empty()) RecountTree(p);
  return static_cast<uint32_t>(items.size());
}

namespace {

// The child of the root that a node lies under, or 0 when its parents do not
// lead to the root.
uint32_t TopLevelFolder(const PartInfo& p, uint32_t id) {
  // The step limit ends the climb when damaged parent links form a loop.
  for (int depth = 0; depth < 256; ++depth) {
    const FileNode* n = GetNode(p, id);
    if (!n || id == kRootId) return 0;
    if (n->parentId == kRootId) return id;
    id = n->parentId;
  }
  return 0;
}

// A node counts as below itself. The root is not tested, so passing it as the ancestor gives
// false.
bool IsBelow(const PartInfo& p, uint32_t id, uint32_t ancestor) {
  for (int depth = 0; depth < 256 && id && id != kRootId; ++depth) {
    if (id == ancestor) return true;
    const FileNode* n = GetNode(p, id);
    if (!n) return false;
    id = n->parentId;
  }
  return false;
}

}  // namespace

uint32_t MergeDuplicateDirs(PartInfo& p) {
  if (p.fsType != kFsExfat && p.fsType != kFsExfatRebuilt) return 0;
  struct Dir {
    uint32_t id;
    uint32_t top;  // 0: not connected
  };
  std::vector<Dir> dirs;
  for (uint32_t id = 6; id < p.nodeCount; ++id) {
    const FileNode* n = GetNode(p, id);
    // Folders without a first sector are left out, since all of them would match one another.
    // Names must not be empty because their first character is read below.
    if (!n || !n->IsDirectory() || (n->flags & kNodeRemoved) || n->name.empty() || !n->firstLba) continue;
    dirs.push_back({id, TopLevelFolder(p, id)});
  }
  uint32_t merged = 0;
  // Looks at the current state, so a folder that was filled by an earlier merge no longer counts
  // as empty.
  auto hasChildren = [&](uint32_t id) { return !GetNode(p, id)->children.empty(); };
  // A folder moved to the recycle bin is renamed "$R..." and keeps its
  // cluster; its former entry, elsewhere and empty, shows its files again.
  std::vector<Dir> rest;
  for (const Dir& d : dirs) {
    const FileNode* n = GetNode(p, d.id);
    if (n->name[0] != '$' || n->parentId == kRootId || !d.top) {
      rest.push_back(d);
      continue;
    }
    if (n->children.empty()) continue;
    uint32_t best = 0;
    for (const Dir& e : dirs) {
      const FileNode* en = GetNode(p, e.id);
      if (e.id == d.id || !e.top || hasChildren(e.id) || en->firstLba != n->firstLba) continue;
      // A target inside the recycle bin would not bring the files back to their old place, and one
      // below the source would copy the folder into itself.
      if (IsRecycleBinName(GetNode(p, e.top)->name) || IsBelow(p, e.id, d.id)) continue;
      // Of several matching folders, the one created last gets the files.
      if (!best || en->created > GetNode(p, best)->created) best = e.id;
    }
    if (!best) continue;
    const std::vector<uint32_t> children = n->children;
    // The children are copied here, not moved, so the recycled folder keeps its own list.
    for (uint32_t c : children) PlaceCopy(p, c, "", best, 0);
    ++merged;
  }
  // Two entries of one folder (the same first sector), one holding the
  // children and the other empty: the children move to the other.
  std::stable_sort(rest.begin(), rest.end(),
                   [&](const Dir& a, const Dir& b) { return GetNode(p, a.id)->firstLba < GetNode(p, b.id)->firstLba; });
  for (size_t i = 0; i < rest.size(); ++i)
    for (size_t j = i + 1; j < rest.size() && GetNode(p, rest[j].id)->firstLba == GetNode(p, rest[i].id)->firstLba; ++j) {
      const bool iEarlier = GetNode(p, rest[i].id)->created <= GetNode(p, rest[j].id)->created;
      const uint32_t earlier = iEarlier ? rest[i].id : rest[j].id, later = iEarlier ? rest[j].id : rest[i].id;
      uint32_t from = 0, to = 0;
      // A pair is merged only when exactly one side has children. Among three matching folders A,
      // B and C, children of A can move to B and, in a later round, from B to C, as long as the
      // giving folder is not in use.
      if (hasChildren(earlier) && !hasChildren(later)) from = earlier, to = later;
      else if (hasChildren(later) && !hasChildren(earlier)) from = later, to = earlier;
      // A folder in use keeps its files: a deleted folder whose cluster it
      // took over shows nothing of its own there.
      if (!from || GetNode(p, from)->InUse() || IsBelow(p, to, from)) continue;  // nor is a folder made its own ancestor
      FileNode* src = GetNode(p, from);
      FileNode* dst = GetNode(p, to);
      for (uint32_t c : src->children)
        if (FileNode* child = GetNode(p, c)) {
          // The parent link and the child list describe the same relation, so both are changed
          // together; clearing the source's list afterwards keeps a child from hanging in two
          // folders.
          child->parentId = to;
          dst->children.push_back(c);
        }
      src->children.clear();
      ++merged;
    }
  if (merged) RecountTree(p);
  return merged;
}

// False, with `view` untouched, when no file lies under the lost folder or the recycle bin.
bool RecycleBinView(const PartInfo& volume, const std::string& folderName, PartInfo& view) {
  std::vector<uint32_t> tops = {kLostId};
  if (const FileNode* root = GetNode(volume, kRootId))
    for (uint32_t c : root->children)
      if (const FileNode* n = GetNode(volume, c); n && n->IsDirectory() && (n->name == folderName || n->name == "$RECYCLE.BIN"))
        tops.push_back(c);
  std::vector<uint8_t> keep(volume.nodeCount + 1, 0);
  bool anyFile = false;
  std::vector<uint32_t> stack;
  for (uint32_t t : tops)
    if (GetNode(volume, t)) stack.push_back(t);
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    const FileNode* n = GetNode(volume, id);
    // Skipping marked nodes also ends the walk when child lists form a loop or name a node twice.
    if (!n || id >= keep.size() || keep[id]) continue;
    keep[id] = 1;
    anyFile = anyFile || n->IsFile();
    for (uint32_t c : n->children) stack.push_back(c);
  }
  if (!anyFile) return false;
  DeepCopy(volume, view);
  // The root was not part of the walk, but the kept folders need it as their parent.
  keep[kRootId] = 1;
  for (uint32_t id = 1; id < view.nodeCount; ++id) {
    FileNode* n = GetNode(view, id, true);
    if (!n) continue;
    if (id >= keep.size() || !keep[id]) {
      ClearNode(view, id);
      continue;
    }
    // Lists of kept nodes, the root's above all, may still name nodes that are cleared in this
    // loop.
    std::erase_if(n->children, [&](uint32_t c) { return c >= keep.size() || !keep[c]; });
  }
  view.viewKind = kViewDeleted;
  RecountTree(view);
  return true;
}

}  // namespace kestrun
