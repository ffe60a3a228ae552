// OLE compound files (Word, Excel, PowerPoint, Visio, Publisher...): the
// size from the allocation table, the document kind from the directory.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content/ContentCheck.h"
#include "content/FileTypes.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kMaxSector = 0xFFFFFFFA;

struct OleParse {
  uint64_t need = 0;  // bytes from the start that the parse needs; more than given: read again
  uint64_t size = 0;
  uint32_t kind = 0;  // 0: no known stream
};

// Parses the bytes given; asks for more through `need` when a sector lies beyond them.
bool ParseOle(ByteView b, OleParse& out) {
  const auto shift = b.u16(30);
  if (!shift || (*shift != 9 && *shift != 12)) return false;
  const uint64_t ss = 1ull << *shift;
  auto sectorAt = [&](uint32_t s) { return (uint64_t(s) + 1) * ss; };
  const uint32_t fatSectors = b.u32(44).value_or(0);
  const uint32_t firstDir = b.u32(48).value_or(kEnd);
  if (fatSectors == 0 || fatSectors > 0x100000) return false;
  // The sectors of the allocation table: 109 in the header, then the DIFAT chain.
  std::vector<uint32_t> fat;
  for (uint32_t i = 0; i < 109 && fat.size() < fatSectors; ++i) {
    const uint32_t s = *b.u32(76 + 4 * i);
    if (s > kMaxSector) break;
    fat.push_back(s);
  }
  uint32_t difat = b.u32(68).value_or(kEnd);
  std::set<uint32_t> seen;
  while (fat.size() < fatSectors && difat <= kMaxSector && seen.insert(difat).second) {
    const uint64_t at = sectorAt(difat);
    if (!b.has(at, ss)) {
      out.need = at + ss;
      return true;
    }
    for (uint64_t i = 0; i + 1 < ss / 4 && fat.size() < fatSectors; ++i) {
      const uint32_t s = *b.u32(at + 4 * i);
      if (s > kMaxSector) break;
      fat.push_back(s);
    }
    difat = *b.u32(at + ss - 4);
  }
  // The last entry in use gives the size; the table is kept for the directory chain.
  std::vector<uint32_t> table;
  // Only table sectors inside the bytes given are read: never more entries than bytes / 4.
  table.reserve(std::min<uint64_t>(fat.size() * (ss / 4), b.size() / 4));
  uint64_t last = 0;
  bool any = false;
  for (uint32_t s : fat) {
    const uint64_t at = sectorAt(s);
    if (!b.has(at, ss)) {
      out.need = std::max(out.need, at + ss);
      continue;
    }
    for (uint64_t i = 0; i < ss / 4; ++i) {
      const uint32_t e = b.u32Unchecked(at + 4 * i);
      if (e != kFree) {
        last = table.size();
        any = true;
      }
      table.push_back(e);
    }
  }
  if (out.need) return true;
  if (!any) return false;
  out.size = (last + 2) * ss;
  // The directory: the root entry first, then the stream names.
  uint32_t dir = firstDir;
  seen.clear();
  bool first = true;
  while (dir <= kMaxSector && seen.insert(dir).second && seen.size() < 4096) {
    const uint64_t at = sectorAt(dir);
    if (!b.has(at, 128)) {
      out.need = at + ss;
      return true;
    }
    for (uint64_t e = at; e + 128 <= at + ss && b.has(e, 128); e += 128) {
      const uint16_t nameBytes = b.u16Unchecked(e + 64);
      std::u16string name;
      for (uint32_t i = 0; i + 2 <= std::min<uint32_t>(nameBytes, 64) && i < 62; i += 2) {
        const char16_t ch = b.u16Unchecked(e + i);
        if (ch == 0) break;
        name.push_back(ch);
      }
      if (first) {
        if (name != u"Root Entry") return false;
        first = false;
        continue;
      }
      if (name == u"WordDocument") out.kind = kTypeDoc;
      else if (name == u"Workbook" || name == u"Book") out.kind = kTypeXls;
      else if (name == u"Props") out.kind = kTypeMpp;
      else if (name == u"VisioDocument") out.kind = kTypeVsd;
      else if (name == u"PowerPoint Document" || name == u"Pictures") out.kind = kTypePpt;
      if (out.kind) return true;
    }
    dir = dir < table.size() ? table[dir] : kEnd;
  }
  return !first;
}

}  // namespace

uint32_t ValidateOle(CarveContext& c, const CarveWindow& w) {
  uint64_t want = std::max<uint64_t>(c.offset, 512);
  for (;;) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, 0, want, b); r != kCarveRead) {
      c.offset = want;
      return r;
    }
    if (!b.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return kCarveFailed;
    OleParse p;
    if (!ParseOle(b, p)) return kCarveFailed;
    if (p.need) {
      if (b.size() < want || p.need <= b.size()) return kCarveFailed;  // cut by the medium's end
      want = p.need;
      continue;
    }
    if (p.kind == 0) return kCarveFailed;
    c.type = p.kind;
    c.size = p.size;
    return kCarveValid;
  }
}


namespace {

constexpr uint32_t kFatSector = 0xFFFFFFFD;
constexpr uint32_t kDifatSector = 0xFFFFFFFC;
constexpr uint32_t kNoStream = 0xFFFFFFFF;

ContentCheckResult OleFailed(uint64_t at, std::string detail) {
  return {ContentVerdict::kFailed, at, std::move(detail)};
}

// Files of these names that were never compound files: the text formats
// Word and Excel save under their own extensions, and Word's own older
// formats. Another file's bytes seldom start with one of these exactly.
bool OtherDocumentFormat(ByteView b) {
  using namespace std::string_view_literals;
  for (std::string_view m : {"{\\rtf"sv, "<html"sv, "<HTML"sv, "<!DOCTYPE"sv, "<?xml"sv, "MIME-Version:"sv,
                             "\xDB\xA5"sv, "\x31\xBE\x00\x00"sv, "\xEF\xBB\xBF<"sv})
    if (b.startsWith(m)) return true;
  return false;
}

// A compound file as its header, allocation tables and directory describe
// it. Every sector id is checked against the file before it is followed, and
// each sector can be claimed by one user only, which also ends every cycle.
class OleCheck {
 public:
  explicit OleCheck(ByteView b) : b_(b) {}

  ContentCheckResult Run() {
    if (!b_.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
      if (OtherDocumentFormat(b_)) return {};
      return OleFailed(0, "no compound file header");
    }
    if (!b_.has(0, 512)) return OleFailed(0, "shorter than a compound file header");
    const uint16_t version = b_.u16Unchecked(26), order = b_.u16Unchecked(28), shift = b_.u16Unchecked(30),
                   miniShift = b_.u16Unchecked(32);
    if (order != 0xFFFE || !((shift == 9 && version == 3) || (shift == 12 && version == 4)) || miniShift != 6 ||
        b_.u32Unchecked(56) != 4096)
      return OleFailed(0, "the header's sector sizes are not a compound file's");
    ss_ = 1ull << shift;
    // Sectors that start inside the file; only a stream's last one may be cut by its end.
    sectors_ = b_.size() > ss_ ? (b_.size() - ss_ + ss_ - 1) / ss_ : 0;
    owner_.assign(sectors_, 0);
    if (auto r = ReadFatSectors(); r.verdict != ContentVerdict::kNotChecked) return r;
    if (auto r = CheckTable(); r.verdict != ContentVerdict::kNotChecked) return r;
    std::vector<uint32_t> dir;
    if (auto r = Chain(b_.u32Unchecked(48), kOwnDirectory, 0, dir, 0); r.verdict != ContentVerdict::kNotChecked) return r;
    if (dir.empty()) return OleFailed(0, "no directory");
    if (auto r = Chain(b_.u32Unchecked(60), kOwnMiniTable, 0, miniFat_, 0); r.verdict != ContentVerdict::kNotChecked)
      return r;
    if (auto r = CheckDirectory(dir); r.verdict != ContentVerdict::kNotChecked) return r;
    return {ContentVerdict::kPassed, 0, {}};
  }

 private:
  enum : uint32_t { kOwnFat = 1, kOwnDifat, kOwnDirectory, kOwnMiniTable, kOwnStreams };

  uint64_t At(uint32_t s) const { return (uint64_t(s) + 1) * ss_; }
  bool Whole(uint32_t s) const { return s < sectors_ && b_.has(At(s), ss_); }
  uint64_t Entries() const { return uint64_t(fat_.size()) * (ss_ / 4); }
  uint32_t Next(uint32_t s) const { return b_.u32Unchecked(At(fat_[s / (ss_ / 4)]) + 4 * (s % (ss_ / 4))); }

  // from: the sector that names s, where the failure is reported when s is past the end.
  ContentCheckResult Claim(uint32_t s, uint32_t who, uint64_t from, const char* what) {
    if (s >= sectors_) return OleFailed(from, std::string(what) + " names a sector past the file's end");
    if (owner_[s]) return OleFailed(At(s), std::string(what) + " takes a sector that is already in use");
    owner_[s] = who;
    return {};
  }

  // The allocation table's sectors: up to 109 named in the header, the rest in the DIFAT chain.
  ContentCheckResult ReadFatSectors() {
    const uint32_t count = b_.u32Unchecked(44);
    if (count == 0) return OleFailed(0, "the header names no table sectors");
    if (count > sectors_) return OleFailed(b_.size(), "the header names more table sectors than the file holds");
    for (uint32_t i = 0; i < 109 && fat_.size() < count; ++i) {
      const uint32_t s = b_.u32Unchecked(76 + 4 * i);
      // A header that passed its own checks and names sectors past the end tells of a file cut short.
      if (auto r = Claim(s, kOwnFat, b_.size(), "the header"); r.verdict != ContentVerdict::kNotChecked) return r;
      if (!Whole(s)) return OleFailed(b_.size(), "a table sector is cut by the file's end");
      fat_.push_back(s);
    }
    uint32_t difat = b_.u32Unchecked(68);
    uint64_t from = 0;
    for (uint32_t n = b_.u32Unchecked(72); fat_.size() < count; --n) {
      if (n == 0) return OleFailed(from, "the table's sectors end before the header's count");
      if (auto r = Claim(difat, kOwnDifat, from ? from : b_.size(), "the sector list"); r.verdict != ContentVerdict::kNotChecked) return r;
      if (!Whole(difat)) return OleFailed(b_.size(), "a sector list is cut by the file's end");
      from = At(difat);
      for (uint64_t i = 0; i + 1 < ss_ / 4 && fat_.size() < count; ++i) {
        const uint32_t s = b_.u32Unchecked(from + 4 * i);
        if (auto r = Claim(s, kOwnFat, from, "the sector list"); r.verdict != ContentVerdict::kNotChecked) return r;
        if (!Whole(s)) return OleFailed(b_.size(), "a table sector is cut by the file's end");
        fat_.push_back(s);
      }
      difat = b_.u32Unchecked(from + ss_ - 4);
    }
    return {};
  }

  // Every entry names a sector of the file or is a marker; the table's own
  // sectors (and the lists of them) are marked as such; sectors past the
  // file's end are free.
  ContentCheckResult CheckTable() {
    if (Entries() < sectors_) return OleFailed(At(fat_.back()), "the table is shorter than the file");
    // Entries that are no sector of the table's own range, or own sectors
    // unmarked, are the table sector's fault (another file's bytes there).
    for (uint64_t s = 0; s < Entries(); ++s) {
      const uint32_t e = Next(static_cast<uint32_t>(s)), own = s < sectors_ ? owner_[s] : 0;
      if ((own == kOwnFat && e != kFatSector) || (own == kOwnDifat && e != kDifatSector))
        return OleFailed(At(fat_[s / (ss_ / 4)]), "the table does not mark its own sectors where the header says");
      if (e < kMaxSector ? e >= Entries() : e < kDifatSector)
        return OleFailed(At(fat_[s / (ss_ / 4)]), "the table names a sector it does not cover");
    }
    // A sound table that goes on past the end tells of a file cut short.
    for (uint64_t s = sectors_; s < Entries(); ++s)
      if (Next(static_cast<uint32_t>(s)) != kFree) return OleFailed(b_.size(), "sectors in use lie past the file's end");
    for (uint64_t s = 0; s < sectors_; ++s) {
      const uint32_t e = Next(static_cast<uint32_t>(s));
      if (e < kMaxSector && e >= sectors_) return OleFailed(At(fat_[s / (ss_ / 4)]), "the table names a sector past the file's end");
    }
    return {};
  }

  // A chain through the allocation table from `start`, for `bytes` bytes (0: to its end).
  ContentCheckResult Chain(uint32_t start, uint32_t who, uint64_t bytes, std::vector<uint32_t>& out, uint64_t from) {
    out.clear();
    uint32_t s = start;
    while (s != kEnd) {
      if (auto r = Claim(s, who, from, "a chain"); r.verdict != ContentVerdict::kNotChecked) return r;
      const uint64_t want = bytes ? std::min<uint64_t>(ss_, bytes - std::min<uint64_t>(bytes, out.size() * ss_)) : ss_;
      if (!b_.has(At(s), want)) return OleFailed(b_.size(), "a chain is cut by the file's end");
      out.push_back(s);
      const uint32_t next = Next(s);
      if (next != kEnd && next >= sectors_) return OleFailed(At(fat_[s / (ss_ / 4)]), "a chain leaves the file's sectors");
      from = At(s);
      s = next;
    }
    if (bytes > out.size() * ss_) return OleFailed(from, "a stream's chain is shorter than its size");
    return {};
  }

  ContentCheckResult CheckDirectory(const std::vector<uint32_t>& dir) {
    const uint64_t perSector = ss_ / 128, count = dir.size() * perSector;
    auto entryAt = [&](uint64_t i) { return At(dir[i / perSector]) + 128 * (i % perSector); };
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t type = b_.data()[entryAt(i) + 66];
      if (i == 0 ? type != 5 : type > 2)
        return OleFailed(At(dir[i / perSector]), "a directory entry of no known kind");
    }
    // The mini stream is the root's stream; the small streams lie in it.
    const uint64_t root = entryAt(0);
    const uint64_t miniBytes = StreamSize(root);
    std::vector<uint32_t> mini;
    if (miniBytes) {
      if (auto r = Chain(b_.u32Unchecked(root + 116), kOwnStreams, miniBytes, mini, root / ss_ * ss_);
          r.verdict != ContentVerdict::kNotChecked)
        return r;
    }
    const uint64_t miniSectors = (miniBytes + 63) / 64, miniEntries = miniFat_.size() * (ss_ / 4);
    std::vector<uint8_t> miniUsed(static_cast<size_t>(miniSectors), 0);
    std::vector<uint8_t> seen(static_cast<size_t>(count), 0);
    // Entry ids with the directory sector that names them, where a bad link is reported.
    std::vector<std::pair<uint32_t, uint64_t>> todo{{b_.u32Unchecked(root + 76), root / ss_ * ss_}};
    std::vector<uint32_t> chain;
    seen[0] = 1;
    while (!todo.empty()) {
      const auto [id, from] = todo.back();
      todo.pop_back();
      if (id == kNoStream) continue;
      if (id >= count || seen[id]) return OleFailed(from, "the directory's tree is not a tree");
      seen[id] = 1;
      const uint64_t e = entryAt(id);
      const uint8_t type = b_.data()[e + 66];
      if (type == 0) return OleFailed(e / ss_ * ss_, "the directory's tree names an empty entry");
      for (uint64_t link : {68u, 72u, 76u}) todo.push_back({b_.u32Unchecked(e + link), e / ss_ * ss_});
      if (type != 2) continue;
      const uint64_t size = StreamSize(e);
      if (size == 0) continue;
      uint32_t s = b_.u32Unchecked(e + 116);
      if (size >= 4096) {
        if (auto r = Chain(s, kOwnStreams, size, chain, e / ss_ * ss_); r.verdict != ContentVerdict::kNotChecked)
          return r;
        continue;
      }
      // A small stream: its chain in the mini table, its sectors inside the mini stream.
      for (uint64_t have = 0; have < size; have += 64) {
        if (s >= miniSectors || s >= miniEntries) return OleFailed(e / ss_ * ss_, "a small stream leaves the mini stream");
        if (miniUsed[s]) return OleFailed(MiniAt(mini, s), "a small stream takes a sector that is already in use");
        miniUsed[s] = 1;
        s = b_.u32Unchecked(At(miniFat_[s / (ss_ / 4)]) + 4 * (s % (ss_ / 4)));
      }
      if (s != kEnd) return OleFailed(e / ss_ * ss_, "a small stream's chain does not end with it");
    }
    return {};
  }

  uint64_t StreamSize(uint64_t e) const {
    // Version 3 files keep only the low half; some writers leave the high half unset.
    return ss_ == 512 ? b_.u32Unchecked(e + 120) : b_.u32Unchecked(e + 120) | uint64_t(b_.u32Unchecked(e + 124)) << 32;
  }
  uint64_t MiniAt(const std::vector<uint32_t>& mini, uint64_t s) const {
    const uint64_t byte = s * 64;
    return byte / ss_ < mini.size() ? At(mini[byte / ss_]) + byte % ss_ : 0;
  }

  ByteView b_;
  uint64_t ss_ = 512;
  uint64_t sectors_ = 0;
  std::vector<uint32_t> owner_;
  std::vector<uint32_t> fat_, miniFat_;
};

}  // namespace

ContentCheckResult CheckOleContent(ByteView file) { return OleCheck(file).Run(); }

}  // namespace kestrun
