// The text files of the resource archive (configuration text, language
// tables): UTF-16 little-endian, a byte-order mark first, lines ended by
// CR LF, "//" comments, at most 1023 characters a line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrun {

constexpr size_t kMaxTextLine = 1023;

// Splits the file into its non-empty, comment-stripped lines (UTF-8).
// nullopt when a line is longer than kMaxTextLine characters: such a file is
// treated as unreadable rather than silently cut.
std::optional<std::vector<std::string>> ReadTextLines(std::span<const uint8_t> bytes);

// The reverse, for the packer and tests: UTF-8 text (LF or CR LF line ends)
// to UTF-16LE with a byte-order mark and CR LF.
std::vector<uint8_t> EncodeTextFile(const std::string& utf8);

}  // namespace kestrun
