// Standard MIDI files: the header chunk, then track chunks.
#include "content/Validators.h"

namespace kestrun {

// words: 0 chunks walked
uint32_t ValidateMidi(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    const uint32_t r = CarveRead(c, w, c.offset, 8, b);
    if (r == kCarveMore) return r;
    const auto length = r == kCarveRead ? b.be32(4) : std::nullopt;
    const bool header = c.words[0] == 0;
    if (!length || !(header ? b.startsWith("MThd") : b.startsWith("MTrk"))) {
      if (c.words[0] > 1) {
        c.size = c.offset;
        return kCarveValid;
      }
      return kCarveFailed;
    }
    if (header && *length != 6) return kCarveFailed;
    ++c.words[0];
    c.offset += 8ull + *length;
  }
}

}  // namespace kestrun
