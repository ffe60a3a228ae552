// The ZIP family: plain archives, Office Open XML documents and CorelDRAW
// drawings. Walks the records to the end of the central directory.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <zlib.h>

#include "content/ContentCheck.h"
#include "content/FileTypes.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint32_t kStep = 4096;

// words: 0 local headers seen, 1 CorelDRAW name bits (1: content part, 2: links part)
void Refine(CarveContext& c, std::string_view name) {
  if (c.type != kTypeZip || c.words[0] > 129) return;
  if (name == "word/_rels/document.xml.rels") c.type = kTypeDocx;
  else if (name == "xl/_rels/workbook.xml.rels") c.type = kTypeXlsx;
  else if (name == "ppt/_rels/presentation.xml.rels") c.type = kTypePptx;
  else if (name == "content/riffData.cdr" || name == "content/dataFileList.dat") c.words[1] |= 1;
  else if (name == "META-INF/links.xml" || name == "links.xml") c.words[1] |= 2;
  if (c.words[1] == 3) c.type = kTypeCdr;
}

}  // namespace

uint32_t ValidateZip(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, c.offset, kStep, b); r != kCarveRead) return r;
    if (b.startsWith("PK\x03\x04")) {
      const auto nameLen = b.u16(26), extraLen = b.u16(28);
      const auto compressed = b.u32(18);
      if (!nameLen || !extraLen || !compressed) return kCarveFailed;
      ++c.words[0];
      if (auto name = b.sub(30, *nameLen)) Refine(c, std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
      c.offset += 30ull + *nameLen + *extraLen + *compressed;
      continue;
    }
    if (b.startsWith("PK\x01\x02")) {
      const auto n = b.u16(28), e = b.u16(30), m = b.u16(32);
      if (!n || !e || !m) return kCarveFailed;
      c.offset += 46ull + *n + *e + *m;
      continue;
    }
    if (b.startsWith("PK\x05\x06")) {
      const auto comment = b.u16(20);
      if (!comment) return kCarveFailed;
      c.size = c.offset + 22 + *comment;
      return kCarveValid;
    }
    // Something else (a data descriptor, say): the next "PK" within the step.
    const uint8_t* p = b.data();
    size_t n = 0;
    for (size_t i = 1; i + 1 < b.size(); ++i)
      if (p[i] == 'P' && p[i + 1] == 'K') {
        n = i;
        break;
      }
    if (n == 0) return kCarveFailed;
    c.offset += n;
  }
}


// ---- content check ----
//
// From the central directory at the end: every member's local header where
// the directory says, and its data stored or inflated to the CRC-32 and size
// the directory gives. Members packed by other methods, or encrypted, are
// taken as they are.
namespace {

constexpr uint64_t kMaxMembers = 1000000;

ContentCheckResult ZipFailed(uint64_t at, const char* why) { return {ContentVerdict::kFailed, at, why}; }

// The end-of-central-directory record: the last one whose comment ends the file.
std::optional<size_t> FindEnd(ByteView f) {
  if (f.size() < 22) return std::nullopt;
  const size_t lowest = f.size() > 22 + 65535 ? f.size() - 22 - 65535 : 0;
  for (size_t at = f.size() - 22 + 1; at-- > lowest;) {
    if (!f.startsWith("PK\x05\x06", at)) continue;
    if (at + 22 + *f.u16(at + 20) <= f.size()) return at;
  }
  return std::nullopt;
}

// Sizes and offset of a member with its ZIP64 extra field applied.
struct MemberSizes {
  uint64_t compressed, size, offset;
};
bool ApplyZip64(ByteView extra, MemberSizes& m) {
  const bool needSize = m.size == 0xFFFFFFFF, needCompressed = m.compressed == 0xFFFFFFFF,
             needOffset = m.offset == 0xFFFFFFFF;
  if (!needSize && !needCompressed && !needOffset) return true;
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = *extra.u16(at), len = *extra.u16(at + 2);
    if (id == 1) {
      size_t p = at + 4;
      auto take = [&](uint64_t& v) {
        if (p + 8 > at + 4 + len || !extra.u64(p)) return false;
        v = *extra.u64(p);
        p += 8;
        return true;
      };
      return (!needSize || take(m.size)) && (!needCompressed || take(m.compressed)) && (!needOffset || take(m.offset));
    }
    at += 4ull + len;
  }
  return false;
}

// Inflates raw deflate data; true when it ends where it should with that CRC and size.
bool InflatesTo(ByteView data, uint32_t crc, uint64_t size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  static thread_local std::vector<uint8_t> out(1 << 16);
  uLong got = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  size_t fed = 0;
  int r = Z_OK;
  while (r == Z_OK) {
    if (z.avail_in == 0 && fed < data.size()) {
      const size_t n = std::min<size_t>(data.size() - fed, 1u << 30);
      z.next_in = const_cast<Bytef*>(data.data() + fed);
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    r = inflate(&z, Z_NO_FLUSH);
    const size_t produced = out.size() - z.avail_out;
    got = crc32(got, out.data(), static_cast<uInt>(produced));
    total += produced;
    if (total > size) break;
    if (r == Z_BUF_ERROR && z.avail_in == 0 && fed >= data.size()) break;  // the data ends before the stream
    if (r == Z_BUF_ERROR) r = Z_OK;
  }
  inflateEnd(&z);
  return r == Z_STREAM_END && total == size && got == crc;
}

}  // namespace

ContentCheckResult CheckZipContent(ByteView f) {
  if (!f.startsWith("PK\x03\x04") && !f.startsWith("PK\x05\x06")) return ZipFailed(0, "no ZIP header");
  const auto end = FindEnd(f);
  if (!end) return ZipFailed(f.size(), "no end of the central directory");
  uint64_t members = *f.u16(*end + 10), cdSize = *f.u32(*end + 12), cdAt = *f.u32(*end + 16);
  if (members == 0xFFFF || cdSize == 0xFFFFFFFF || cdAt == 0xFFFFFFFF) {
    // ZIP64: the locator before the record gives the ZIP64 end record.
    if (*end < 20 || !f.startsWith("PK\x06\x07", *end - 20)) return ZipFailed(*end, "no ZIP64 end locator");
    const uint64_t at = *f.u64(*end - 20 + 8);
    if (at > f.size() || !f.startsWith("PK\x06\x06", static_cast<size_t>(at)) || !f.u64(static_cast<size_t>(at + 48)))
      return ZipFailed(*end, "no ZIP64 end record");
    members = *f.u64(static_cast<size_t>(at + 32));
    cdSize = *f.u64(static_cast<size_t>(at + 40));
    cdAt = *f.u64(static_cast<size_t>(at + 48));
  }
  if (members > kMaxMembers) return {};
  if (cdAt > f.size() || cdSize > f.size() - cdAt) return ZipFailed(*end, "the central directory lies outside the file");
  // The members as the directory gives them, each once: no two may share
  // bytes (a directory that points many entries at one member would make
  // the check inflate it again for each).
  struct Member {
    uint64_t local, dataAt, compressed, size;
    uint32_t crc;
    uint16_t flags, method;
  };
  std::vector<Member> list;
  list.reserve(static_cast<size_t>(std::min<uint64_t>(members, cdSize / 46 + 1)));
  size_t at = static_cast<size_t>(cdAt);
  for (uint64_t i = 0; i < members; ++i) {
    if (!f.startsWith("PK\x01\x02", at) || !f.has(at, 46)) return ZipFailed(at, "a central directory entry is broken");
    const uint16_t flags = *f.u16(at + 8), method = *f.u16(at + 10);
    const uint32_t crc = *f.u32(at + 16);
    const uint16_t nameLen = *f.u16(at + 28), extraLen = *f.u16(at + 30), commentLen = *f.u16(at + 32);
    MemberSizes m{*f.u32(at + 20), *f.u32(at + 24), *f.u32(at + 42)};
    const auto extra = f.sub(at + 46 + nameLen, extraLen);
    if (!extra || !f.has(at, 46ull + nameLen + extraLen + commentLen)) return ZipFailed(at, "a central directory entry is broken");
    if (!ApplyZip64(*extra, m)) return ZipFailed(at, "a ZIP64 entry lacks its sizes");
    at += 46ull + nameLen + extraLen + commentLen;
    const size_t local = static_cast<size_t>(std::min<uint64_t>(m.offset, f.size()));
    if (!f.startsWith("PK\x03\x04", local) || !f.has(local, 30)) return ZipFailed(local, "a member's header is not where the directory says");
    const uint64_t dataAt = local + 30ull + *f.u16(local + 26) + *f.u16(local + 28);
    if (dataAt > f.size() || m.compressed > f.size() - dataAt) return ZipFailed(local, "a member runs past the end of the file");
    list.push_back({local, dataAt, m.compressed, m.size, crc, flags, method});
  }
  std::vector<const Member*> byPlace;
  byPlace.reserve(list.size());
  for (const Member& m : list) byPlace.push_back(&m);
  std::sort(byPlace.begin(), byPlace.end(), [](const Member* x, const Member* y) { return x->local < y->local; });
  for (size_t i = 1; i < byPlace.size(); ++i)
    if (byPlace[i]->local < byPlace[i - 1]->dataAt + byPlace[i - 1]->compressed)
      return ZipFailed(byPlace[i]->local, "two members share bytes");
  // What inflating may cost: far more than any archive of real files packs.
  const uint64_t budget = std::max<uint64_t>(1ull << 30, 64 * static_cast<uint64_t>(f.size()));
  uint64_t unpacked = 0;
  bool everyByte = true;
  for (const Member& m : list) {
    if ((m.flags & 1) || (m.method != 0 && m.method != 8)) {  // encrypted, or packed by a method not read here
      everyByte = false;
      continue;
    }
    unpacked += m.size;
    if (unpacked > budget) return {};
    const ByteView data(f.data() + m.dataAt, static_cast<size_t>(m.compressed));
    if (m.method == 0) {
      if (m.compressed != m.size ||
          crc32_z(crc32(0L, Z_NULL, 0), data.data(), static_cast<z_size_t>(data.size())) != m.crc)
        return ZipFailed(m.local, "a member fails its CRC-32");
    } else if (!InflatesTo(data, m.crc, m.size)) {
      return ZipFailed(m.local, "a member does not inflate to its CRC-32");
    }
  }
  // The end record closes the file: a guessed place is vouched for to its end.
  const bool toTheEnd = *end + 22 + *f.u16(*end + 20) + 16 >= f.size();
  return {ContentVerdict::kPassed, 0, {}, everyByte && toTheEnd};
}

}  // namespace kestrun
