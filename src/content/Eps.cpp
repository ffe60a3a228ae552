// Encapsulated PostScript with the binary DOS header (C5 D0 D3 C6).
#include "content/Validators.h"

namespace kestrun {

uint32_t ValidateEps(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 512, b); r != kCarveRead) return r;
  const auto tail = b.be32(28);
  if (!tail || !b.has(0, 32)) return kCarveFailed;
  if (*tail == 0xFFFF2521 || *tail == 0xFFFF0000) {
    c.size = uint64_t(*b.u32(12)) + *b.u32(16) + *b.u32(20) + *b.u32(24);
  } else if (*tail == 0xFFFF4949) {
    c.size = uint64_t(*b.u32(4)) + *b.u32(8);
  } else {
    return kCarveFailed;
  }
  return c.size ? kCarveValid : kCarveFailed;
}

}  // namespace kestrun
