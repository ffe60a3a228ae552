// Flash video: a header, then tags each followed by the previous tag's size.
#include "content/Validators.h"

namespace kestrun {

// words: 0 tags counted, 1 the last tag's length (data size + 11), 2 header read
uint32_t ValidateFlv(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, c.offset, 15, b); r != kCarveRead) return r;
    if (!c.words[2]) {
      const auto dataOffset = b.be32(5);
      if (!b.startsWith("FLV") || !dataOffset || *dataOffset < 9) return kCarveFailed;
      c.words[2] = 1;
      c.offset = *dataOffset;
      continue;
    }
    const auto previous = b.be32(0);
    const auto type = b.u8(4);
    const auto d = b.be32(4);  // type and 24-bit size
    if (!previous || !type || !d || b.size() < 15) {
      if (c.words[0] > 1 && previous) {
        c.size = c.offset + 4;
        return kCarveValid;
      }
      return kCarveFailed;
    }
    if (c.words[0] >= 1 && *previous != c.words[1]) {
      c.size = c.offset - c.words[1];
      return kCarveValid;
    }
    if (*type == 8 || *type == 9 || *type == 18) {
      const uint32_t dataSize = *d & 0xFFFFFF;
      c.words[1] = dataSize + 11;
      c.offset += uint64_t(dataSize) + 15;
      ++c.words[0];
      continue;
    }
    if (c.words[0] > 1) {
      c.size = c.offset + 4;
      return kCarveValid;
    }
    return kCarveFailed;
  }
}

}  // namespace kestrun
