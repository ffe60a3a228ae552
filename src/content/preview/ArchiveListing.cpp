// Archive listings for previews.
//
// ZIP, read from the end of central directory record (EOCD):
//   EOCD   0  4  "PK\5\6"            central directory entry (CDE)
//          10 2  entries in total     0  4  "PK\1\2"
//          12 4  directory size       12 2  DOS time    14 2  DOS date
//          16 4  directory offset     16 4  CRC-32
//          20 2  comment length       20 4  compressed  24 4  uncompressed
//   ZIP64 locator "PK\6\7": 8 8       28 2  name length 30 2  extra length
//   offset of the ZIP64 EOCD          32 2  comment     46 .. name
//   ZIP64 EOCD "PK\6\6": 32 8 count,  flags at 8: bit 11 = UTF-8 name
//   48 8 directory offset             extra 0x0001: the 64-bit sizes that
//                                     read as FFFFFFFF above
// A directory that is missing or points outside the data (a carved or cut
// archive) is replaced by a walk over the local headers ("PK\3\4": 18 4
// compressed, 22 4 uncompressed, 26 2 name, 28 2 extra, 30 name), which
// stops at an entry whose sizes follow its data.
//
// RAR 1.5-4.x blocks: 0 2 header CRC, 2 1 type, 3 2 flags, 5 2 header size,
// with flag 0x8000 7 4 added data size. File header (0x74): 7 4 packed,
// 11 4 unpacked, 20 2 DOS time, 22 2 DOS date, 26 2 name size, 32 name;
// with flag 0x0100 32 4 and 36 4 the high halves of the sizes, name at 40.
#include <cstdio>

#include "base/Utf.h"
#include "content/FileTypes.h"
#include "content/preview/PreviewText.h"

namespace kestrun {
namespace {

constexpr size_t kMaxEntries = 65536;

std::u16string Ascii16(const char* s) {
  std::u16string out;
  for (; *s; ++s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*s)));
  return out;
}

// Names are shown on one line: control characters become spaces.
std::u16string Printable(std::u16string s) {
  for (char16_t& c : s)
    if (c < 0x20 || c == 0x7F) c = u' ';
  return s;
}

void AppendLine(std::u16string& out, uint64_t compressed, uint64_t uncompressed, uint16_t dosTime, uint16_t dosDate,
                const std::u16string& name) {
  // ZIP64 sizes can be large enough for compressed x 100 to wrap.
  const uint64_t r = compressed <= UINT64_MAX / 100
                         ? compressed * 100 / uncompressed
                         : static_cast<uint64_t>(static_cast<long double>(compressed) * 100 / uncompressed);
  const char* gap = r < 10 ? "      " : r < 100 ? "     " : "    ";
  char head[96];
  std::snprintf(head, sizeof head, "%llu%%%s%04u-%02u-%02u %02u:%02u   ", static_cast<unsigned long long>(r), gap,
                1980u + (dosDate >> 9), (dosDate >> 5) & 0xFu, dosDate & 0x1Fu, dosTime >> 11, (dosTime >> 5) & 0x3Fu);
  out += Ascii16(head);
  out += Printable(name);
  out += u"\r\n";
}

std::u16string NameText(ByteView name, bool utf8, bool chinese) {
  if (utf8) return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
  return AnsiToUtf16(name, chinese);
}

// The 64-bit sizes of a ZIP64 extra field, for the fields that read as FFFFFFFF.
void Zip64Sizes(ByteView extra, uint64_t& uncompressed, uint64_t& compressed) {
  for (size_t at = 0; extra.has(at, 4);) {
    const uint16_t id = *extra.u16(at), len = *extra.u16(at + 2);
    if (id == 0x0001) {
      size_t p = at + 4;
      if (uncompressed == 0xFFFFFFFFu)
        if (auto v = extra.u64(p); v && p + 8 <= at + 4 + len) uncompressed = *v, p += 8;
      if (compressed == 0xFFFFFFFFu)
        if (auto v = extra.u64(p); v && p + 8 <= at + 4 + len) compressed = *v;
      return;
    }
    at += 4ull + len;
  }
}

// Where the central directory starts and how many entries it has; false
// when the end record is missing or points outside the data.
bool FindCentralDirectory(ByteView b, uint64_t& offset, uint64_t& count) {
  if (b.size() < 22) return false;
  const size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  for (size_t at = b.size() - 22 + 1; at-- > lowest;) {
    if (!b.startsWith("PK\x05\x06", at)) continue;
    count = *b.u16(at + 10);
    offset = *b.u32(at + 16);
    if ((count == 0xFFFF || offset == 0xFFFFFFFFu) && at >= 20 && b.startsWith("PK\x06\x07", at - 20)) {
      const uint64_t z = *b.u64(at - 20 + 8);
      if (z < b.size() && b.startsWith("PK\x06\x06", static_cast<size_t>(z))) {
        if (auto c = b.u64(static_cast<size_t>(z) + 32)) count = *c;
        if (auto o = b.u64(static_cast<size_t>(z) + 48)) offset = *o;
      }
    }
    return offset < b.size() && b.startsWith("PK\x01\x02", static_cast<size_t>(offset));
  }
  return false;
}

bool ZipFromDirectory(ByteView b, bool chinese, std::u16string& out) {
  uint64_t offset = 0, count = 0;
  if (!FindCentralDirectory(b, offset, count)) return false;
  size_t at = static_cast<size_t>(offset);
  for (uint64_t i = 0; i < count && i < kMaxEntries && b.startsWith("PK\x01\x02", at); ++i) {
    if (!b.has(at, 46) || out.size() > kPreviewTextUnits) break;
    const uint16_t flags = *b.u16(at + 8), time = *b.u16(at + 12), date = *b.u16(at + 14);
    uint64_t compressed = *b.u32(at + 20), uncompressed = *b.u32(at + 24);
    const uint16_t nameLen = *b.u16(at + 28), extraLen = *b.u16(at + 30), commentLen = *b.u16(at + 32);
    const auto name = b.sub(at + 46, nameLen);
    if (!name) break;
    if (auto extra = b.sub(at + 46 + nameLen, extraLen)) Zip64Sizes(*extra, uncompressed, compressed);
    if (uncompressed != 0) AppendLine(out, compressed, uncompressed, time, date, NameText(*name, flags & 0x0800, chinese));
    at += 46ull + nameLen + extraLen + commentLen;
  }
  return true;
}

void ZipFromLocalHeaders(ByteView b, bool chinese, std::u16string& out) {
  size_t at = 0;
  for (size_t i = 0; i < kMaxEntries && b.startsWith("PK\x03\x04", at) && b.has(at, 30) && out.size() <= kPreviewTextUnits; ++i) {
    const uint16_t flags = *b.u16(at + 6), time = *b.u16(at + 10), date = *b.u16(at + 12);
    uint64_t compressed = *b.u32(at + 18), uncompressed = *b.u32(at + 22);
    const uint16_t nameLen = *b.u16(at + 26), extraLen = *b.u16(at + 28);
    const auto name = b.sub(at + 30, nameLen);
    if (!name) break;
    if (auto extra = b.sub(at + 30 + nameLen, extraLen)) Zip64Sizes(*extra, uncompressed, compressed);
    // Sizes written after the data cannot be stepped over.
    if (flags & 0x0008) break;
    if (uncompressed != 0) AppendLine(out, compressed, uncompressed, time, date, NameText(*name, flags & 0x0800, chinese));
    // Data larger than what was read cannot be stepped over (and a ZIP64
    // size near 2^64 would wrap the step back onto this header).
    if (compressed >= b.size()) break;
    const uint64_t next = uint64_t{at} + 30 + nameLen + extraLen + compressed;
    if (next >= b.size()) break;
    at = static_cast<size_t>(next);
  }
}

void RarListing(ByteView b, bool chinese, std::u16string& out) {
  size_t at = 0;
  while (b.has(at, 7)) {
    const uint8_t type = b.data()[at + 2];
    const uint16_t flags = *b.u16(at + 3), headSize = *b.u16(at + 5);
    if (type != 0x72 && type != 0x73 && type != 0x74 && type != 0x7A && type != 0x7B) break;
    if (type == 0x7B && headSize == 7) break;
    if (headSize < 7) break;  // a block must at least hold its own header
    uint64_t added = 0;
    if (type == 0x74) {
      const auto packed = b.u32(at + 7), unpacked = b.u32(at + 11);
      const auto time = b.u16(at + 20), date = b.u16(at + 22), nameSize = b.u16(at + 26);
      if (packed && unpacked && nameSize && !(flags & 0x0100) && *unpacked != 0 && *nameSize <= 260 &&
          *nameSize + 32u <= headSize) {
        if (auto name = b.sub(at + 32, *nameSize)) {
          // Unicode names store the ANSI form first, then a zero and the encoded form.
          ByteView shown = *name;
          for (size_t i = 0; i < name->size(); ++i)
            if (name->data()[i] == 0) {
              shown = *name->sub(0, i);
              break;
            }
          AppendLine(out, *packed, *unpacked, *time, *date, AnsiToUtf16(shown, chinese));
        }
      }
      if (packed) added = *packed;
      // Large files keep the high half of the packed size at 32.
      if (flags & 0x0100)
        if (auto high = b.u32(at + 32); high && headSize >= 40) added |= uint64_t{*high} << 32;
    } else if (flags & 0x8000) {
      if (!b.has(at, 11)) break;
      added = *b.u32(at + 7);
    }
    // Every block moves the walk on by at least its 7-byte header.
    const uint64_t next = uint64_t{at} + headSize + added;
    if (next >= b.size()) break;
    at = static_cast<size_t>(next);
    if (out.size() > kPreviewTextUnits) break;
  }
}

}  // namespace

std::u16string ArchiveListing(uint32_t type, ByteView bytes, const std::u16string& heading, bool chinese) {
  std::u16string lines;
  if (type == kTypeZip) {
    if (!ZipFromDirectory(bytes, chinese, lines)) ZipFromLocalHeaders(bytes, chinese, lines);
  } else if (type == kTypeRar) {
    if (!bytes.startsWith("Rar!\x1A\x07\x00")) return {};
    RarListing(bytes, chinese, lines);
  } else {
    return {};
  }
  if (lines.empty()) return {};
  std::u16string out = heading;
  out += u"\r\n";
  out += lines;
  return out;
}

}  // namespace kestrun
