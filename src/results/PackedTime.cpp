/*
 * Converts calendar fields, Unix seconds and Windows file times to a packed 32-bit local time and
 * back. Both time conversions end in PackTime, and the year sits in the top bits, so packed values
 * compare in date order. Results depend on the local time zone.
 */
#include "results/PackedTime.h"

namespace kestrun {

uint32_t PackTime(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12) month = 1;
  if (day < 1 || day > 31) day = 1;
  if (hour > 23) hour = 23;
  if (hour < 0) hour = 0;
  if (minute > 59) minute = 59;
  if (minute < 0) minute = 0;
  if (second > 59) second = 59;
  if (second < 0) second = 0;
  if (year >= 100 && year < 1980) year = 1980;
  if (year < 1980) year = 1980;
  // Six bits hold the years 1980 to 2043.
  const uint32_t y = static_cast<uint32_t>(year - 1980) & 0x3F;
  return y << 26 | static_cast<uint32_t>(month) << 22 | static_cast<uint32_t>(day) << 17 |
         static_cast<uint32_t>(hour) << 12 | static_cast<uint32_t>(minute) << 6 | static_cast<uint32_t>(second);
}

uint32_t PackUnixTime(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&tt, &tm)) return 0;
  return PackTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

uint32_t PackFileTime(uint64_t ft) {
  if (ft == 0) return 0;
  constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  // Anything before 1970 becomes the start of 1980, which also keeps the unsigned subtraction
  // below from wrapping.
  if (ft < kEpochDiff) return PackTime(1980, 1, 1, 0, 0, 0);
  return PackUnixTime(static_cast<int64_t>((ft - kEpochDiff) / 10000000ULL));
}

std::optional<int64_t> UnpackToUnixTime(uint32_t p) {
  if (p == 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(p >> 26) + 1980 - 1900;
  tm.tm_mon = static_cast<int>((p >> 22) & 0xF) - 1;
  tm.tm_mday = static_cast<int>((p >> 17) & 0x1F);
  tm.tm_hour = static_cast<int>((p >> 12) & 0x1F);
  tm.tm_min = static_cast<int>((p >> 6) & 0x3F);
  tm.tm_sec = static_cast<int>(p & 0x3F);
  // Lets mktime work out whether daylight saving applied, as the packed form does not record it.
  tm.tm_isdst = -1;
  const std::time_t t = mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t);
}

}  // namespace kestrun
