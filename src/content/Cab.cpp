// Cabinet archives: the header gives the cabinet's size.
#include "content/Validators.h"

namespace kestrun {

uint32_t ValidateCab(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 36, b); r != kCarveRead) return r;
  if (!b.startsWith("MSCF")) return kCarveNoValidator;  // another installer format of the type: not measured
  const auto size = b.u32(8);
  const auto minor = b.u8(24), major = b.u8(25);
  if (!size || !minor || !major || *size < 36 || *major != 1 || *minor != 3) return kCarveFailed;
  c.size = *size;
  return kCarveValid;
}

}  // namespace kestrun
