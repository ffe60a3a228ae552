// PNG and GIF: both end with a marker their structure leads to (the IEND
// chunk; the trailer byte after the last block).
#include <cstring>

#include <zlib.h>

#include "content/ContentCheck.h"
#include "content/Validators.h"

namespace kestrun {

// words: 0 chunks walked
uint32_t ValidatePng(CarveContext& c, const CarveWindow& w) {
  if (c.offset == 0) c.offset = 8;  // the signature
  for (;;) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, c.offset, 8, b); r != kCarveRead) return r;
    const auto length = b.be32(0);
    if (!length || b.size() < 8 || *length > 0x7FFFFFFF) return kCarveFailed;
    for (int i = 4; i < 8; ++i) {
      const uint8_t ch = b.data()[i];
      if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return kCarveFailed;
    }
    if (c.words[0] == 0 && !b.startsWith("IHDR", 4)) return kCarveFailed;
    ++c.words[0];
    c.offset += 12ull + *length;  // length, type, data, CRC
    if (b.startsWith("IEND", 4)) {
      c.size = c.offset;
      return kCarveValid;
    }
  }
}

// words: 0 phase (0 header, 1 blocks, 2 inside a block's sub-blocks)
uint32_t ValidateGif(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, c.offset, 16, b); r != kCarveRead) return r;
    const uint8_t* p = b.data();
    if (c.words[0] == 0) {  // header and logical screen, then the global colour table
      if (b.size() < 13 || !b.startsWith("GIF8")) return kCarveFailed;
      c.offset = 13 + ((p[10] & 0x80) ? 3ull << ((p[10] & 7) + 1) : 0);
      c.words[0] = 1;
      continue;
    }
    if (c.words[0] == 2) {  // data sub-blocks up to a zero length
      if (p[0] == 0) {
        c.offset += 1;
        c.words[0] = 1;
      } else {
        c.offset += 1ull + p[0];
      }
      continue;
    }
    if (p[0] == 0x3B) {  // trailer
      c.size = c.offset + 1;
      return kCarveValid;
    }
    if (p[0] == 0x21) {  // extension: label, then sub-blocks
      if (b.size() < 2) return kCarveFailed;
      c.offset += 2;
      c.words[0] = 2;
      continue;
    }
    if (p[0] == 0x2C) {  // image: descriptor, local colour table, code size, sub-blocks
      if (b.size() < 11) return kCarveFailed;
      c.offset += 10 + ((p[9] & 0x80) ? 3ull << ((p[9] & 7) + 1) : 0) + 1;
      c.words[0] = 2;
      continue;
    }
    return kCarveFailed;
  }
}


// Every chunk's CRC covers its type and data: a chunk with bytes of another
// file fails it. The chunks must lead from IHDR to IEND inside the file.
ContentCheckResult CheckPngContent(ByteView file) {
  if (!file.startsWith("\x89PNG\r\n\x1a\n")) return {ContentVerdict::kFailed, 0, "no PNG signature"};
  uint64_t at = 8;
  for (uint64_t chunks = 0;; ++chunks) {
    const auto length = file.be32(static_cast<size_t>(at));
    if (!length || *length > 0x7FFFFFFF || !file.has(static_cast<size_t>(at), 12ull + *length))
      return {ContentVerdict::kFailed, at, "a chunk runs past the end of the file"};
    const uint8_t* type = file.data() + at + 4;
    if (chunks == 0 && std::memcmp(type, "IHDR", 4) != 0) return {ContentVerdict::kFailed, at, "no IHDR chunk first"};
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), type, static_cast<uInt>(4 + *length));
    if (crc != *file.be32(static_cast<size_t>(at + 8 + *length))) return {ContentVerdict::kFailed, at, "a chunk fails its CRC"};
    at += 12ull + *length;
    if (std::memcmp(type, "IEND", 4) == 0) return {ContentVerdict::kPassed, 0, {}, file.size() - at <= 16};
  }
}

}  // namespace kestrun
