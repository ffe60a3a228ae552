// MP3: an optional ID3v2 tag (artist and title), then MPEG audio frames,
// APE and ID3v1 tags, up to the first offset that is none of these.
#include <algorithm>

#include "base/Utf.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

// Frame length of an MPEG audio frame header, 0 when it is not one.
uint32_t FrameLength(const uint8_t* h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const uint32_t version = (h[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
  const uint32_t layer = (h[1] >> 1) & 3;    // 1: III, 2: II, 3: I
  const uint32_t bitrateIndex = h[2] >> 4;
  const uint32_t rateIndex = (h[2] >> 2) & 3;
  const uint32_t padding = (h[2] >> 1) & 1;
  // Reserved values are refused, and so is bitrate index 0 (free format), which gives no length to
  // compute. This also keeps the table indexes below in range.
  if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
  static const uint16_t kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const uint32_t kRates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  const uint32_t layerIndex = 3 - layer;  // 0: I, 1: II, 2: III
  const uint32_t bitrate = kBitrates[mpeg1 ? 0 : 1][layerIndex][bitrateIndex] * 1000u;
  // The lower versions halve and quarter the rate: 44100 becomes 22050 for MPEG 2 and 11025 for
  // 2.5.
  const uint32_t rate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
  if (layerIndex == 0) return (12 * bitrate / rate + padding) * 4;
  if (layerIndex == 2 && !mpeg1) return 72 * bitrate / rate + padding;
  // For FF FB 90 00 (MPEG 1 layer III, 128 kbit/s, 44100 Hz) this is 144 * 128000 / 44100 = 417
  // bytes, or 418 with padding.
  return 144 * bitrate / rate + padding;
}

// The text of an ID3v2 text frame (encoding byte first).
std::string FrameText(ByteView v) {
  if (v.empty()) return {};
  const uint8_t enc = v.data()[0];
  ByteView t = v.from(1);
  if (enc == 0 || enc == 3) {
    std::string s(reinterpret_cast<const char*>(t.data()), t.size());
    if (const size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
    if (enc == 0) {  // Latin-1
      std::u16string u(s.begin(), s.end());
      // Where char is signed, the copy above turns E9 into FFE9; going through unsigned char gives
      // 00E9.
      for (size_t i = 0; i < s.size(); ++i) u[i] = static_cast<unsigned char>(s[i]);
      return Utf16ToUtf8(u);
    }
    return s;
  }
  // Encoding 2 is big-endian without a mark; otherwise little-endian is assumed. A byte order mark
  // overrides either.
  bool big = enc == 2;
  size_t at = 0;
  if (t.size() >= 2 && t.data()[0] == 0xFF && t.data()[1] == 0xFE) { big = false; at = 2; }
  else if (t.size() >= 2 && t.data()[0] == 0xFE && t.data()[1] == 0xFF) { big = true; at = 2; }
  std::u16string u;
  for (; at + 1 < t.size(); at += 2) {
    const char16_t ch = big ? char16_t(t.data()[at] << 8 | t.data()[at + 1]) : char16_t(t.data()[at + 1] << 8 | t.data()[at]);
    if (ch == 0) break;
    u.push_back(ch);
  }
  return Utf16ToUtf8(u);
}

void ReadId3Frames(CarveContext& c, const CarveWindow& w, ByteView tag, uint8_t version) {
  std::string artist, title;
  size_t at = 10;
  while (tag.has(at, version == 2 ? 6 : 10)) {
    const uint8_t* f = tag.data() + at;
    // A zero where an id should start is the padding behind the last frame.
    if (f[0] == 0) break;
    uint32_t size;
    std::string_view id(reinterpret_cast<const char*>(f), version == 2 ? 3 : 4);
    size_t header;
    if (version == 2) {
      size = uint32_t(f[3]) << 16 | uint32_t(f[4]) << 8 | f[5];
      header = 6;
    } else {
      // Version 4 sizes carry seven bits a byte: 00 00 02 01 is 257, while version 3 reads the
      // same bytes as 513.
      size = version == 4 ? (uint32_t(f[4] & 0x7F) << 21 | uint32_t(f[5] & 0x7F) << 14 | uint32_t(f[6] & 0x7F) << 7 | (f[7] & 0x7F))
                          : (uint32_t(f[4]) << 24 | uint32_t(f[5]) << 16 | uint32_t(f[6]) << 8 | f[7]);
      header = 10;
    }
    auto body = tag.sub(at + header, size);
    // A frame without a body ends the walk, but texts already found are still stored.
    if (!body) break;
    if (id == "TPE1" || id == "TP1") artist = FrameText(*body);
    if (id == "TIT2" || id == "TT2") title = FrameText(*body);
    at += header + size;
  }
  FileMetaBlock m;
  if (w.metas && MakeFileMetaBlock(artist, "", title, "", m)) c.meta = w.metas->Add(m);
}

}  // namespace

// words: 0 frames counted, 1 ID3 header done, 2 APE tag seen
uint32_t ValidateMp3(CarveContext& c, const CarveWindow& w) {
  // The flag is set only after both reads succeed, so a call that returned early starts again at
  // the tag header. The frames are read after the last such return, so the texts are added once.
  if (!c.words[1]) {
    ByteView h;
    if (const uint32_t r = CarveRead(c, w, 0, 10, h); r != kCarveRead) return r;
    if (h.startsWith("ID3") && h.size() >= 10) {
      const uint8_t* p = h.data();
      if (p[3] < 2 || p[3] > 4 || p[6] >= 0x80 || p[7] >= 0x80 || p[8] >= 0x80 || p[9] >= 0x80) return kCarveFailed;
      // The size leaves out the ten-byte tag header, hence the + 10 below.
      const uint32_t size = uint32_t(p[6]) << 21 | uint32_t(p[7]) << 14 | uint32_t(p[8]) << 7 | p[9];
      if (size >= 10485761) return kCarveFailed;
      ByteView tag;
      if (const uint32_t r = CarveRead(c, w, 0, size + 10, tag); r != kCarveRead) return r;
      ReadId3Frames(c, w, tag, p[3]);
      c.offset = size + 10;
    }
    c.words[1] = 1;
  }
  for (;;) {
    ByteView b;
    const uint32_t r = CarveRead(c, w, c.offset, 32, b);
    // Other failed reads fall through to the end test, so a file that stops where the data stops
    // can still be valid.
    if (r == kCarveMore) return r;
    if (r == kCarveRead && b.startsWith("APETAGEX") && b.size() >= 32) {
      // The stored size covers items and footer but not the header. With 100 bytes of items it is
      // 132, which leads from the header to the footer; that also begins with APETAGEX and is
      // passed with 32. The minimum of 32 keeps the offset moving.
      c.offset += c.words[2] ? 32 : std::max<uint32_t>(32, *b.u32(12));
      c.words[2] = 1;
      continue;
    }
    if (r == kCarveRead && b.startsWith("TAG")) {
      c.offset += 128;
      continue;
    }
    const uint32_t len = r == kCarveRead && b.size() >= 4 ? FrameLength(b.data()) : 0;
    if (len == 0) {
      // Only audio frames count here, not tags: ten frames or fewer are taken for a chance match.
      // The size ends before the bytes that did not fit.
      if (c.words[0] >= 11) {
        c.size = c.offset;
        return kCarveValid;
      }
      return kCarveFailed;
    }
    ++c.words[0];
    c.offset += len;
  }
}

}  // namespace kestrun
