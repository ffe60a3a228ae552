// The program's text formats for sizes, durations and dates. Pure functions,
// callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace kestrun {

std::string SizeText(uint64_t bytes);          // "1023(B)", "1.00(KB)", "1.00(GB)" ...
std::string SectorSizeText(uint64_t sectors);  // 512-byte sectors: "1023.00(MB)", "1.00(GB)" ...
std::string DurationText(uint64_t seconds);    // "59", "01:00", "1:00:00"
std::string DateTimeText(uint32_t packedTime); // "2024-03-01  12:30:05"
std::string NowText();                         // local time "2024-03-01 12:30:05"

}  // namespace kestrun
