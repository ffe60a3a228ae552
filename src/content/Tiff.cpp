// TIFF and the camera raw formats built on it: the IFD walk that finds the
// end of the image data and the camera's make, model and date. The same
// tag reading serves the Exif block of a JPEG.
#include <algorithm>
#include <vector>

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
  uint32_t ifds = 0;    // IFDs read
  bool unknown = false;  // a part of the file lies beyond the bytes read, or its data has no length
  bool imageData = false;
  bool dng = false;
  std::vector<uint64_t> visited{};

  static constexpr uint32_t kMaxIfds = 4096;

  void Raise(uint64_t e) { end = std::max(end, e); }

  struct Array {
    bool present = false;
    uint16_t type = 0;
    uint32_t count = 0;
    uint64_t valueAt = 0;
  };

  // The largest offset + byte count of a pair of arrays (strips, tiles or
  // the JPEG stream): image data need not be stored in order.
  void RaiseData(const Array& offsets, const Array& counts) {
    if (!offsets.present) return;
    imageData = true;
    const uint32_t so = TypeBytes(offsets.type), sc = TypeBytes(counts.type);
    const uint32_t n = std::min(offsets.count, counts.count);
    if (!counts.present || n == 0 || (so != 2 && so != 4) || (sc != 2 && sc != 4)) {
      unknown = true;
      return;
    }
    auto base = [&](const Array& a, uint32_t size) -> std::optional<uint64_t> {
      if (uint64_t(a.count) * size <= 4) return a.valueAt;
      auto at = t.U32(a.valueAt);
      return at ? std::optional<uint64_t>(*at) : std::nullopt;
    };
    const auto bo = base(offsets, so), bc = base(counts, sc);
    if (!bo || !bc || *bo + uint64_t(n) * so > t.b.size() || *bc + uint64_t(n) * sc > t.b.size()) {
      unknown = true;
      return;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t off = so == 2 ? *t.U16(*bo + 2ull * i) : *t.U32(*bo + 4ull * i);
      const uint64_t len = sc == 2 ? *t.U16(*bc + 2ull * i) : *t.U32(*bc + 4ull * i);
      if (len) Raise(off + len);
    }
  }

  // An IFD and the chain of IFDs after it; sub-IFDs to a depth of four.
  void Ifd(uint64_t at, int depth) {
    for (; at && depth <= 4; ) {
      if (std::find(visited.begin(), visited.end(), at) != visited.end()) return;  // a loop
      if (ifds >= kMaxIfds) {
        unknown = true;
        return;
      }
      auto count = t.U16(at);
      if (!count) {
        unknown = true;
        return;
      }
      if (*count < 1 || *count > 512) return;
      const uint64_t ifdEnd = at + 2 + 12ull * *count;
      if (ifdEnd + 4 > t.b.size()) {
        unknown = true;
        return;
      }
      visited.push_back(at);
      ++ifds;
      Raise(ifdEnd + 4);  // the entries and the next IFD's offset
      Array strips[2], jpeg[2], tiles[2];
      for (uint32_t i = 0; i < *count; ++i) {
        const uint64_t e = at + 2 + 12ull * i;
        const uint16_t tag = *t.U16(e), type = *t.U16(e + 2);
        const uint32_t n = *t.U32(e + 4);
        const uint64_t valueAt = e + 8;
        const uint64_t bytes = uint64_t(n) * TypeBytes(type);
        if (bytes > 4) {
          const uint64_t off = *t.U32(valueAt);
          if (off + bytes <= t.b.size())
            Raise(off + bytes);
          else
            unknown = true;
        }
        const Array a{true, type, n, valueAt};
        switch (tag) {
          case 271: texts.make = Text(t, type, n, valueAt); break;
          case 272: texts.model = Text(t, type, n, valueAt); break;
          case 305: texts.software = Text(t, type, n, valueAt); break;
          case 306: texts.date = Text(t, type, n, valueAt); break;
          case 36867: texts.dateOriginal = Text(t, type, n, valueAt); break;
          case 36868: texts.dateDigitized = Text(t, type, n, valueAt); break;
          case 273: strips[0] = a; break;
          case 279: strips[1] = a; break;
          case 513: jpeg[0] = a; break;
          case 514: jpeg[1] = a; break;
          case 324: tiles[0] = a; break;
          case 325: tiles[1] = a; break;
          case 50706: dng = true; break;
          case 330:    // sub-IFDs
          case 34665:  // Exif
          case 34853:  // GPS
          case 40965: {  // interoperability
            const uint32_t k = std::min<uint32_t>(n, 512);
            for (uint32_t j = 0; j < k; ++j) {
              const uint64_t where = k * 4 > 4 ? t.U32(valueAt).value_or(UINT32_MAX) + 4ull * j : valueAt;
              if (auto sub = t.U32(where); sub && *sub) Ifd(*sub, depth + 1);
            }
            break;
          }
          default: break;
        }
      }
      RaiseData(strips[0], strips[1]);
      RaiseData(jpeg[0], jpeg[1]);
      RaiseData(tiles[0], tiles[1]);
      at = *t.U32(ifdEnd);
    }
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
  // No first IFD (one beyond the bytes read may still come, unless the
  // medium ended first), or no image anywhere: not a picture.
  if (walk.ifds == 0 && (!walk.unknown || b.size() < 41943040)) return kCarveFailed;
  if (!walk.imageData && !walk.unknown) return kCarveFailed;
  AttachCameraMeta(c, w, texts);
  struct Maker { const char* name; uint32_t type; };
  static const Maker kMakers[] = {{"Canon", kTypeCr2},      {"NIKON", kTypeNef},   {"PENTAX", kTypePef},
                                  {"SONY", kTypeSr2},       {"OLYMPUS", kTypeOrf}, {"Panasonic", kTypeRaw},
                                  {"Hasselblad", kTypeRaw}, {"SAMSUNG", kTypeDng}, {"Mamiya", kTypeMef}};
  // A camera's own headers and the DNG version tag mark raw files of other
  // makers; anything else is a plain TIFF picture.
  const bool rawHeader = b.startsWith("IIRO") || b.startsWith(std::string_view("IIU\0", 4));
  c.type = walk.dng ? kTypeDng : rawHeader ? kTypeRaw : kTypeTif;
  for (const auto& m : kMakers)
    if (texts.make.find(m.name) != std::string::npos) {
      c.type = m.type;
      break;
    }
  if (walk.unknown) {
    // Where the end cannot be told, the file runs to the next hit.
    c.size = 0;
    return kCarveNoValidator;
  }
  // Values start on word boundaries: a writer pads an odd end.
  c.size = walk.end + (walk.end & 1);
  return kCarveValid;
}

}  // namespace kestrun
