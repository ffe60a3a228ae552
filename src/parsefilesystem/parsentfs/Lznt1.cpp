#include "parsefilesystem/parsentfs/Lznt1.h"

#include <cstring>

namespace kestrun {
namespace {

// One compressed chunk into dst (room for kLznt1ChunkBytes); the number of
// bytes it decodes to, or -1 when it is damaged.
long DecodeChunk(const uint8_t* in, size_t len, uint8_t* dst) {
  size_t at = 0, pos = 0;
  while (at < len) {
    const uint8_t flags = in[at++];
    for (int bit = 0; bit < 8 && at < len; ++bit) {
      if (!(flags & (1u << bit))) {
        if (pos >= kLznt1ChunkBytes) return -1;
        dst[pos++] = in[at++];
        continue;
      }
      if (at + 2 > len || pos == 0) return -1;
      const uint16_t token = static_cast<uint16_t>(in[at] | (in[at + 1] << 8));
      at += 2;
      int lengthBits = 12;
      for (size_t i = pos - 1; i >= 0x10; i >>= 1) --lengthBits;
      const size_t offset = (static_cast<size_t>(token) >> lengthBits) + 1;
      const size_t length = (token & ((1u << lengthBits) - 1)) + 3;
      if (offset > pos || length > kLznt1ChunkBytes - pos) return -1;
      // Byte by byte: a reference may overlap what it is writing.
      for (size_t i = 0; i < length; ++i, ++pos) dst[pos] = dst[pos - offset];
    }
  }
  return static_cast<long>(pos);
}

}  // namespace

bool Lznt1DecompressUnit(ByteView in, uint8_t* out, size_t outSize) {
  std::memset(out, 0, outSize);
  size_t at = 0, written = 0;
  while (in.has(at, 2)) {
    const uint16_t header = in.u16(at).value_or(0);
    if (header == 0) break;
    const size_t length = (header & 0x0FFF) + 1;  // after the header
    if (!in.has(at + 2, length) || outSize - written < kLznt1ChunkBytes) return false;
    const uint8_t* data = in.data() + at + 2;
    if (header & 0x8000) {
      if (DecodeChunk(data, length, out + written) < 0) return false;
    } else {
      // A stored chunk holds 4,096 bytes as they are.
      if (length != kLznt1ChunkBytes) return false;
      std::memcpy(out + written, data, kLznt1ChunkBytes);
    }
    written += kLznt1ChunkBytes;
    at += 2 + length;
  }
  return true;
}

}  // namespace kestrun
