// OLE compound files (Word, Excel, PowerPoint, Visio, Publisher...): the
// size from the allocation table, the document kind from the directory.
#include <algorithm>
#include <cstring>
#include <set>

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

}  // namespace kestrun
