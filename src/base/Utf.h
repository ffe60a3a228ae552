// Conversions between UTF-8 (the program's strings) and UTF-16 (language
// tables, on-disk names). Invalid input never fails: bad sequences and
// unpaired surrogates become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

std::string Utf16ToUtf8(std::u16string_view s);
std::u16string Utf8ToUtf16(std::string_view s);
// Number of UTF-16 units the UTF-8 text needs.
size_t Utf16Length(std::string_view s);
// Cuts a UTF-8 text to at most maxUnits UTF-16 units, never inside a character.
std::string CutToUtf16Units(std::string_view s, size_t maxUnits);
// The text with every invalid UTF-8 sequence (stray or overlong bytes,
// surrogates, cut characters) replaced by U+FFFD.
std::string ValidUtf8(std::string_view s);
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
std::string TrimBlanks(std::string_view s);  // spaces and tabs at both ends

}  // namespace kestrun
