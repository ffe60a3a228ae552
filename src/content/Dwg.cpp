// AutoCAD drawings. Only the R13-R2000 layouts carry a section locator table
// that gives the file's end; other versions are accepted without a size.
#include <cstring>

#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint8_t kSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                   0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};

}  // namespace

uint32_t ValidateDwg(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 65536, b); r != kCarveRead) return r;
  c.size = 0;
  const bool measured = b.startsWith("AC1015") || b.startsWith("AC1014") || b.startsWith("AC1013") || b.startsWith("AC1012");
  const auto at = b.u32(13);
  const auto count = b.u32(21);
  if (!measured || !at || !count || b.size() < 16 || *at > b.size() - 16) return kCarveValid;
  if (std::memcmp(b.data() + *at, kSentinel, 16) != 0 || *count < 1 || *count > 100) return kCarveValid;
  uint64_t seeker = 0, size = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    const auto s = b.u32(25 + 9 * i + 1), z = b.u32(25 + 9 * i + 5);
    if (!s || !z) break;
    if (*s >= seeker) {
      seeker = *s;
      size = *z;
    }
  }
  c.size = seeker + size;
  return kCarveValid;
}

}  // namespace kestrun
