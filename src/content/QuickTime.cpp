// The QuickTime / MP4 family: a walk over the top-level atoms. A file needs
// both its movie header ("moov") and its media data ("mdat").
#include <cstring>

#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr const char* kKnownAtoms[] = {
    "ftyp", "moov", "mvhd", "trak", "tkhd", "edts", "mdia", "mdhd", "hdlr", "minf", "vmhd", "smhd",
    "dinf", "dref", "stbl", "stsd", "stts", "ctts", "stsc", "stsz", "stco", "stss", "esds", "mp4a",
    "mp4v", "avc1", "avcC", "wave", "frma", "cmov", "free", "wide", "mdat", "dcom", "cmvd", "udta",
    "meta", "skip", "gmhd", "tref", "gmin", "tmcd", "CNTH", "uuid"};

bool KnownAtom(const uint8_t* t) {
  for (const char* k : kKnownAtoms)
    if (std::memcmp(k, t, 4) == 0) return true;
  return false;
}

bool AcceptedAtom(const uint8_t* t) {
  if (KnownAtom(t)) return true;
  for (int i = 0; i < 4; ++i) {
    const uint8_t ch = t[i];
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) return false;
  }
  return true;
}

}  // namespace

// Once the file holds both, only known atoms carry it on: four letters of
// whatever follows the file would otherwise pass for an atom and stretch it
// over the rest of the medium. A second "ftyp" starts another file.
// words: 0 moov atoms, 1 mdat atoms
uint32_t ValidateQuickTime(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    const uint32_t r = CarveRead(c, w, c.offset, 16, b);
    if (r == kCarveMore) return r;
    bool end = r != kCarveRead || b.size() < 8;
    uint64_t size = 0;
    if (!end) {
      size = *b.be32(0);
      if (size == 1) size = b.be64(8).value_or(0);
      const uint8_t* type = b.data() + 4;
      const bool moov = std::memcmp(type, "moov", 4) == 0, mdat = std::memcmp(type, "mdat", 4) == 0;
      const bool complete = c.words[0] && c.words[1];
      end = size == 0 || size < 8 || !(complete ? KnownAtom(type) : AcceptedAtom(type)) || (moov && c.words[0]) ||
            (mdat && c.words[1]) || (c.offset > 0 && std::memcmp(type, "ftyp", 4) == 0);
      if (!end) {
        c.words[0] += moov;
        c.words[1] += mdat;
      }
    }
    if (end) {
      if (!c.words[0] || !c.words[1]) return kCarveFailed;
      c.size = c.offset;
      return kCarveValid;
    }
    c.offset += size;
  }
}

}  // namespace kestrun
