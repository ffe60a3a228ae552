// Matroska / WebM: the EBML header, then one Segment whose size ends the file.
#include "content/Validators.h"

namespace kestrun {
namespace {

// An EBML variable-length integer of 1, 2, 4 or 8 bytes, marker bit removed.
bool ReadVint(ByteView b, size_t at, uint64_t& value, size_t& length) {
  const auto first = b.u8(at);
  if (!first || *first == 0) return false;
  length = 1;
  while (length <= 8 && !(*first & (0x80 >> (length - 1)))) ++length;
  if (length != 1 && length != 2 && length != 4 && length != 8) return false;
  if (!b.has(at, length)) return false;
  value = *first & (0xFF >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 8) | b.data()[at + i];
  return true;
}

}  // namespace

uint32_t ValidateMatroska(CarveContext& c, const CarveWindow& w) {
  ByteView b;
  if (const uint32_t r = CarveRead(c, w, 0, 2048, b); r != kCarveRead) return r;
  uint64_t headerSize = 0, segmentSize = 0;
  size_t n = 0, m = 0;
  if (!ReadVint(b, 4, headerSize, n) || headerSize > 2016) return kCarveFailed;
  const uint64_t end = 4 + n + headerSize;
  if (end > 2016 || !b.startsWith(std::string_view("\x18\x53\x80\x67", 4), end)) return kCarveFailed;
  if (!ReadVint(b, end + 4, segmentSize, m)) return kCarveFailed;
  // All value bits set: the size was never written (a live recording); the
  // file is kept, sized like a file of a type without a validator.
  if (segmentSize == (m == 8 ? 0x00FFFFFFFFFFFFFFull : (1ull << (7 * m)) - 1)) {
    c.size = 0;
    return kCarveNoValidator;
  }
  c.size = end + 4 + m + segmentSize;
  return kCarveValid;
}

}  // namespace kestrun
