/*
 * Escapes text byte by byte for two outputs, JSON and the terminal, after ValidUtf8() has repaired
 * it.
 */
#include "cli/Json.h"

#include "base/StrFormat.h"
#include "base/Utf.h"

namespace kestrun::cli {

std::string JsonString(const std::string& in) {
  const std::string s = ValidUtf8(in);
  std::string out = "\"";
  // Unsigned, because bytes from 0x80 up could be negative as plain char and would pass the test
  // for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += StrFormat("\\u%04x", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string Printable(const std::string& in) {
  const std::string s = ValidUtf8(in);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      out += StrFormat("\\x%02x", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      out += StrFormat("\\u%04x", static_cast<unsigned char>(s[++i]));  // U+0080..U+009F
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace kestrun::cli
