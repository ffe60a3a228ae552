// MPEG program streams: a pack header with its system header, then packets
// each introduced by a start code.
#include "content/Validators.h"

namespace kestrun {
namespace {

bool StartCode(ByteView b, size_t at) {
  return b.has(at, 4) && b.data()[at] == 0 && b.data()[at + 1] == 0 && b.data()[at + 2] == 1 && b.data()[at + 3] >= 0xB0;
}

}  // namespace

// The stream ends with its end code (00 00 01 B9) or where no packet
// follows the last one; the last packet belongs to the file.
// words: 0 packets counted, 1 end of the last counted packet, 2 first step done
uint32_t ValidateMpegPs(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    const uint32_t r = CarveRead(c, w, c.offset, 512, b);
    if (r == kCarveMore) return r;
    if (!c.words[2]) {
      if (r != kCarveRead) return kCarveFailed;
      const auto len = b.be16(18);
      if (!len || *len + 20u > 506 || !StartCode(b, *len + 20u)) return kCarveFailed;
      const auto next = b.be16(*len + 24u);
      if (!next) return kCarveFailed;
      c.offset = *len + 26u + *next;
      c.words[2] = 1;
      continue;
    }
    if (r != kCarveRead || !StartCode(b, 0)) {
      if (c.words[0] > 10) {
        c.size = c.words[1];
        return kCarveValid;
      }
      return kCarveFailed;
    }
    uint64_t length = 0;
    const uint8_t id = b.data()[3];
    if (id == 0xB9) {
      if (c.words[0] <= 10) return kCarveFailed;
      c.size = c.offset + 4;
      return kCarveValid;
    }
    if (id == 0xBA || id == 0xB3) {
      const auto l = b.be16(18);
      if (!StartCode(b, 14) || !l) return c.words[0] > 10 ? (c.size = c.words[1], kCarveValid) : kCarveFailed;
      length = uint64_t(*l) + 14;
    } else {
      const auto l = b.be16(4);
      if (!l) return kCarveFailed;
      length = *l;
    }
    ++c.words[0];
    c.offset += 6 + length;
    c.words[1] = c.offset;
  }
}

}  // namespace kestrun
