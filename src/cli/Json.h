// Text from the medium on its way out: as JSON strings, and on a terminal.
#pragma once

#include <string>

namespace kestrun::cli {

// Quoted and escaped; invalid UTF-8 becomes U+FFFD, so the output always parses.
std::string JsonString(const std::string& s);
// For human-readable output: invalid UTF-8 becomes U+FFFD and control
// characters (escape sequences, line breaks, C1 codes) are shown as hex
// escapes instead of acting on the terminal.
std::string Printable(const std::string& s);

}  // namespace kestrun::cli
