// RAR archives (version 1.5-4 block layout).
#include "content/Validators.h"

namespace kestrun {

// Steps from block to block, keeping its place in c.offset, until a 7-byte end block fixes the
// file's size.
uint32_t ValidateRar(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, c.offset, 16, b); r != kCarveRead) return r;
    const auto type = b.u8(2);
    const auto flags = b.u16(3);
    const auto headerSize = b.u16(5);
    if (!type || !flags || !headerSize) return kCarveFailed;
    if (*type == 0x7B && *headerSize == 7) {
      c.size = c.offset + 7;
      return kCarveValid;
    }
    // The signature itself walks as a block: 52 61 72 21 1A 07 00 gives type 0x72, flags 0x1A21,
    // size 7.
    if (*type != 0x72 && *type != 0x73 && *type != 0x74 && *type != 0x7A && *type != 0x7B) return kCarveFailed;
    // A zero size could leave the offset unmoved and the loop endless.
    if (*headerSize == 0) return kCarveFailed;
    // The length at byte 7 is added on top of the header's own size.
    if (*flags & 0x8000) {
      const auto add = b.u32(7);
      if (!add) return kCarveFailed;
      c.offset += *add;
    }
    c.offset += *headerSize;
  }
}

}  // namespace kestrun
