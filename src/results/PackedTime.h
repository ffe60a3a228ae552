// The packed local time of found files:
//   (year - 1980) << 26 | month << 22 | day << 17 | hour << 12 | minute << 6 | second
// 0 means "not recorded".
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace kestrun {

// Packs local calendar fields, clamping what is out of range: month and day
// to 1, hour to 23, minute and second to 59; years 100-1979 become 1980.
uint32_t PackTime(int year, int month, int day, int hour, int minute, int second);
// Seconds since 1970 (UTC) to packed local time.
uint32_t PackUnixTime(int64_t unixSeconds);
// NTFS / Windows file time (100 ns since 1601, UTC) to packed local time; 0 for 0.
uint32_t PackFileTime(uint64_t fileTime);
// Packed local time back to seconds since 1970 (UTC); nullopt for 0.
std::optional<int64_t> UnpackToUnixTime(uint32_t packed);

}  // namespace kestrun
