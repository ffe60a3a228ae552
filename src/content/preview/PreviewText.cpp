/*
 * Turns raw file bytes into the UTF-16 text a preview shows, and answers which names and types
 * count as text. DecodeText picks one decoder by looking at the bytes: a byte-order mark first,
 * then ScansAsUtf8, then the legacy code page. HexDump lays the bytes out in fixed columns
 * instead. The builders pass extracted or decoded text through TrimPreviewText last, while a dump
 * goes out untrimmed. The functions keep no state between calls.
 */
#include "content/preview/PreviewText.h"

#include <array>

#include "base/Utf.h"
#include "content/FileTypes.h"
#include "platform/CodePage.h"

namespace kestrun {
namespace {

std::u16string Ascii16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Whether the bytes read as UTF-8 as far as they go: ASCII, two- and
// three-byte sequences; a sequence cut by the end of the data still counts.
bool ScansAsUtf8(ByteView b) {
  const uint8_t* p = b.data();
  const size_t n = b.size();
  for (size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t follow = 0;
    // The lead byte says how many continuation bytes follow; a stray continuation byte (80 to BF)
    // in this place ends the scan. For E4 B8 at the very end, B8 passes, the third byte is past
    // the data, and the result is true.
    if (c >= 0xC0 && c <= 0xDF) follow = 1;
    else if (c >= 0xE0 && c <= 0xEF) follow = 2;
    else return false;
    for (size_t k = 1; k <= follow; ++k) {
      if (i + k >= n) return true;  // cut by the end of the data
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += follow + 1;
  }
  return true;
}

}  // namespace

std::u16string AnsiToUtf16(ByteView bytes, bool chinese) {
  const auto* p = reinterpret_cast<const char*>(bytes.data());
  std::string_view s(p ? p : "", bytes.size());
  if (const size_t zero = s.find('\0'); zero != std::string_view::npos) s = s.substr(0, zero);
  return Utf8ToUtf16(platform::AnsiToUtf8(s, chinese));
}

std::u16string DecodeText(ByteView b, bool chinese) {
  // A file of the mark alone falls through to the scan, which accepts EF BB BF as a three-byte
  // sequence.
  if (b.size() >= 4 && b.startsWith("\xEF\xBB\xBF")) {
    const ByteView rest = b.from(3);
    return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  if (b.size() >= 3 && (b.startsWith("\xFF\xFE") || b.startsWith("\xFE\xFF"))) {
    // The mark says the byte order: FF FE little-endian, FE FF big-endian.
    const bool big = b.data()[0] == 0xFE;
    std::u16string out;
    out.reserve((b.size() - 2) / 2);
    // Both bytes of a unit must be in range before the reads are dereferenced, so an odd last byte
    // is dropped: 7 bytes give two units.
    for (size_t at = 2; at + 1 < b.size(); at += 2)
      out.push_back(static_cast<char16_t>(big ? *b.be16(at) : *b.u16(at)));
    return out;
  }
  if (ScansAsUtf8(b)) return Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return Utf8ToUtf16(platform::AnsiToUtf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), chinese));
}

std::u16string HexDump(ByteView b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const size_t n = std::min(b.size(), kHexDumpBytes);
  std::u16string out = Ascii16("Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F                     \r\n");
  out.reserve(kHexLineChars * (n / 16 + 2));
  for (size_t line = 0; line < n; line += 16) {
    const size_t count = std::min<size_t>(16, n - line);
    const bool last = line + count == n;
    std::array<char16_t, kHexLineChars> row;
    row.fill(u' ');
    for (int d = 0; d < 6; ++d) row[static_cast<size_t>(5 - d)] = static_cast<char16_t>(kDigits[(line >> (4 * d)) & 0xF]);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t v = b.data()[line + i];
      // The second half starts one column further right: byte 7 is at column 28, byte 8 at 32.
      // Byte 15 ends at column 54, leaving a gap before the characters at 60.
      const size_t col = i < 8 ? 7 + 3 * i : 32 + 3 * (i - 8);
      row[col] = static_cast<char16_t>(kDigits[v >> 4]);
      row[col + 1] = static_cast<char16_t>(kDigits[v & 0xF]);
      row[60 + i] = (v >= 32 && v <= 126) ? static_cast<char16_t>(v) : u'.';
    }
    // For 20 bytes the second line holds 4, so 64 characters are appended and the padding is left
    // out.
    if (last) {
      out.append(row.data(), 60 + count);
    } else {
      row[76] = u'\r';
      row[77] = u'\n';
      out.append(row.data(), row.size());
    }
  }
  return out;
}

std::u16string TrimPreviewText(std::u16string text) {
  if (text.size() > 9) {
    // A longer text of only these blanks becomes empty, which BuildThumbnail reports as no text.
    size_t lead = 0;
    while (lead < text.size() && (text[lead] == u'\r' || text[lead] == u'\n' || text[lead] == u' ')) ++lead;
    text.erase(0, lead);
  }
  if (text.size() > kPreviewTextUnits) {
    size_t cut = kPreviewTextUnits;
    // Never half of a surrogate pair.
    if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
    text.resize(cut);
  }
  return text;
}

bool HasTextExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  static constexpr std::string_view kExt[] = {"txt", "h",   "c",   "cpp", "cc",  "cxx", "php", "xml", "wxml",
                                              "htm", "html", "lua", "js",  "css", "inf", "ini", "json", "log"};
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view e : kExt)
    if (ext == e) return true;
  return false;
}

// The range test relies on the numeric order of the type constants: a type numbered between kTypeH
// and kTypeCss counts as text.
bool IsTextType(uint32_t type) {
  // Text runs carved by their content (csv, json) are text as well.
  return type == kTypeHtml || type == kTypeTxt || type == kTypeXml || type == kTypeCsv || type == kTypeJson ||
         (type >= kTypeH && type <= kTypeCss);
}

// BuildPreview compares this with IsTextType: a type that is true only here gets the
// "CannotPreview" note when no text was extracted.
bool OpensInTextMode(uint32_t type) {
  switch (type) {
    case kTypeDoc: case kTypeDocx: case kTypeXlsx: case kTypeZip: case kTypeRar: case kTypeDsw: case kTypeSln:
    case kTypeXls: case kTypePptx: case kTypePdf:
      return true;
    default:
      return IsTextType(type);
  }
}

}  // namespace kestrun
