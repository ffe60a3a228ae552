// LZNT1, the compression of NTFS compressed files. A compression unit (16
// clusters) is stored as a series of chunks, each standing for 4,096 bytes
// of the file:
//
//   chunk header, u16:  bits 0-11  chunk length - 3 (header included)
//                       bits 12-14 signature, 3 (not checked)
//                       bit 15     1: compressed data, 0: 4,096 bytes stored
//   a header of 0 (or the end of the stored clusters) ends the unit; what
//   the chunks do not cover reads as zeros.
//
// Compressed chunk: groups of a flag byte and eight tokens, bit i of the flag
// for token i (low bit first): 0 a literal byte, 1 a u16 back-reference. The
// split of a back-reference between offset and length depends on how much of
// the chunk has been written: with p bytes written, the offset takes
// max(4, bits needed for p - 1) high bits (offset - 1), the length the rest
// (length - 3).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ByteView.h"

namespace kestrun {

constexpr size_t kLznt1ChunkBytes = 4096;

// Decodes one compression unit into out[0, outSize), filling what the chunks
// do not cover with zeros. False when the stored bytes are damaged: a chunk
// longer than what is stored, a back-reference before the chunk's start,
// a chunk that decodes to more than 4,096 bytes, or more chunks than fit out.
bool Lznt1DecompressUnit(ByteView in, uint8_t* out, size_t outSize);

}  // namespace kestrun
