// RIFF containers: WAVE, AVI, animated cursors, CorelDRAW.
#include "content/FileTypes.h"
#include "content/Validators.h"

namespace kestrun {

uint32_t ValidateRiff(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 32, b); r != kCarveRead) return r;
  const auto size = b.u32(4);
  if (!size || !b.has(8, 8)) return kCarveFailed;
  // The header gives the file's exact length: the RIFF chunk's size and its
  // own 8 bytes. A size that cannot even hold the form type is impossible;
  // only then are whole sectors taken.
  const uint64_t declared = uint64_t(*size) + 8;
  c.size = *size >= 4 ? declared : (declared + 511) / 512 * 512;
  if (b.startsWith("WAVE", 8) && b.startsWith("fmt ", 12))
    c.type = kTypeWav;
  else if (b.startsWith("AVI ", 8) && b.startsWith("LIST", 12))
    c.type = kTypeAvi;
  else if (b.startsWith("ACON", 8))
    c.type = kTypeAni;
  else if (b.startsWith("CDR", 8))
    c.type = kTypeCdr;
  else
    return kCarveFailed;  // a form type of none of these: the header is damaged
  return kCarveValid;
}

}  // namespace kestrun
