/*
 * Converts between UTF-16 little-endian file bytes and UTF-8 text. Reading splits at CR LF pairs,
 * drops comments and empty lines, and returns the rest; writing adds the byte-order mark and CR LF
 * line ends.
 */
#include "config/TextFile.h"

#include "base/Utf.h"

namespace kestrun {

std::optional<std::vector<std::string>> ReadTextLines(std::span<const uint8_t> bytes) {
  std::u16string units;
  units.reserve(bytes.size() / 2);
  // The first unit is the byte-order mark and is skipped.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= units.size()) {
    size_t end = start;
    while (end < units.size() && !(units[end] == u'\r' && end + 1 < units.size() && units[end + 1] == u'\n')) ++end;
    std::u16string line = units.substr(start, end - start);
    // One overlong line rejects the whole input, and its comment still counts towards the length.
    if (line.size() > kMaxTextLine) return std::nullopt;
    bool comment = line.size() >= 2 && line[0] == u'/' && line[1] == u'/';
    if (!comment) {
      // "//" after a blank or a tab starts a comment; elsewhere it is text.
      for (size_t k = 1; k + 1 < line.size(); ++k) {
        // "a //b" becomes "a ", with the blank kept, while "a//b" stays whole.
        if (line[k] == u'/' && line[k + 1] == u'/' && (line[k - 1] == u' ' || line[k - 1] == u'\t')) {
          line.resize(k);
          break;
        }
      }
      if (!line.empty()) lines.push_back(Utf16ToUtf8(line));
    }
    if (end >= units.size()) break;
    // Steps over both units of the CR LF.
    start = end + 2;
  }
  return lines;
}

std::vector<uint8_t> EncodeTextFile(const std::string& utf8) {
  std::string normalised;
  normalised.reserve(utf8.size() + 64);
  for (size_t i = 0; i < utf8.size(); ++i) {
    // This CR is dropped because the LF after it writes both characters; keeping it would give CR
    // CR LF.
    if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
    if (utf8[i] == '\n') normalised += "\r\n";
    else normalised.push_back(utf8[i]);
  }
  std::u16string u = Utf8ToUtf16(normalised);
  std::vector<uint8_t> out{0xFF, 0xFE};
  out.reserve(2 + u.size() * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

}  // namespace kestrun
