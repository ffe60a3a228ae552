// Single-byte and legacy code pages of on-disk short names and labels.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::platform {

// Converts bytes in the system's legacy code page to UTF-8: GBK for the
// Chinese interface, Windows-1252 otherwise. Bytes that do not convert
// become U+FFFD; never fails.
std::string AnsiToUtf8(std::string_view bytes, bool chinese);

}  // namespace kestrun::platform
