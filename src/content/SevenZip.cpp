// 7z archives: the start header gives where the end header lies and its size.
#include "content/Validators.h"

namespace kestrun {

uint32_t Validate7z(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 32, b); r != kCarveRead) return r;
  const auto next = b.u64(12), length = b.u64(20);
  if (!next || !length || b.size() < 32 || *length == 0 || *length > (1ull << 32) || *next > (1ull << 40)) return kCarveFailed;
  c.size = 32 + *next + *length;
  return kCarveValid;
}

}  // namespace kestrun
