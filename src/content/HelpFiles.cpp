// Compiled HTML help (ITSF) and Windows help (HLP) files.
#include <cstring>

#include "content/Validators.h"

namespace kestrun {
namespace {

// {7C01FD10-7BAA-11D0-9E0C-00A0C922E6EC} and its ...FD11 twin, in file byte order.
constexpr uint8_t kChmGuid1[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                   0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
constexpr uint8_t kChmGuid2[16] = {0x11, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                   0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};

}  // namespace

uint32_t ValidateChm(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 256, b); r != kCarveRead) return r;
  // Some compilers repeat the first GUID in the second place; readers ignore both.
  if (!b.has(24, 32) || std::memcmp(b.data() + 24, kChmGuid1, 16) != 0 ||
      (std::memcmp(b.data() + 40, kChmGuid2, 16) != 0 && std::memcmp(b.data() + 40, kChmGuid1, 16) != 0))
    return kCarveFailed;
  const auto size = b.u32(104);
  if (!size || *size == 0) return kCarveFailed;
  c.size = *size;
  return kCarveValid;
}

uint32_t ValidateHlp(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 256, b); r != kCarveRead) return r;
  const auto size = b.u32(12);
  const auto first = b.u32(4);
  if (!size || !first || *size < 512 || *size < *first) return kCarveFailed;
  c.size = *size;
  return kCarveValid;
}

}  // namespace kestrun
