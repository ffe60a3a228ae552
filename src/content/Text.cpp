// Text formats (web pages, XML, web archives, RTF): a text file holds no NUL
// character, so it ends at the first one, within 16 MiB. UTF-16 text (it
// starts with FF FE) ends at the first 16-bit zero.
#include <cstring>

#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint64_t kTextLimit = 16ull << 20;

}  // namespace

// words: 0 UTF-16 (1) or bytes (0); set on the first step
uint32_t ValidateText(CarveContext& c, const CarveWindow& w) {
  if (c.offset == 0) {
    ByteView head;
    if (const uint32_t r = CarveRead(c, w, 0, 2, head); r != kCarveRead) return r;
    c.words[0] = head.size() == 2 && head.data()[0] == 0xFF && head.data()[1] == 0xFE;
  }
  for (;;) {
    ByteView b;
    const uint32_t r = CarveReadSome(c, w, c.offset, 1 << 20, b);
    if (r == kCarveMore) return r;
    if (r != kCarveRead) {
      if (c.offset == 0) return kCarveFailed;
      c.size = c.offset;  // the medium ends
      return kCarveValid;
    }
    if (c.words[0]) {
      // Whole 16-bit characters only: the window's pieces are sectors, so an
      // odd tail does not occur before the medium's end.
      size_t i = (c.offset % 2) ? 1 : 0;
      for (; i + 1 < b.size(); i += 2)
        if (b.data()[i] == 0 && b.data()[i + 1] == 0) {
          c.size = c.offset + i;
          return c.size ? kCarveValid : kCarveFailed;
        }
      c.offset += i;
      if (i == 0) {
        c.size = c.offset;
        return c.size ? kCarveValid : kCarveFailed;
      }
    } else {
      if (const void* nul = std::memchr(b.data(), 0, b.size())) {
        c.size = c.offset + static_cast<uint64_t>(static_cast<const uint8_t*>(nul) - b.data());
        return c.size ? kCarveValid : kCarveFailed;
      }
      c.offset += b.size();
    }
    if (c.offset >= kTextLimit) {
      c.size = kTextLimit;
      return kCarveValid;
    }
  }
}

}  // namespace kestrun
