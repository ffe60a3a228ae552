// JPEG: the marker segments up to the start of scan (with the Exif block's
// camera texts), then the end-of-image marker after the entropy-coded data.
#include <cstring>

#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint64_t kSearchStep = 8388608;

void ReadExif(CarveContext& c, const CarveWindow& w, ByteView segment) {
  // segment: "Exif" 00 00, then the TIFF header
  if (!segment.startsWith(std::string_view("Exif\0\0", 6))) return;
  ByteView tiff = segment.from(6);
  const bool ii = tiff.startsWith(std::string_view("II\x2A\0\x08\0\0\0", 8));
  const bool mm = tiff.startsWith(std::string_view("MM\0\x2A\0\0\0\x08", 8));
  if (!ii && !mm) return;
  TiffTexts t;
  ReadTiffTexts(tiff, t);
  AttachCameraMeta(c, w, t);
}

}  // namespace

// words: 0 phase (0 markers, 1 searching the end), 1 Exif read
uint32_t ValidateJpeg(CarveContext& c, const CarveWindow& w) {
  while (c.words[0] == 0) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, c.offset, 16, b); r != kCarveRead) return r;
    size_t n = 0;
    while (n < b.size() && b.data()[n] == 0xFF) ++n;
    if (n == 0 || n >= b.size() || n > 12) return kCarveFailed;
    const uint8_t marker = b.data()[n];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      c.offset += n + 1;
      continue;
    }
    if (marker == 0x00 || marker == 0xD9) return kCarveFailed;
    const auto len = b.be16(n + 1);
    if (!len || *len < 2) return kCarveFailed;
    if (marker == 0xDA) {
      c.offset += n + 1 + *len;
      c.words[0] = 1;
      break;
    }
    if (marker == 0xE1 && !c.words[1]) {
      ByteView seg;
      if (const uint32_t r = CarveRead(c, w, c.offset + n + 3, *len - 2u, seg); r != kCarveRead) return r;
      c.words[1] = 1;
      ReadExif(c, w, seg);
    }
    c.offset += n + 1 + *len;
  }
  // The entropy-coded data never holds FF D9: stuffed FF bytes are followed by 00.
  for (;;) {
    if (c.offset >= kCarveReadLimit) return kCarveFailed;
    ByteView b;
    if (const uint32_t r = CarveReadSome(c, w, c.offset, kSearchStep, b); r != kCarveRead) return r;
    const uint8_t* p = b.data();
    const size_t n = b.size();
    for (const uint8_t* f = static_cast<const uint8_t*>(std::memchr(p, 0xFF, n)); f;
         f = static_cast<const uint8_t*>(std::memchr(f + 1, 0xFF, n - size_t(f + 1 - p)))) {
      const size_t i = size_t(f - p);
      if (i + 1 >= n) break;
      if (p[i + 1] == 0xD9) {
        c.size = c.offset + i + 2;
        return kCarveValid;
      }
      if (i + 2 >= n) break;
    }
    // Keep the last byte: it may be the FF of a marker cut by the window.
    if (n <= 1) {
      ByteView two;
      const uint32_t r = CarveRead(c, w, c.offset, 2, two);
      if (r != kCarveRead) return r;
      if (two.size() < 2) return kCarveFailed;  // the medium ends here
      if (two.data()[0] == 0xFF && two.data()[1] == 0xD9) {
        c.size = c.offset + 2;
        return kCarveValid;
      }
      ++c.offset;
      continue;
    }
    c.offset += n - 1;
  }
}

}  // namespace kestrun
