// RealMedia: chunks of id and big-endian size, from the file header to the
// data chunk and the optional index chunks after it. The data chunk's
// packets give its end: some writers state a chunk size that runs past it.
#include "content/Validators.h"

namespace kestrun {

// words: 0 chunks counted from DATA on, 1 packets left in the data chunk,
// 2 where the data chunk ends by its stated size
uint32_t ValidateRealMedia(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    if (c.words[1]) {
      // A packet: version 0 or 1, then its whole length (at least its 12-byte header).
      const uint32_t r = CarveRead(c, w, c.offset, 4, b);
      if (r == kCarveMore) return r;
      const auto version = r == kCarveRead ? b.be16(0) : std::nullopt;
      const auto length = r == kCarveRead ? b.be16(2) : std::nullopt;
      if (!version || !length || *version > 1 || *length < 12 || c.offset + *length > c.words[2]) {
        // Not the packets the chunk promised: its stated size decides.
        c.offset = c.words[2];
        c.words[1] = 0;
        continue;
      }
      c.offset += *length;
      --c.words[1];
      continue;
    }
    const uint32_t r = CarveRead(c, w, c.offset, 18, b);
    if (r == kCarveMore) return r;
    // Nothing to read is an end only where the medium ends; a walk that
    // jumped past it (or too far to follow) measured a file that is not all there.
    if (r != kCarveRead && c.startLba * 512 + c.offset != w.endLba * 512) return kCarveFailed;
    const auto size = r == kCarveRead ? b.be32(4) : std::nullopt;
    const bool known = size && (b.startsWith(".RMF") || b.startsWith("PROP") || b.startsWith("CONT") ||
                                b.startsWith("MDPR") || b.startsWith("DATA") || b.startsWith("INDX"));
    if (!known || *size == 0) {
      // The file ends after its data chunk; the index chunks are optional
      // (streaming writers leave them out), an empty end header is kept.
      if (c.words[0] >= 1) {
        const bool endHeader = size && *size == 0 && b.has(0, 8) && b.u32(0) == 0u;
        c.size = c.offset + (endHeader ? 8 : 0);
        return kCarveValid;
      }
      return kCarveFailed;
    }
    if (b.startsWith("DATA") && c.words[0] == 0) {
      c.words[0] = 1;
      const auto packets = b.be32(10);
      if (packets && *packets && *size >= 18) {
        c.words[1] = *packets;
        c.words[2] = c.offset + *size;
        c.offset += 18;
        continue;
      }
    } else if (c.words[0]) {
      ++c.words[0];
    }
    c.offset += *size;
  }
}

}  // namespace kestrun
