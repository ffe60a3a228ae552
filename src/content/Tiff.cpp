// TIFF and the camera raw formats built on it: the IFD walk that finds the
// end of the image data and the camera's make, model and date. The same
// tag reading serves the Exif block of a JPEG.
#include <algorithm>

#include "content/FileTypes.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

struct TiffReader {
  ByteView b;
  bool big = false;
  std::optional<uint16_t> U16(uint64_t at) const { return at > SIZE_MAX ? std::nullopt : big ? b.be16(at) : b.u16(at); }
  std::optional<uint32_t> U32(uint64_t at) const { return at > SIZE_MAX ? std::nullopt : big ? b.be32(at) : b.u32(at); }
};

uint32_t TypeBytes(uint16_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
  }
}

std::string Text(const TiffReader& t, uint16_t type, uint32_t count, uint64_t valueAt) {
  if (type != 2 || count == 0) return {};
  const uint64_t at = count > 4 ? t.U32(valueAt).value_or(UINT32_MAX) : valueAt;
  const uint32_t n = std::min<uint32_t>(count, 64);
  auto v = t.b.sub(at, n);
  if (!v) return {};
  std::string s(reinterpret_cast<const char*>(v->data()), n);
  if (const size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

struct Walk {
  const TiffReader& t;
  TiffTexts& texts;
  uint64_t end = 0;
  uint32_t ifds = 0;
  bool stopped = false;

  void Raise(uint64_t e) { end = std::max(end, e); }

  // The last element of an offsets or counts array, or the inline value.
  std::optional<uint64_t> Last(uint16_t type, uint32_t count, uint64_t valueAt) const {
    const uint32_t size = TypeBytes(type);
    if (count == 0 || (size != 2 && size != 4)) return std::nullopt;
    uint64_t at = valueAt;
    if (uint64_t(count) * size > 4) {
      auto off = t.U32(valueAt);
      if (!off) return std::nullopt;
      at = *off;
    }
    at += uint64_t(count - 1) * size;
    if (size == 2) {
      auto v = t.U16(at);
      return v ? std::optional<uint64_t>(*v) : std::nullopt;
    }
    auto v = t.U32(at);
    return v ? std::optional<uint64_t>(*v) : std::nullopt;
  }

  void Ifd(uint64_t at, int depth) {
    if (stopped || depth > 4 || ++ifds > 64) return;
    auto count = t.U16(at);
    if (!count || *count < 1 || *count > 512) return;
    const uint64_t ifdEnd = at + 2 + 12ull * *count;
    Raise(ifdEnd);
    if (ifdEnd > t.b.size()) {
      stopped = true;
      return;
    }
    struct Pair { std::optional<uint64_t> offset, bytes; };
    Pair strips, jpeg, tiles;
    for (uint32_t i = 0; i < *count; ++i) {
      const uint64_t e = at + 2 + 12ull * i;
      const uint16_t tag = *t.U16(e), type = *t.U16(e + 2);
      const uint32_t n = *t.U32(e + 4);
      const uint64_t valueAt = e + 8;
      const uint64_t bytes = uint64_t(n) * TypeBytes(type);
      if (bytes > 4) {
        const uint64_t off = *t.U32(valueAt);
        if (off + bytes <= t.b.size()) Raise(off + bytes);
      }
      switch (tag) {
        case 271: texts.make = Text(t, type, n, valueAt); break;
        case 272: texts.model = Text(t, type, n, valueAt); break;
        case 305: texts.software = Text(t, type, n, valueAt); break;
        case 306: texts.date = Text(t, type, n, valueAt); break;
        case 36867: texts.dateOriginal = Text(t, type, n, valueAt); break;
        case 36868: texts.dateDigitized = Text(t, type, n, valueAt); break;
        case 273: strips.offset = Last(type, n, valueAt); break;
        case 279: strips.bytes = Last(type, n, valueAt); break;
        case 513: jpeg.offset = Last(type, n, valueAt); break;
        case 514: jpeg.bytes = Last(type, n, valueAt); break;
        case 324: tiles.offset = Last(type, n, valueAt); break;
        case 325: tiles.bytes = Last(type, n, valueAt); break;
        case 330:
        case 34665: {
          const uint32_t k = std::min<uint32_t>(n, 512);
          for (uint32_t j = 0; j < k && !stopped; ++j) {
            const uint64_t where = k * 4 > 4 ? t.U32(valueAt).value_or(UINT32_MAX) + 4ull * j : valueAt;
            if (auto sub = t.U32(where); sub && *sub) Ifd(*sub, depth + 1);
          }
          break;
        }
        default: break;
      }
    }
    for (const Pair* p : {&strips, &jpeg, &tiles})
      if (p->offset && p->bytes) Raise(*p->offset + *p->bytes);
    auto next = t.U32(ifdEnd);
    if (next && *next && *next > ifdEnd) Ifd(*next, depth);
  }
};

bool Header(ByteView b, TiffReader& t, uint32_t& first) {
  if (b.startsWith("II"))
    t.big = false;
  else if (b.startsWith("MM"))
    t.big = true;
  else
    return false;
  t.b = b;
  auto f = t.U32(4);
  if (!f) return false;
  first = *f;
  return true;
}

}  // namespace

void ReadTiffTexts(ByteView tiff, TiffTexts& out) {
  TiffReader t;
  uint32_t first = 0;
  if (!Header(tiff, t, first)) return;
  Walk walk{t, out};
  walk.Ifd(first, 0);
}

void AttachCameraMeta(CarveContext& c, const CarveWindow& w, const TiffTexts& t) {
  if (!w.metas) return;
  const std::string& date = !t.date.empty() ? t.date : !t.dateOriginal.empty() ? t.dateOriginal : t.dateDigitized;
  FileMetaBlock m;
  if (MakeFileMetaBlock(t.make, t.model.empty() ? t.software : t.model, "", date, m)) c.meta = w.metas->Add(m);
}

uint32_t ValidateTiff(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 41943040, b); r != kCarveRead) return r;
  TiffReader t;
  uint32_t first = 0;
  if (!Header(b, t, first)) return kCarveFailed;
  TiffTexts texts;
  Walk walk{t, texts};
  walk.Ifd(first, 0);
  if (walk.end <= 2097151) return kCarveFailed;
  c.size = walk.end;
  AttachCameraMeta(c, w, texts);
  struct Maker { const char* name; uint32_t type; };
  static const Maker kMakers[] = {{"Canon", kTypeCr2},      {"NIKON", kTypeNef},   {"PENTAX", kTypePef},
                                  {"SONY", kTypeSr2},       {"OLYMPUS", kTypeOrf}, {"Panasonic", kTypeRaw},
                                  {"Hasselblad", kTypeRaw}, {"SAMSUNG", kTypeDng}, {"Mamiya", kTypeMef}};
  c.type = kTypeRaw;
  for (const auto& m : kMakers)
    if (texts.make.find(m.name) != std::string::npos) {
      c.type = m.type;
      break;
    }
  return kCarveValid;
}

}  // namespace kestrun
