// Checks on exFAT directory sectors: a valid volume label entry, and the
// entry-set check that tells a directory sector from other data.
//
// Directory entries are 32 bytes; byte 0 is the type:
//   0x83 / 0x03  volume label (byte 1: character count, bytes 2..: UTF-16)
//   0x81         allocation bitmap      0x82  up-case table
//   0x85 / 0x05  file (byte 1: secondary count); 0x05 when deleted
//   0xC0 / 0x40  stream extension       0xC1 / 0x41  file name part
#pragma once

#include <cstdint>

namespace kestrun {

// Type 0x83 or 0x03, fewer than 16 characters, that many non-zero UTF-16
// characters and zeros after them to the end of the entry.
bool IsValidVolumeLabelEntry(const uint8_t* entry);
// sector: 16 entries; firstEntry: 3 after a root directory's label, bitmap
// and up-case entries, 0 otherwise.
bool IsValidEntrySetSector(const uint8_t* sector, int firstEntry);
// Label, bitmap, up-case (or bitmap, up-case first), then nothing more (an
// empty root) or valid sets from entry 3.
bool LooksLikeExfatRootSector(const uint8_t* sector);

}  // namespace kestrun
