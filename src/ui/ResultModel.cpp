/*
 * Turns the result store into what the browser's tree and list show, and carries ticks, renames
 * and the search filter back into it. A node is addressed by a slot and an id; a slot with
 * kViewSlotBit set names a classification view, whose file entries point into the partitions
 * through sourceSlot and sourceId. Both models read through ResultAccess, which keeps file counts
 * and check states for the view folders. These are derived data, so after ApplyFileFilter or new
 * results Refresh has to run before FolderTreeModel::Reset and FileListModel::SetFolder. Ticks
 * from either model end in ResultAccess::SetChecks, after which that model emits checksChanged.
 */
#include "ui/ResultModel.h"

#include <QApplication>
#include <QBrush>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QStyle>
#include <algorithm>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "results/PackedTime.h"
#include "results/ResultStore.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {

namespace {

constexpr uint32_t kDeletedRowColor = 0x1E26B3;  // deleted files and folders (0x00BBGGRR)
constexpr uint32_t kDefaultRowColor = 256;       // the delegate's "no colour of its own"

bool IsView(uint32_t slot) { return (slot & kViewSlotBit) != 0; }
// The low 16 bits carry the view number. It can exceed 2 for a bad slot, so callers compare it
// with 2 before they use it as an index.
int ViewOf(uint32_t slot) { return static_cast<int>(slot & 0xFFFF); }

// Indexed by view number, which is the Grouping value less one: kByType is view 0.
const char* kViewTitleKeys[3] = {"SortByFileType", "SortByCreateTime", "SortByFixTime"};

}  // namespace

QString SizeCellText(uint64_t bytes) {
  if (bytes == 0) return QStringLiteral("      0 KB");
  if (bytes < 1024) return QStringLiteral("      1 KB");
  // From 1024 bytes on the subtraction cannot wrap. 1523 bytes give 1023 / 1024 + 1 = 1 KB, 1524
  // give 1024 / 1024 + 1 = 2 KB.
  return QString::asprintf("%7llu KB", static_cast<unsigned long long>((bytes - 500) / 1024 + 1));
}

// Integer division: 110000 rows give 11 minutes, 119999 still 11, and 109999 give 0, which
// SortWaitMessage takes as "show nothing".
uint32_t SortWaitMinutes(uint64_t rows) { return rows >= 110000 ? static_cast<uint32_t>(rows / 10000) : 0; }

QString SortWaitMessage(uint64_t rows) {
  const uint32_t minutes = SortWaitMinutes(rows);
  if (minutes == 0) return {};
  return Q(FormatText(S(Lang("WaitSortMinute")), {uint64_t{minutes}}));
}

QString SizeFilterLabel(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return {};
  bool ok = false;
  const qulonglong v = t.toULongLong(&ok, 10);
  if (!ok || t.startsWith('+')) return Lang("InputFileSizeErr");
  // The number typed is in KB. 1024 stays "1024(KB)", 1025 becomes "1.00(MB)", 1048576 is still
  // "1024.00(MB)", and 1048577 is the first to read "1.00(GB)".
  if (v < 1025) return QString::asprintf("%llu(KB)", v);
  if (v <= 1048576) return QString::asprintf("%.2f(MB)", static_cast<double>(v) / 1024.0);
  return QString::asprintf("%.2f(GB)", static_cast<double>(v) / 1048576.0);
}

// ---------------------------------------------------------------------------
// Search filter

bool FileFilter::Empty() const {
  // Spaces alone count as empty, the same rule ReadKb uses. The dates themselves do not matter
  // while their switches are off.
  return keywords.trimmed().isEmpty() && minKb.trimmed().isEmpty() && maxKb.trimmed().isEmpty() && !createdOn &&
         !modifiedOn;
}

FileFilter& CurrentFileFilter() {
  // Built on the first call; every caller gets a reference to the same object, so an edit through
  // it is what the next caller sees.
  static FileFilter filter;
  return filter;
}

namespace {

// Empty text succeeds and leaves `out` alone, so the caller's preset value stands as the bound.
// Text that is no number fails and sets `out` to 0; a leading plus sign fails although the number
// may have been stored.
bool ReadKb(const QString& text, uint64_t& out) {
  const QString t = text.trimmed();
  if (t.isEmpty()) return true;
  bool ok = false;
  out = t.toULongLong(&ok, 10);
  return ok && !t.startsWith('+');
}

// A FileFilter made ready for testing many files: the keywords are split and folded once and the
// dates packed once, so Matches does only comparisons. It reports no errors itself;
// CheckFileFilter is what tells whether the filter can be used.
struct CompiledFilter {
  std::vector<QString> words;
  std::vector<QRegularExpression> patterns;
  uint64_t minKb = 0, maxKb = UINT64_MAX;
  bool created = false, modified = false;
  uint32_t createdFrom = 0, createdTo = 0, modifiedFrom = 0, modifiedTo = 0;

  explicit CompiledFilter(const FileFilter& f) {
    for (const QString& k : f.keywords.split(';', Qt::SkipEmptyParts)) {
      const QString w = k.trimmed();
      if (w.isEmpty()) continue;
      // A keyword with a wildcard becomes an unanchored pattern, so "a?c" is also found inside
      // "xabcx". A plain keyword is a case-folded substring, and Matches folds the file name in
      // the same way.
      if (w.contains('*') || w.contains('?'))
        patterns.emplace_back(QRegularExpression::wildcardToRegularExpression(
                                  w, QRegularExpression::UnanchoredWildcardConversion),
                              QRegularExpression::CaseInsensitiveOption);
      else
        words.push_back(w.toCaseFolded());
    }
    // The results are ignored here, so the filter should have passed CheckFileFilter. Unreadable
    // text would become 0, and a maximum of 0 lets only files of 0 bytes through.
    ReadKb(f.minKb, minKb);
    if (!f.maxKb.trimmed().isEmpty()) ReadKb(f.maxKb, maxKb);
    // The first day starts at 00:00:00 and the last one ends at 23:59:59, so both dates are inside
    // the range and equal dates cover one whole day.
    auto pack = [](const QDate& d, bool end) {
      return PackTime(d.year(), d.month(), d.day(), end ? 23 : 0, end ? 59 : 0, end ? 59 : 0);
    };
    // The single = is meant: it copies the switch into the member and tests it in one go.
    if ((created = f.createdOn)) createdFrom = pack(f.createdFrom, false), createdTo = pack(f.createdTo, true);
    if ((modified = f.modifiedOn)) modifiedFrom = pack(f.modifiedFrom, false), modifiedTo = pack(f.modifiedTo, true);
  }

  // The kinds of condition are joined by "and", the keywords among themselves by "or": one word or
  // pattern found in the name is enough. Without keywords the name is not even converted.
  bool Matches(const FileNode& n) const {
    if (!words.empty() || !patterns.empty()) {
      const QString name = Q(n.name);
      const QString folded = name.toCaseFolded();
      bool hit = false;
      for (const auto& w : words) hit = hit || folded.contains(w);
      for (const auto& p : patterns) hit = hit || p.match(name).hasMatch();
      if (!hit) return false;
    }
    // Rounds up: 1 byte counts as 1 KB, 1024 as 1, 1025 as 2. The size cell rounds differently and
    // shows 1 KB for 1025 bytes, so do not swap one rule for the other. Both bounds are inclusive.
    const uint64_t kb = (n.size + 1023) / 1024;
    if (kb < minKb || kb > maxKb) return false;
    // A time of 0 means none is known; such a file fails once that date condition is on, whatever
    // the range.
    if (created && (n.created == 0 || n.created < createdFrom || n.created > createdTo)) return false;
    if (modified && (n.modified == 0 || n.modified < modifiedFrom || n.modified > modifiedTo)) return false;
    return true;
  }
};

}  // namespace

std::string CheckFileFilter(const FileFilter& f) {
  uint64_t lo = 0, hi = 0;
  if (!ReadKb(f.minKb, lo) || !ReadKb(f.maxKb, hi)) return "InputFileSizeErr";
  // The bounds are compared only when both were typed. An empty maximum leaves hi at 0, and any
  // minimum above 0 would otherwise look too large.
  if (!f.minKb.trimmed().isEmpty() && !f.maxKb.trimmed().isEmpty() && lo > hi) return "FileSizeErr";
  if (f.createdOn && f.createdFrom > f.createdTo) return "FileCreateTimeErr";
  if (f.modifiedOn && f.modifiedFrom > f.modifiedTo) return "FileFixTimeErr";
  return {};
}

// Works in passes: count the matches, then for each partition wipe the old marks and set new ones
// on the files and their parents. The marks sit in the nodes' flags, while store.filter decides
// whether they are used, so clearing the filter leaves them in place until the next search wipes
// them. ResultAccess needs a Refresh afterwards, as its counts and cached states come from the
// nodes visible before.
uint64_t ApplyFileFilter(ResultStore& store, const FileFilter& f) {
  const bool clear = f.Empty();
  const CompiledFilter c(f);
  // Counted first: a search that finds nothing leaves the results as they were.
  uint64_t matches = 0;
  for (uint32_t slot = kFirstPartitionSlot; slot < store.Count(); ++slot) {
    PartInfo& p = store.Slot(slot);
    for (uint32_t id = 1; id < p.nodeCount; ++id) {
      const FileNode* n = GetNode(p, id);
      if (n && n->IsFile() && (clear || c.Matches(*n))) ++matches;
    }
  }
  // Handled before the zero test, so an empty filter shows everything again even when the store
  // holds no files.
  if (clear) {
    store.filter = -1;
    return matches;
  }
  if (matches == 0) return 0;
  for (uint32_t slot = kFirstPartitionSlot; slot < store.Count(); ++slot) {
    PartInfo& p = store.Slot(slot);
    // Old marks must be gone from the whole partition before the first new one is set. The walk
    // upwards stops at a marked folder, and a mark left from an earlier search would end it early
    // and leave the folders above hidden.
    for (uint32_t id = 1; id < p.nodeCount; ++id)
      if (FileNode* n = GetNode(p, id)) n->flags &= static_cast<uint16_t>(~kNodeFilterMatch);
    for (uint32_t id = 1; id < p.nodeCount; ++id) {
      FileNode* n = GetNode(p, id);
      if (!n || !n->IsFile() || !c.Matches(*n)) continue;
      n->flags |= kNodeFilterMatch;
      // The folders above it stay visible; the walk ends at a marked folder.
      for (int depth = 0; depth < 65536 && n->id != kRootId; ++depth) {
        // With x and y both in /a/b, x marks b, a and the root; y then finds b marked and stops,
        // as everything above b is marked already. That keeps the cost low for many hits in one
        // folder.
        FileNode* parent = GetNode(p, n->parentId);
        if (!parent || parent == n || (parent->flags & kNodeFilterMatch)) break;
        parent->flags |= kNodeFilterMatch;
        n = parent;
      }
    }
  }
  store.filter = 0;
  return matches;
}

// Checks the name first, then whether the node may be renamed, and only then writes, so a false
// return leaves the store unchanged.
bool RenameNode(ResultStore& store, uint32_t slot, uint32_t id, const QString& name) {
  if (name.isEmpty() || name == "." || name == ".." || name.contains('/')) return false;
  for (QChar ch : name)
    if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) return false;
  const std::string utf8 = S(name);
  // The limit is in UTF-8 bytes, not characters: 127 two-byte letters (254 bytes) pass, 128 (256
  // bytes) do not.
  if (utf8.size() > 255) return false;
  if (IsView(slot)) {
    ClassView& v = store.View(ViewOf(slot));
    // A negative sourceSlot marks a folder of the view. It has no file node that could take the
    // name.
    if (ViewOf(slot) > 2 || id >= v.nodes.size() || v.nodes[id].sourceSlot < 0) return false;
  } else if (id == kRootId) {
    return false;  // a partition's root carries the partition's description
  }
  FileNode* n = store.GetStoreNode(slot, id);
  if (!n) return false;
  n->name = utf8;
  return true;
}

// ---------------------------------------------------------------------------
// ResultAccess

void ResultAccess::Refresh() {
  // Rebuilds the counts for all three views. Each visible file adds one to its folder and to every
  // folder above it, up to the root. With a file in folder 5 directly below the root, files[5] and
  // files[kRootId] both rise by one, so the root ends up with the view's total.
  viewChecks_.clear();
  for (int v = 0; v < 3; ++v) {
    const ClassView& view = store_.View(v);
    std::vector<uint32_t>& files = viewFiles_[v];
    files.assign(view.nodes.size(), 0);
    for (uint32_t i = 0; i < view.nodes.size(); ++i) {
      const ViewNode& n = view.nodes[i];
      // Skips view folders, entries whose id is not their own index, and files the store does not
      // return.
      if (n.sourceSlot < 0 || n.id != i || !store_.GetStoreNode(kViewSlotBit | v, i)) continue;
      uint32_t at = n.parentId;
      // Ends at the root or at a node that is its own parent; the depth limit also ends the walk
      // if the parent ids form a loop.
      for (int depth = 0; depth < 16 && at < files.size(); ++depth) {
        ++files[at];
        if (at == kRootId || view.nodes[at].parentId == at) break;
        at = view.nodes[at].parentId;
      }
    }
  }
}

bool ResultAccess::ViewHasFiles(int view) const { return FilesUnder(view, kRootId) > 0; }

// Gives 0 for file entries too, since Refresh starts counting at a file's parent. An id beyond the
// counts also gives 0. The view must be 0 to 2.
uint32_t ResultAccess::FilesUnder(int view, uint32_t id) const {
  const auto& files = viewFiles_[view];
  return id < files.size() ? files[id] : 0;
}

bool ResultAccess::IsViewFolder(uint32_t slot, uint32_t id) const {
  if (!IsView(slot) || ViewOf(slot) > 2) return false;
  const ClassView& v = store_.View(ViewOf(slot));
  return id < v.nodes.size() && v.nodes[id].id == id && v.nodes[id].sourceSlot < 0;
}

bool ResultAccess::IsFolder(uint32_t slot, uint32_t id) const {
  if (IsView(slot)) return IsViewFolder(slot, id);
  const FileNode* n = store_.GetStoreNode(slot, id);
  return n && n->IsDirectory();
}

// Callers use the null to tell that there is no size, time or deleted state to show, as for the
// folders of a view.
const FileNode* ResultAccess::Node(uint32_t slot, uint32_t id) const {
  if (IsViewFolder(slot, id)) return nullptr;
  return store_.GetStoreNode(slot, id);
}

// A partition's children come straight from the store. In a view, folders without a visible file
// are left out, and so are files the store does not return; the list and the tree therefore depend
// on the counts of the last Refresh.
std::vector<uint32_t> ResultAccess::Children(uint32_t slot, uint32_t id) const {
  if (!IsView(slot)) return store_.ListChildren(slot, id);
  std::vector<uint32_t> out;
  const int v = ViewOf(slot);
  if (v > 2) return out;
  const ClassView& view = store_.View(v);
  if (id >= view.nodes.size()) return out;
  for (uint32_t c : view.nodes[id].children) {
    if (c == kRootId || c >= view.nodes.size()) continue;
    const ViewNode& n = view.nodes[c];
    if (n.sourceSlot < 0 ? FilesUnder(v, c) > 0 : store_.GetStoreNode(slot, c) != nullptr) out.push_back(c);
  }
  return out;
}

std::vector<uint32_t> ResultAccess::FolderChildren(uint32_t slot, uint32_t id) const {
  std::vector<uint32_t> out;
  for (uint32_t c : Children(slot, id))
    if (IsFolder(slot, c)) out.push_back(c);
  return out;
}

QString ResultAccess::Text(uint32_t slot, uint32_t id) const {
  if (IsView(slot) && IsViewFolder(slot, id)) {
    const int v = ViewOf(slot);
    if (id == kRootId)
      return Q(FormatText("%02u  %s     (%u %s)", {uint64_t(v), S(Lang(kViewTitleKeys[v])),
                                                   uint64_t{FilesUnder(v, id)}, S(Lang("Files"))}));
    return Q(FormatText("%s     (%u %s)",
                        {store_.View(v).nodes[id].name, uint64_t{FilesUnder(v, id)}, S(Lang("Files"))}));
  }
  return Q(store_.NodeText(slot, id));
}

// 0 means "no parent" and covers a root as well as an unknown node or view. IndexOf relies on it
// to give up.
uint32_t ResultAccess::Parent(uint32_t slot, uint32_t id) const {
  if (IsView(slot)) {
    const int v = ViewOf(slot);
    if (v > 2 || id >= store_.View(v).nodes.size() || id == kRootId) return 0;
    return store_.View(v).nodes[id].parentId;
  }
  const FileNode* n = store_.GetStoreNode(slot, id);
  if (!n || id == kRootId) return 0;
  return n->parentId;
}

// Walks down with a stack of its own instead of recursion. What it appends are ids within the
// view, not partition ids. If `id` is itself a file, that file is the only entry.
void ResultAccess::CollectViewFiles(int view, uint32_t id, std::vector<uint32_t>& refs) const {
  const ClassView& v = store_.View(view);
  std::vector<uint32_t> stack{id};
  while (!stack.empty()) {
    const uint32_t cur = stack.back();
    stack.pop_back();
    if (cur >= v.nodes.size()) continue;
    const ViewNode& n = v.nodes[cur];
    if (n.sourceSlot >= 0) {
      if (store_.GetStoreNode(kViewSlotBit | view, cur)) refs.push_back(cur);
      continue;
    }
    // FilesUnder is 0 for a file, so the comparison's 1 is added to let files pass; folders get
    // through by their count alone. Branches without visible files are never entered.
    for (uint32_t c : n.children)
      if (c != kRootId && c != cur && FilesUnder(view, c) + (v.nodes[c].sourceSlot >= 0) > 0) stack.push_back(c);
  }
}

// Partition nodes and files have their state in the store. A view folder has none, so it is worked
// out from the visible files below it and kept until Refresh or SetChecks clears the cache. Code
// that changes ticks in the store by another way must call Refresh, or view folders keep showing
// the old state.
int ResultAccess::CheckState(uint32_t slot, uint32_t id) const {
  if (!IsViewFolder(slot, id)) return store_.GetCheckState(slot, id);
  const uint64_t key = (uint64_t{slot} << 32) | id;
  if (auto it = viewChecks_.find(key); it != viewChecks_.end()) return it->second;
  std::vector<uint32_t> refs;
  CollectViewFiles(ViewOf(slot), id, refs);
  // States 1, 1, 0 make both flags false and give 2; all 1 gives 1. A folder with no visible files
  // starts with all = false and none = true, which gives 0, not checked.
  bool all = !refs.empty(), none = true;
  for (uint32_t r : refs) {
    const uint16_t s = store_.GetCheckState(slot, r);
    all = all && s == 1;
    none = none && s == 0;
  }
  const int state = all ? 1 : none ? 0 : 2;
  viewChecks_[key] = state;
  return state;
}

void ResultAccess::SetCheck(uint32_t slot, uint32_t id, bool on) { SetChecks(slot, {id}, on); }

void ResultAccess::SetChecks(uint32_t slot, const std::vector<uint32_t>& ids, bool on) {
  // Holds the reader for the length of the function. The destructor releases it on each way out,
  // including the early return for a bad view, so the reader cannot stay blocked.
  struct ReadersHeld {
    const std::function<void(bool)>& hold;
    explicit ReadersHeld(const std::function<void(bool)>& h) : hold(h) {
      if (hold) hold(true);
    }
    ~ReadersHeld() {
      if (hold) hold(false);
    }
  } held(readerHold_);
  // A tick in a partition can change folders in any of the views, so the whole cache goes rather
  // than single entries.
  viewChecks_.clear();
  // The nodes are set first; then each folder that holds one is brought up
  // to date once, so ticking many files of one folder stays linear.
  std::vector<std::pair<uint64_t, uint32_t>> parents;  // (slot << 32 | parent id, child id)
  // Remembers which folder needs an update. A root is left out because it has no parent. The slot
  // in the upper half of the key keeps folders with equal ids in different partitions apart.
  auto note = [&](uint32_t partSlot, uint32_t id) {
    if (const FileNode* f = store_.GetStoreNode(partSlot, id); f && id != kRootId)
      parents.emplace_back((uint64_t{partSlot} << 32) | f->parentId, id);
  };
  if (!IsView(slot)) {
    for (uint32_t id : ids) {
      store_.SetCheckState(slot, id, on ? 1 : 0, true);
      note(slot, id);
    }
  } else {
    const int v = ViewOf(slot);
    if (v > 2) return;
    std::vector<uint32_t> refs;
    for (uint32_t id : ids) CollectViewFiles(v, id, refs);
    // The files are ticked in their partitions.
    const ClassView& view = store_.View(v);
    // A view entry's own parent is a view folder, whose state is computed on demand. The folder to
    // update is the one in the partition, hence the source slot and source id here.
    for (uint32_t r : refs) {
      store_.SetCheckState(slot, r, on ? 1 : 0, false);
      note(static_cast<uint32_t>(view.nodes[r].sourceSlot), view.nodes[r].sourceId);
    }
  }
  // Sorting puts children of the same folder next to each other, and only the first of each run
  // triggers an update. Files 7 and 8 in folder 3 of slot 2 share the key (2 << 32) | 3, so the
  // store is called once, with child 7.
  std::sort(parents.begin(), parents.end());
  for (size_t i = 0; i < parents.size(); ++i)
    if (i == 0 || parents[i].first != parents[i - 1].first)
      store_.UpdateParentCheckState(static_cast<uint32_t>(parents[i].first >> 32), parents[i].second);
}

// ---------------------------------------------------------------------------
// Folder tree

FolderTreeModel::FolderTreeModel(ResultAccess& access, QObject* parent) : QAbstractItemModel(parent), access_(access) {
  // Item 0 is marked as loaded so that Load never asks the store for its children; Reset fills
  // them in.
  items_.push_back(Item{0, 0, -1, 0, true, {}});
}

// Positions in items_ serve as the internal ids of the indexes, so emptying the array makes every
// older index meaningless. It must stay between beginResetModel and endResetModel.
// ResultAccess::Refresh has to come first, as ViewHasFiles reads its counts.
void FolderTreeModel::Reset(int grouping, bool haveResults) {
  beginResetModel();
  grouping_ = grouping;
  items_.clear();
  items_.push_back(Item{0, 0, -1, 0, true, {}});
  auto addRoot = [this](uint32_t slot) {
    Item it{slot, kRootId, 0, static_cast<int>(items_[0].children.size()), false, {}};
    // The new item is about to land at position items_.size(), so its number is noted in the
    // parent before the push.
    items_[0].children.push_back(static_cast<int>(items_.size()));
    items_.push_back(std::move(it));
  };
  if (haveResults) {
    ResultStore& store = access_.Store();
    if (grouping == kByPath) {
      for (uint32_t slot = kFirstPartitionSlot; slot < store.Count(); ++slot)
        if (store.GetStoreNode(slot, kRootId)) addRoot(slot);
    } else if (access_.ViewHasFiles(grouping - 1)) {
      addRoot(kViewSlotBit | static_cast<uint32_t>(grouping - 1));
    }
  }
  endResetModel();
}

// Reads one level of folders the first time it is needed. It is const because Qt's const calls
// lead here, which is why items_ is mutable. index, rowCount and IndexOf call it before they look
// at children, so a view never sees a row count from before the load and no insert signals are
// needed. Items are only appended, which keeps existing internal ids valid.
void FolderTreeModel::Load(int item) const {
  if (items_[static_cast<size_t>(item)].loaded) return;
  items_[static_cast<size_t>(item)].loaded = true;
  const uint32_t slot = items_[static_cast<size_t>(item)].slot;
  const std::vector<uint32_t> folders = access_.FolderChildren(slot, items_[static_cast<size_t>(item)].id);
  for (uint32_t c : folders) {
    // The item is looked up by number each time on purpose: push_back may move the array, and a
    // reference held across it would dangle.
    Item it{slot, c, item, static_cast<int>(items_[static_cast<size_t>(item)].children.size()), false, {}};
    items_[static_cast<size_t>(item)].children.push_back(static_cast<int>(items_.size()));
    items_.push_back(std::move(it));
  }
}

bool FolderTreeModel::NodeAt(const QModelIndex& index, uint32_t& slot, uint32_t& id) const {
  if (!index.isValid()) return false;
  const Item& it = items_[static_cast<size_t>(index.internalId())];
  slot = it.slot;
  id = it.id;
  return true;
}

// First climbs from the folder to the root, then goes down the same path from the top and loads
// each level. For folder 9 in folder 3 the path is {9, 3, root}, read backwards. The result is
// invalid for a file, a folder hidden by the filter or a slot of another grouping. The length
// limit ends a loop in the parent ids.
QModelIndex FolderTreeModel::IndexOf(uint32_t slot, uint32_t id) {
  std::vector<uint32_t> path{id};
  for (uint32_t at = id; at != kRootId && path.size() < 4096;) {
    at = access_.Parent(slot, at);
    if (at == 0) return {};
    path.push_back(at);
  }
  int item = 0;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    Load(item);
    int found = -1;
    for (int c : items_[static_cast<size_t>(item)].children)
      if (items_[static_cast<size_t>(c)].slot == slot && items_[static_cast<size_t>(c)].id == *it) found = c;
    if (found < 0) return {};
    item = found;
  }
  return createIndex(items_[static_cast<size_t>(item)].row, 0, static_cast<quintptr>(item));
}

QModelIndex FolderTreeModel::index(int row, int column, const QModelIndex& parent) const {
  const int p = parent.isValid() ? static_cast<int>(parent.internalId()) : 0;
  Load(p);
  const auto& children = items_[static_cast<size_t>(p)].children;
  if (column != 0 || row < 0 || row >= static_cast<int>(children.size())) return {};
  return createIndex(row, 0, static_cast<quintptr>(children[static_cast<size_t>(row)]));
}

QModelIndex FolderTreeModel::parent(const QModelIndex& child) const {
  if (!child.isValid()) return {};
  const int p = items_[static_cast<size_t>(child.internalId())].parent;
  // Item 0 is not shown, and Qt expects an invalid index as the parent of a top-level row.
  if (p <= 0) return {};
  return createIndex(items_[static_cast<size_t>(p)].row, 0, static_cast<quintptr>(p));
}

int FolderTreeModel::rowCount(const QModelIndex& parent) const {
  if (parent.column() > 0) return 0;
  const int p = parent.isValid() ? static_cast<int>(parent.internalId()) : 0;
  Load(p);
  return static_cast<int>(items_[static_cast<size_t>(p)].children.size());
}

int FolderTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool FolderTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant FolderTreeModel::data(const QModelIndex& index, int role) const {
  uint32_t slot, id;
  if (!NodeAt(index, slot, id)) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return access_.Text(slot, id);
    case Qt::CheckStateRole: {
      const int s = access_.CheckState(slot, id);
      return s == 1 ? Qt::Checked : s == 2 ? Qt::PartiallyChecked : Qt::Unchecked;
    }
    case Qt::DecorationRole: {
      if (id == kRootId) {
        // The icons are looked up once and kept for the rest of the run, so a later change of the
        // icon theme does not reach them.
        static const QIcon drive = QIcon::fromTheme("drive-harddisk", qApp->style()->standardIcon(QStyle::SP_DriveHDIcon));
        return drive;
      }
      static const QIcon folder = QIcon::fromTheme("folder", qApp->style()->standardIcon(QStyle::SP_DirIcon));
      return folder;
    }
    // The deleted colour is given out twice, as a brush here and as a plain number under
    // kRowColorRole; change both together. Roots and view folders keep the default colour.
    case Qt::ForegroundRole:
      if (const FileNode* n = access_.Node(slot, id); n && id != kRootId && !n->InUse())
        return QBrush(FromColorRef(kDeletedRowColor));
      return {};
    case kRowColorRole:
      if (const FileNode* n = access_.Node(slot, id); n && id != kRootId && !n->InUse()) return kDeletedRowColor;
      return kDefaultRowColor;
    default:
      return {};
  }
}

bool FolderTreeModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  uint32_t slot, id;
  if (role != Qt::CheckStateRole || !NodeAt(index, slot, id)) return false;
  // Only Qt::Checked ticks; a partly checked value clears. The change may reach folders above and
  // below, but dataChanged names just this row, and checksChanged is the signal for the rest.
  access_.SetCheck(slot, id, value.toInt() == Qt::Checked);
  emit dataChanged(index, index, {Qt::CheckStateRole});
  emit checksChanged();
  return true;
}

Qt::ItemFlags FolderTreeModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
}

// ---------------------------------------------------------------------------
// Detail list

FileListModel::FileListModel(ResultAccess& access, QObject* parent) : QAbstractTableModel(parent), access_(access) {}

void FileListModel::SetFolder(uint32_t slot, uint32_t id) {
  beginResetModel();
  slot_ = slot;
  folder_ = id;
  hasFolder_ = true;
  // The rows come in the store's order again, so an earlier sort is not carried over to the new
  // folder.
  rows_ = access_.Children(slot, id);
  // Folders first, each group in the store's order.
  std::stable_partition(rows_.begin(), rows_.end(), [&](uint32_t c) { return access_.IsFolder(slot, c); });
  endResetModel();
}

void FileListModel::Clear() {
  beginResetModel();
  rows_.clear();
  // slot_ and folder_ keep their last values; HasFolder tells whether they still count.
  hasFolder_ = false;
  endResetModel();
}

void FileListModel::Touch() {
  // Only column 0 has tick boxes. An empty list is skipped, since there would be no valid last row
  // to name.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::CheckStateRole});
}

int FileListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
int FileListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

void FileListModel::ContentStateChanged() {
  // No roles are listed, because a finished check can change the text, the icon and the tooltip at
  // once.
  if (!rows_.empty()) emit dataChanged(index(0, kState), index(static_cast<int>(rows_.size()) - 1, kState));
}

namespace {

const char* ContentStateKey(int state) {
  switch (state) {
    case 1: return "FileStateChecking";
    case 2: return "FileStateWhole";
    case 3: return "FileStateMismatch";
    case 4: return "FileStateGuessed";
    // Code 0 and unknown codes end here, and the cell stays blank.
    default: return nullptr;
  }
}

QIcon ContentStateIcon(int state) {
  switch (state) {
    case 2: return qApp->style()->standardIcon(QStyle::SP_DialogApplyButton);
    case 3: return qApp->style()->standardIcon(QStyle::SP_MessageBoxWarning);
    case 4: return qApp->style()->standardIcon(QStyle::SP_MessageBoxQuestion);
    default: return {};
  }
}

}  // namespace

QIcon FileListModel::IconFor(const QString& name, bool folder) const {
  // One icon per extension: "Photo.JPG" and "b.jpg" share the key "jpg". A name without a dot is
  // its own key, "README" becoming "readme". Folders use "/", which cannot occur as a key as long
  // as names hold no slash.
  const QString key = folder ? QStringLiteral("/") : name.section('.', -1).toLower();
  if (auto it = icons_.constFind(key); it != icons_.constEnd()) return *it;
  QIcon icon;
  if (folder) {
    icon = QIcon::fromTheme("folder", qApp->style()->standardIcon(QStyle::SP_DirIcon));
  } else {
    static QMimeDatabase db;
    // Goes by the name alone. The entries are results in the store, not files on disk whose
    // content could be looked at.
    const QMimeType mime = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    icon = QIcon::fromTheme(mime.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(mime.genericIconName());
    if (icon.isNull()) icon = qApp->style()->standardIcon(QStyle::SP_FileIcon);
  }
  icons_.insert(key, icon);
  return icon;
}

// Called for each cell and role the view draws, so nothing slow belongs here. That includes the
// states_ provider, which is asked separately for text, tooltip and icon of the state column.
QVariant FileListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const uint32_t id = rows_[static_cast<size_t>(index.row())];
  const bool folder = access_.IsFolder(slot_, id);
  const FileNode* n = access_.Node(slot_, id);
  switch (role) {
    case Qt::DisplayRole:
      switch (index.column()) {
        case kName:
          // A folder's text comes from ResultAccess so that view folders show their file count.
          return folder ? access_.Text(slot_, id) : (n ? Q(n->name) : QString());
        case kSize:
          return n ? SizeCellText(n->size) : QString();
        case kCreated:
          return n && n->created ? Q(DateTimeText(n->created)) : QString();  // no time known: blank
        case kModified:
          return n && n->modified ? Q(DateTimeText(n->modified)) : QString();
        case kState: {
          const char* key = folder || !states_ ? nullptr : ContentStateKey(states_(slot_, id));
          return key ? Lang(key) : QString();
        }
        default:
          return {};
      }
    case Qt::ToolTipRole:
      if (index.column() == kState && !folder && states_) {
        const int state = states_(slot_, id);
        return state == 3 ? Lang("FileStateMismatchTip") : state == 4 ? Lang("FileStateGuessedTip") : QVariant();
      }
      if (index.column() != kName) return {};
      return folder ? access_.Text(slot_, id) : (n ? Q(n->name) : QString());
    case Qt::CheckStateRole: {
      if (index.column() != kName) return {};
      const int s = access_.CheckState(slot_, id);
      return s == 1 ? Qt::Checked : s == 2 ? Qt::PartiallyChecked : Qt::Unchecked;
    }
    case Qt::DecorationRole:
      if (index.column() == kState && !folder && states_) {
        const QIcon icon = ContentStateIcon(states_(slot_, id));
        return icon.isNull() ? QVariant() : QVariant(icon);
      }
      if (index.column() != kName) return {};
      return IconFor(n ? Q(n->name) : QString(), folder);
    case Qt::TextAlignmentRole:
      if (index.column() == kSize) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      return {};
    case Qt::ForegroundRole:
      if (n && !n->InUse()) return QBrush(FromColorRef(kDeletedRowColor));
      return {};
    case kRowColorRole:
      return n && !n->InUse() ? kDeletedRowColor : kDefaultRowColor;
    default:
      return {};
  }
}

bool FileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || !index.isValid() || index.column() != kName) return false;
  access_.SetCheck(slot_, rows_[static_cast<size_t>(index.row())], value.toInt() == Qt::Checked);
  emit dataChanged(index, index, {Qt::CheckStateRole});
  emit checksChanged();
  return true;
}

void FileListModel::SetChecks(const std::vector<int>& rows, bool on) {
  std::vector<uint32_t> ids;
  for (int r : rows)
    if (r >= 0 && r < static_cast<int>(rows_.size())) ids.push_back(rows_[static_cast<size_t>(r)]);
  if (ids.empty()) return;
  access_.SetChecks(slot_, ids, on);
  Touch();
  emit checksChanged();
}

Qt::ItemFlags FileListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == kName) f |= Qt::ItemIsUserCheckable;
  return f;
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  if (role == Qt::DisplayRole) {
    // In the order of the Column enum; a new column needs its key here and a higher columnCount.
    static const char* keys[5] = {"Name", "Size", "CreateBigTime", "FixBigTime", "FileState"};
    return section >= 0 && section < 5 ? Lang(keys[section]) : QString();
  }
  if (role == Qt::TextAlignmentRole && section == kSize) return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  return {};
}

void FileListModel::sort(int column, Qt::SortOrder order) {
  // The state column cannot be sorted. Leaving before sortStarting keeps the two signals in pairs:
  // each sortStarting is followed by a sortFinished.
  if (rows_.size() < 2 || column < 0 || column > 3) return;
  const int count = static_cast<int>(rows_.size());
  emit sortStarting(count);
  struct Row {
    bool folder;
    QString name;
    uint64_t number;
    uint32_t id;
  };
  // Keys are fetched once per row, so the comparisons need no store lookups or text conversion. An
  // unknown time stays 0 and comes first in ascending order; view folders also have 0 and keep
  // their order when a number column is sorted.
  std::vector<Row> keyed;
  keyed.reserve(rows_.size());
  for (uint32_t id : rows_) {
    const FileNode* n = access_.Node(slot_, id);
    Row r{access_.IsFolder(slot_, id), {}, 0, id};
    if (column == kName)
      r.name = n ? Q(n->name) : access_.Text(slot_, id);
    else if (n)
      r.number = column == kSize ? n->size : column == kCreated ? n->created : n->modified;
    keyed.push_back(std::move(r));
  }
  // Descending order uses > instead of negating <, so equal rows compare as equal in both
  // directions. The stable sort then leaves them in their previous order, which lets a sort by
  // name survive below a sort by size.
  const bool up = order == Qt::AscendingOrder;
  // Folders stay above files in either direction.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Row& a, const Row& b) {
    if (a.folder != b.folder) return a.folder;
    if (column == kName) {
      const int c = a.name.compare(b.name, Qt::CaseInsensitive);
      return up ? c < 0 : c > 0;
    }
    return up ? a.number < b.number : a.number > b.number;
  });
  // The sorting is done by now, so only the copy of the ids happens between the two layout
  // signals. Persistent indexes hold row numbers; left alone, one at row 2 would stand for
  // whichever file moved there, so they are made invalid.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  for (size_t i = 0; i < keyed.size(); ++i) rows_[i] = keyed[i].id;
  // The rows moved: the selection does not follow them.
  for (const QModelIndex& i : persistentIndexList()) changePersistentIndex(i, QModelIndex());
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  emit sortFinished(count);
}

}  // namespace kestrun::ui
