// Ogg streams: pages, each "OggS" with its segment table, up to the page
// that ends the stream.
#include "content/Validators.h"

namespace kestrun {

// words: 0 pages walked
uint32_t ValidateOgg(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView h;
    const uint32_t r = CarveRead(c, w, c.offset, 27 + 255, h);
    if (r == kCarveMore) return r;
    if (r != kCarveRead || !h.startsWith("OggS") || h.size() < 27) {
      // No end-of-stream page: the file ends where the pages stop.
      if (c.words[0] > 1) {
        c.size = c.offset;
        return kCarveValid;
      }
      return kCarveFailed;
    }
    const uint8_t flags = h.data()[5];
    const uint8_t segments = h.data()[26];
    if (h.size() < 27u + segments) return kCarveFailed;
    uint64_t body = 0;
    for (uint8_t i = 0; i < segments; ++i) body += h.data()[27 + i];
    c.offset += 27u + segments + body;
    ++c.words[0];
    if (flags & 4) {  // end of stream
      c.size = c.offset;
      return kCarveValid;
    }
  }
}

}  // namespace kestrun
