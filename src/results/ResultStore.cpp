/*
 * Keeps the partitions of a scan in slots, groups their files into three views and reads file
 * content back from the medium. Parsers register functions by file system type in one locked
 * registry, from which extent lookup and the data readers fetch them. AddPartition appends a slot,
 * names its root, merges its files into the views and announces it last. View entries hold just a
 * slot and an id, so lookups pass through SourceOf and then Visible. Check states live in the
 * flags of the partition's nodes, so partition and views show the same state.
 */
#include "results/ResultStore.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "base/ByteView.h"
#include "base/StrFormat.h"
#include "content/FileTypes.h"
#include "io/SectorSource.h"

namespace kestrun {
namespace {

// One past the last day id: DayId(2039, 12, 31) = 2760 + 31 * 719 + 30 = 25079. Years use their
// own number, months 2040 to 2759 and days 2760 to 25079, so the ranges do not meet; another span
// of years needs new bases in the functions below.
constexpr uint32_t kDateNodes = 25080;

uint32_t YearId(uint32_t y) { return y; }
uint32_t MonthId(uint32_t y, uint32_t m) { return 2040 + 12 * (y - 1980) + (m - 1); }
uint32_t DayId(uint32_t y, uint32_t m, uint32_t d) { return 2760 + 31 * (12 * (y - 1980) + (m - 1)) + (d - 1); }

// Parsers register while other threads may already look extents up.
struct Registry {
  std::shared_mutex lock;
  std::map<uint32_t, FragResolver> frags;
  std::map<uint32_t, ResidentReader> resident;
  std::map<uint32_t, DecodedReader> decoded;
};
Registry& Resolvers() {
  static Registry r;
  return r;
}

uint32_t GroupedType(uint32_t t) {
  if (t == kTypeDoc || t == kTypeDocx) return kTypeWordGroup;
  if (t == kTypeXlsx || t == kTypeXls) return kTypeExcelGroup;
  if (t == kTypePptx || t == kTypePpt) return kTypePowerPointGroup;
  return t;
}

}  // namespace

void RegisterFragResolver(uint32_t fsType, FragResolver resolver) {
  std::unique_lock<std::shared_mutex> g(Resolvers().lock);
  // Registering a type again replaces its resolver; a lookup that has already copied the old one
  // goes on with it.
  Resolvers().frags[fsType] = std::move(resolver);
}

void RegisterResidentReader(uint32_t fsType, ResidentReader reader) {
  std::unique_lock<std::shared_mutex> g(Resolvers().lock);
  Resolvers().resident[fsType] = std::move(reader);
}

void RegisterDecodedReader(uint32_t fsType, DecodedReader reader) {
  std::unique_lock<std::shared_mutex> g(Resolvers().lock);
  Resolvers().decoded[fsType] = std::move(reader);
}

bool ReadDecodedData(SectorSource& source, const PartInfo& p, const FileNode& n, const DecodedSink& sink) {
  // The reader is copied under the lock and called after its release, so a long read does not hold
  // up registration and the reader may use the registry itself.
  DecodedReader reader;
  {
    std::shared_lock<std::shared_mutex> g(Resolvers().lock);
    auto it = Resolvers().decoded.find(p.fsType);
    if (it == Resolvers().decoded.end()) return false;
    reader = it->second;
  }
  return reader(source, p, n, sink);
}

bool ReadResidentData(SectorSource& source, const PartInfo& p, const FileNode& n, std::vector<uint8_t>& out) {
  out.clear();
  ResidentReader reader;
  {
    std::shared_lock<std::shared_mutex> g(Resolvers().lock);
    auto it = Resolvers().resident.find(p.fsType);
    if (it == Resolvers().resident.end()) return false;
    reader = it->second;
  }
  return reader(source, p, n, out);
}

// With a valid size of 1000, offset 512 and length 1024, the first 488 bytes stay and the rest
// become zero. A valid size at or before offset clears the whole piece.
void ZeroPastValidSize(const FileNode& n, uint64_t offset, uint8_t* buf, uint64_t length) {
  if (n.validSize >= offset + length) return;
  const uint64_t from = n.validSize > offset ? n.validSize - offset : 0;
  std::memset(buf + from, 0, static_cast<size_t>(length - from));
}

// Takes one of three routes: the record's own data, the registered decoder, or the sectors of the
// extents. 0 is also the answer for an empty file, and after a failed read the buffer may already
// be partly overwritten.
uint64_t ReadNodeHead(SectorSource& source, const PartInfo& p, uint32_t id, uint8_t* buffer, uint64_t length) {
  const FileNode* n = GetNode(p, id);
  if (!n || n->IsDirectory() || !buffer) return 0;
  const uint64_t want = std::min<uint64_t>(n->size, length);
  if (n->flags & kNodeResident) {
    std::vector<uint8_t> data;
    if (!ReadResidentData(source, p, *n, data) || data.size() < want) return 0;
    std::memcpy(buffer, data.data(), static_cast<size_t>(want));
    return want;
  }
  uint64_t done = 0;
  if (n->flags & kNodeCompressed) {
    bool damaged = false;
    // The reader's result is not used: the sink stops it on purpose once want bytes are in, and
    // such a stop may come back as false. What decides is that no delivered piece was damaged and
    // that done reached want.
    ReadDecodedData(source, p, *n, [&](const uint8_t* d, size_t bytes, const char* damage) {
      if (damage) {
        damaged = true;
        return false;
      }
      const uint64_t take = std::min<uint64_t>(bytes, want - done);
      std::memcpy(buffer + done, d, static_cast<size_t>(take));
      done += take;
      return done < want;
    });
    return !damaged && done == want ? want : 0;
  }
  // In pieces of 1 MiB: what is held besides the caller's buffer stays
  // small, and a stop asked for is seen between two of them.
  constexpr uint64_t kPieceSectors = 2048;
  std::vector<uint8_t> piece;
  // Extents are taken in list order as consecutive file bytes. An extent of no sectors fails the
  // read if bytes are still wanted; after enough bytes the loop has already ended.
  for (const auto& f : GetFileFrags(p, id, &source)) {
    if (done >= want) break;
    if (f.sectorCount == 0) return 0;
    for (uint64_t s = 0; s < f.sectorCount && done < want; s += kPieceSectors) {
      // The last term rounds the missing bytes up to sectors. For 1,100,000 bytes in one extent
      // the first piece is 2048 sectors, which leaves 51,424 bytes, so the second is 101 sectors
      // and take cuts off its tail.
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>({kPieceSectors, f.sectorCount - s, (want - done + 511) / 512}));
      piece.assign(static_cast<size_t>(count) * 512, 0);
      if ((source.stopAsked && source.stopAsked()) || !ReadSectors(source, f.firstLba + s, count, piece.data())) return 0;
      const uint64_t take = std::min<uint64_t>(piece.size(), want - done);
      // done must still be the file offset of this piece's first byte here, so it is advanced
      // afterwards.
      ZeroPastValidSize(*n, done, piece.data(), static_cast<size_t>(take));
      std::memcpy(buffer + done, piece.data(), static_cast<size_t>(take));
      done += take;
    }
  }
  return done == want ? want : 0;
}

bool ReadNodeData(SectorSource& source, const PartInfo& p, uint32_t id, uint64_t maxBytes, std::vector<uint8_t>& out) {
  out.clear();
  const FileNode* n = GetNode(p, id);
  if (!n || n->IsDirectory()) return false;
  const uint64_t want = std::min<uint64_t>(n->size, maxBytes);
  out.resize(static_cast<size_t>(want));
  if (want == 0) return true;
  if (ReadNodeHead(source, p, id, out.data(), want) == want) return true;
  // No half-filled data reaches the caller: out is either the whole wanted length or empty.
  out.clear();
  return false;
}

ResultStore::ResultStore() { Clear(); }

// The settings stay. Empty view nodes are the sign for MergeIntoViews to build the roots and date
// folders anew.
void ResultStore::Clear() {
  slots_.clear();
  for (auto& v : views_) v = ClassView{};
  filter = -1;
}

bool ResultStore::Visible(const FileNode& n) const {
  return !(n.flags & kNodeRemoved) && !n.name.empty() && (filter < 0 || (n.flags & kNodeFilterMatch));
}

// The first three calls just fill the placeholder slots, with no root name, merge or announcement.
// Past kMaxStoreSlots the partition is dropped silently. The announcement comes last so that a
// listener finds the root text and the views ready.
void ResultStore::AddPartition(PartInfo part, bool announce) {
  if (slots_.size() >= kMaxStoreSlots) return;
  const uint32_t slot = static_cast<uint32_t>(slots_.size());
  slots_.push_back(std::move(part));
  if (slots_.size() <= 3) return;
  if (FileNode* root = GetNode(slots_[slot], kRootId)) root->name = RootItemText(slot);
  if (settings_.classifyFiles && settings_.keepFileData && slots_[slot].fsType != kFsCarved) {
    MergeIntoViews(slot);
    for (auto& v : views_) {
      uint32_t files = 0;
      for (const auto& n : v.nodes) files += n.sourceSlot >= 0;
      v.fileCount = v.info.fileCount = files;
    }
  }
  if (announce && settings_.announce) settings_.announce(slot);
}

// Needs slot >= 3, as the subtraction is unsigned: slot 3 is shown as 00, slot 5 as 02. The file
// system name stands in when the label is empty.
std::string ResultStore::RootItemText(uint32_t slot) const {
  const PartInfo& p = slots_[slot];
  std::string t = StrFormat("%02u ", slot - 3);
  if (p.isVolume && !p.mountPoint.empty())
    t += p.label + " (" + p.mountPoint + ") ";
  else
    t += p.label + " ";
  if (p.viewKind == kViewExisting) t += Lang("NormalFile");
  if (p.viewKind == kViewDeleted) t += Lang("DelFile");
  if (p.label.empty()) {
    switch (p.fsType) {
      case kFsExfat: t += " EXFAT"; break;
      case kFsFat16: t += " FAT16"; break;
      case kFsFat32: t += " FAT32"; break;
      case kFsNtfs: t += " NTFS"; break;
      case kFsFat32Rebuilt: t += " Fat32"; break;
      case kFsExfatRebuilt: t += " Exfat"; break;
      default: break;
    }
  }
  return t + FormatText("  (%u %s)", {static_cast<uint64_t>(p.fileCount), Lang("Files")});
}

// An id of 0 asks for the next free one, the current table size but at least 1; another id
// overwrites what is stored there. The parent must already be in the table, or the node is linked
// to no folder. Growing the table can move the nodes, so keep no reference to one across this
// call.
uint32_t ResultStore::AddViewNode(ClassView& v, ViewNode n) {
  if (n.id == 0) n.id = static_cast<uint32_t>(std::max<size_t>(v.nodes.size(), 1));
  if (n.id >= kMaxNodeId) return 0;
  if (v.nodes.size() <= n.id) v.nodes.resize(n.id + 1);
  const uint32_t id = n.id;
  const uint32_t parent = n.parentId;
  v.nodes[id] = std::move(n);
  if (parent < v.nodes.size() && parent != id) v.nodes[parent].children.push_back(id);
  return id;
}

void ResultStore::MergeIntoViews(uint32_t slot) {
  PartInfo& p = slots_[slot];
  // First use: the root of each view, and the date folders of views 1 and 2.
  for (int vi = 0; vi < 3; ++vi) {
    ClassView& v = views_[static_cast<size_t>(vi)];
    if (!v.nodes.empty()) continue;
    v.info.fsType = kFsClassView;
    v.info.label = "Virtual";
    // Folder ids index the table directly, so category and grouped type ids must lie below 233.
    // References to files get their ids from AddViewNode and start at 233, or at 25080 in the date
    // views.
    v.nodes.resize(vi == 0 ? 233 : kDateNodes);
    v.nodes[kRootId] = ViewNode{kRootId, kRootId, {}, ".", -1, 0};
    if (vi == 0) continue;
    for (uint32_t y = 1980; y <= 2039; ++y) {
      v.nodes[YearId(y)] = ViewNode{YearId(y), kRootId, {}, StrFormat("%u ", y) + Lang("Year"), -1, 0};
      v.nodes[kRootId].children.push_back(YearId(y));
      for (uint32_t m = 1; m <= 12; ++m) {
        v.nodes[MonthId(y, m)] = ViewNode{MonthId(y, m), YearId(y), {}, StrFormat("%02u ", m) + Lang("Month"), -1, 0};
        v.nodes[YearId(y)].children.push_back(MonthId(y, m));
        for (uint32_t d = 1; d <= 31; ++d) {
          v.nodes[DayId(y, m, d)] = ViewNode{DayId(y, m, d), MonthId(y, m), {}, StrFormat("%02u ", d) + Lang("Day"), -1, 0};
          v.nodes[MonthId(y, m)].children.push_back(DayId(y, m, d));
        }
      }
    }
  }
  // Unpacks 6 bits of year, 4 of month and 5 of day and ignores the 17 time bits below. For 15
  // March 2024 the fields are 44, 3 and 15, and the id is 2760 + 31 * 530 + 14 = 19204. 0 means no
  // usable date, which no day id can be.
  auto dayOf = [](uint32_t t) -> uint32_t {
    const uint32_t y = (t >> 26) + 1980, m = (t >> 22) & 0xF, d = (t >> 17) & 0x1F;
    if (y > 2039 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
    return DayId(y, m, d);
  };
  for (uint32_t id = 1; id < p.nodeCount; ++id) {
    const FileNode* n = GetNode(p, id);
    if (!n || n->IsDirectory() || (n->flags & kNodeRemoved)) continue;
    if (n->typeId >= kFirstTypeId && n->typeId <= kLastTypeId) {
      ClassView& v = views_[0];
      const uint32_t type = GroupedType(n->typeId);
      const uint32_t category = settings_.catalogue ? settings_.catalogue->Type(type).categoryId : kCategoryOther;
      if (category >= 6 && category <= 12) {
        // An id of 0 in the table marks a folder not made yet. Category, type and file are added
        // in this order because AddViewNode links a node to a parent that exists.
        if (v.nodes[category].id == 0)
          AddViewNode(v, ViewNode{category, kRootId, {}, settings_.catalogue ? settings_.catalogue->Category(category).name : "", -1, 0});
        if (v.nodes[type].id == 0)
          AddViewNode(v, ViewNode{type, category, {}, settings_.catalogue ? settings_.catalogue->Type(type).name : "", -1, 0});
        AddViewNode(v, ViewNode{0, type, {}, {}, static_cast<int32_t>(slot), id});
      }
    }
    if (uint32_t day = n->created ? dayOf(n->created) : 0)
      AddViewNode(views_[1], ViewNode{0, day, {}, {}, static_cast<int32_t>(slot), id});
    if (uint32_t day = n->modified ? dayOf(n->modified) : 0)
      AddViewNode(views_[2], ViewNode{0, day, {}, {}, static_cast<int32_t>(slot), id});
  }
}

// The outputs are set even when the answer is false, so callers must look at the result first. For
// a partition slot just the slot is checked, and the id is left to GetNode.
bool ResultStore::SourceOf(uint32_t slot, uint32_t id, uint32_t& realSlot, uint32_t& realId) const {
  realSlot = slot;
  realId = id;
  if (slot & kViewSlotBit) {
    const uint32_t v = slot & 0xFFFF;
    if (v > 2 || id >= views_[v].nodes.size()) return false;
    const ViewNode& vn = views_[v].nodes[id];
    if (vn.sourceSlot < 0) return false;
    realSlot = static_cast<uint32_t>(vn.sourceSlot);
    realId = vn.sourceId;
  }
  return realSlot < slots_.size();
}

const FileNode* ResultStore::GetStoreNode(uint32_t slot, uint32_t id, bool needChildren) const {
  uint32_t realSlot = 0, realId = 0;
  const FileNode* n = SourceOf(slot, id, realSlot, realId) ? GetNode(slots_[realSlot], realId) : nullptr;
  if (!n || !Visible(*n)) return nullptr;
  if (needChildren && n->children.empty()) return nullptr;
  return n;
}

FileNode* ResultStore::GetStoreNode(uint32_t slot, uint32_t id, bool needChildren) {
  return const_cast<FileNode*>(static_cast<const ResultStore*>(this)->GetStoreNode(slot, id, needChildren));
}

std::vector<uint32_t> ResultStore::ListChildren(uint32_t slot, uint32_t id) const {
  std::vector<uint32_t> out;
  if (slot & kViewSlotBit) {
    const uint32_t v = slot & 0xFFFF;
    if (v > 2 || id >= views_[v].nodes.size()) return out;
    for (uint32_t c : views_[v].nodes[id].children) {
      if (c == kRootId || c >= views_[v].nodes.size()) continue;
      const ViewNode& vn = views_[v].nodes[c];
      // A folder is listed once it has a child entry, whether or not the filter hides that child.
      // Year and month folders have theirs from the start, while a day appears with its first
      // file.
      if (vn.sourceSlot < 0 ? !vn.children.empty() : GetStoreNode(slot, c) != nullptr) out.push_back(c);
    }
    return out;
  }
  const FileNode* n = slot < slots_.size() ? GetNode(slots_[slot], id) : nullptr;
  if (!n) return out;
  for (uint32_t c : n->children)
    if (c != kRootId && GetStoreNode(slot, c)) out.push_back(c);
  return out;
}

// checkState is written just when a visible file node is found; for a view folder the caller's
// value stays as it was.
std::string ResultStore::NodeText(uint32_t slot, uint32_t id, uint16_t* checkState) const {
  if (slot & kViewSlotBit) {
    const uint32_t v = slot & 0xFFFF;
    if (v <= 2 && id < views_[v].nodes.size() && views_[v].nodes[id].sourceSlot < 0) return views_[v].nodes[id].name;
  }
  const FileNode* n = GetStoreNode(slot, id);
  if (!n) return {};
  if (checkState) *checkState = n->CheckState();
  if (n->IsFile() || id == kRootId) return n->name;  // the root's name is its item text
  return FormatText("%s     (%u %s)", {n->name, static_cast<uint64_t>(n->subtreeFiles), Lang("Files")});
}

uint16_t ResultStore::GetCheckState(uint32_t slot, uint32_t id) const {
  const FileNode* n = GetStoreNode(slot, id);
  return n ? n->CheckState() : 0;
}

// Walks the tree with its own stack, and seen keeps a cycle in damaged parent links from looping
// for ever. An invisible node is skipped together with what lies below it. View references stand
// for files, so the descent happens in partition slots, where child ids belong to the same slot.
void ResultStore::SetCheckState(uint32_t slot, uint32_t id, uint16_t state, bool recursive) {
  std::vector<uint32_t> stack{id};
  std::vector<uint32_t> seen;
  while (!stack.empty()) {
    const uint32_t cur = stack.back();
    stack.pop_back();
    FileNode* n = GetStoreNode(slot, cur);
    if (!n || std::find(seen.begin(), seen.end(), cur) != seen.end()) continue;
    seen.push_back(cur);
    n->flags = static_cast<uint16_t>((n->flags & ~kNodeCheckMask) | ((state & 3) << 1));
    if (recursive && n->IsDirectory())
      for (uint32_t c : n->children)
        if (c != kRootId) stack.push_back(c);
  }
}

// Recomputes the ancestors from their visible children: all 1 gives 1, all 0 gives 0, and a
// mixture or a child in state 2 gives 2. The climb ends at the first ancestor that does not
// change, and the step limit ends it if parent links form a ring.
void ResultStore::UpdateParentCheckState(uint32_t slot, uint32_t id) {
  if (slot & kViewSlotBit || slot >= slots_.size()) return;
  PartInfo& p = slots_[slot];
  const FileNode* n = GetNode(p, id);
  for (int steps = 0; n && n->id != kRootId && steps < 65536; ++steps) {
    FileNode* parent = GetNode(p, n->parentId);
    if (!parent || parent->id == n->id) return;
    bool all = true, none = true;
    for (uint32_t c : ListChildren(slot, parent->id)) {
      const uint16_t s = GetStoreNode(slot, c)->CheckState();
      all = all && s == 1;
      none = none && s == 0;
    }
    const uint16_t want = all ? 1 : none ? 0 : 2;
    if (parent->CheckState() == want) return;
    parent->flags = static_cast<uint16_t>((parent->flags & ~kNodeCheckMask) | (want << 1));
    if (parent->id == kRootId) return;
    n = parent;
  }
}

// The node's own extent list comes first, then the registered resolver, then the assumption of one
// contiguous run: 1000 bytes give (1000 + 511) / 512 = 2 sectors. A resolver that fails leaves no
// partial list behind.
std::vector<FileFrag> GetFileFrags(const PartInfo& p, uint32_t id, SectorSource* source) {
  std::vector<FileFrag> out;
  const FileNode* n = GetNode(p, id);
  if (!n || (n->flags & kNodeRemoved)) return out;
  if (n->flags & kNodeExtentList) {
    if (n->blob.empty() || n->blob.size() % 16) return out;
    ByteView b(n->blob.data(), n->blob.size());
    for (size_t at = 0; at < n->blob.size(); at += 16)
      if (b.u64(at).value_or(0) != kGuessMark) out.push_back({0, 0, b.u64(at).value_or(0), b.u64(at + 8).value_or(0)});
    return out;
  }
  FragResolver resolver;
  {
    std::shared_lock<std::shared_mutex> g(Resolvers().lock);
    if (auto it = Resolvers().frags.find(p.fsType); it != Resolvers().frags.end()) resolver = it->second;
  }
  if (resolver) {
    if (!resolver(p, *n, source, out)) out.clear();
    return out;
  }
  // NTFS data is never where firstLba points (that is its record): without
  // the parser's resolver nothing is known of it.
  if (p.fsType == kFsNtfs) return out;
  if (n->IsFile() && n->size > 0) out.push_back({0, 0, n->firstLba, (n->size + 511) / 512});
  return out;
}

// Stores 16 bytes per extent, first sector then count, low byte first. Two extents and a guess
// record make 48 bytes. The old blob is replaced, and with no extents firstLba keeps its value.
void SetExtentList(FileNode& n, const std::vector<FileFrag>& frags, uint64_t guessedFrom) {
  std::vector<uint8_t> blob;
  blob.reserve((frags.size() + 1) * 16);
  auto put = [&blob](uint64_t a, uint64_t b) {
    for (uint64_t value : {a, b})
      for (int i = 0; i < 8; ++i) blob.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  for (const FileFrag& f : frags) put(f.firstLba, f.sectorCount);
  if (guessedFrom < n.size) put(kGuessMark, guessedFrom);
  n.blob = std::move(blob);
  n.flags = static_cast<uint16_t>(n.flags | kNodeExtentList);
  if (!frags.empty()) n.firstLba = frags.front().firstLba;
}

uint64_t GuessedFrom(const FileNode& n) {
  if (!(n.flags & kNodeExtentList) || n.blob.size() % 16) return ~0ull;
  ByteView b(n.blob.data(), n.blob.size());
  for (size_t at = 0; at < n.blob.size(); at += 16)
    if (b.u64(at).value_or(0) == kGuessMark) return b.u64(at + 8).value_or(~0ull);
  return ~0ull;
}

}  // namespace kestrun
