// Windows bitmaps.
#include "content/Validators.h"

namespace kestrun {

// Takes a bitmap's length from its own size field once the words at 6 and 8 are zero, the header
// length is 40 or 124 and the size reaches 54, 14 + 40.
uint32_t ValidateBmp(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 256, b); r != kCarveRead) return r;
  const auto r1 = b.u16(6), r2 = b.u16(8);
  const auto header = b.u32(14), size = b.u32(2);
  if (!r1 || !r2 || !header || !size || *r1 != 0 || *r2 != 0) return kCarveFailed;
  if (*header != 40 && *header != 124) return kCarveFailed;
  if (*size < 54) return kCarveFailed;
  c.size = *size;
  return kCarveValid;
}

}  // namespace kestrun
