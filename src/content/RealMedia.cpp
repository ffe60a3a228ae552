// RealMedia: chunks of id and big-endian size.
#include "content/Validators.h"

namespace kestrun {

// words: 0 chunks counted from DATA on
uint32_t ValidateRealMedia(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    const uint32_t r = CarveRead(c, w, c.offset, 8, b);
    if (r == kCarveMore) return r;
    const auto size = r == kCarveRead ? b.be32(4) : std::nullopt;
    const bool known = size && (b.startsWith(".RMF") || b.startsWith("PROP") || b.startsWith("CONT") ||
                                b.startsWith("MDPR") || b.startsWith("DATA") || b.startsWith("INDX"));
    if (!known || *size == 0) {
      if (c.words[0] > 1) {
        c.size = c.offset;
        return kCarveValid;
      }
      return kCarveFailed;
    }
    if (b.startsWith("DATA") && c.words[0] == 0)
      c.words[0] = 1;
    else if (c.words[0])
      ++c.words[0];
    c.offset += *size;
  }
}

}  // namespace kestrun
