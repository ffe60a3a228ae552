// The texts of previews: a found file's bytes decoded as text, the
// hexadecimal dump, the archive listings, and the small rules that decide
// which files are shown as text. Pure functions over bytes; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/ByteView.h"

namespace kestrun {

// The longest text a preview carries: 16384 bytes of UTF-16 with the
// terminator, so 8191 characters.
constexpr size_t kPreviewTextUnits = 8191;
// The hexadecimal dump covers at most this many bytes.
constexpr size_t kHexDumpBytes = 16384;
// Width of every full dump line, CR LF included.
constexpr size_t kHexLineChars = 78;

// Text of the system's legacy code page (GBK for the Chinese interface,
// Windows-1252 otherwise) as UTF-16; stops at the first zero byte.
std::u16string AnsiToUtf16(ByteView bytes, bool chinese);

// Bytes as text: a UTF-8 byte-order mark, a UTF-16 one (little- or
// big-endian), bytes that scan as UTF-8, or else the legacy code page.
std::u16string DecodeText(ByteView bytes, bool chinese);

// The dump of at most the first 16384 bytes: a header line, then 16 bytes a
// line (offset, two halves of hexadecimal pairs, the bytes as characters);
// the last line has no line end and shows only the bytes it holds.
std::u16string HexDump(ByteView bytes);

// A preview's text as the window shows it: leading CR, LF and spaces
// dropped when it has more than 9 characters, cut to 8191 characters (never
// inside a surrogate pair).
std::u16string TrimPreviewText(std::u16string text);

// Whether a name's extension (after the last dot, exact match) is one that
// is shown as text: txt, h, c, cpp, cc, cxx, php, xml, wxml, htm, html, lua,
// js, css, inf, ini, json, log.
bool HasTextExtension(std::string_view name);
// Types whose content is plain text.
bool IsTextType(uint32_t type);
// Types whose preview window opens in its text mode (text, documents, archives).
bool OpensInTextMode(uint32_t type);

// The listing of a ZIP (type 61) or RAR 1.5-4.x (type 62) archive: the
// heading, then one line per entry with its compression ratio, date, time
// and name. Empty when the bytes hold no readable listing.
std::u16string ArchiveListing(uint32_t type, ByteView bytes, const std::u16string& heading, bool chinese);

}  // namespace kestrun
