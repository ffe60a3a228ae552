/*
 * Renders sizes, durations and dates as short texts. The size functions pick a unit by comparing
 * against powers of 1024, shift the count down to the next smaller unit, and divide by 1024 in
 * float for the decimals. The time functions split a number of seconds, a packed 32-bit date or
 * the current clock into fields.
 */
#include "base/TextFormat.h"

#include <ctime>

#include "base/StrFormat.h"

namespace kestrun {

// The quotients are computed in single precision after the integer shift,
// so the texts match what earlier releases printed.
std::string SizeText(uint64_t bytes) {
  if (bytes < 1024) return StrFormat("%u(B)", static_cast<unsigned>(bytes));
  if (bytes < 0x100000) return StrFormat("%.2f(KB)", static_cast<double>(static_cast<float>(bytes) / 1024.0f));
  // The shift drops the odd bytes first: 1572864 bytes become 1536 KB, shown as "1.50(MB)".
  if (bytes < 0x40000000)
    return StrFormat("%.2f(MB)", static_cast<double>(static_cast<float>(bytes >> 10) / 1024.0f));
  if (bytes >= (1ULL << 40))
    return StrFormat("%.2f(TB)", static_cast<double>(static_cast<float>(bytes >> 30) / 1024.0f));
  return StrFormat("%.2f(GB)", static_cast<double>(static_cast<float>(bytes >> 20) / 1024.0f));
}

std::string SectorSizeText(uint64_t sectors) {
  // 2048 sectors of 512 bytes make one MB. Below 1 GB only whole megabytes are shown, so the
  // decimals are zero: 3000 sectors give "1.00(MB)".
  if (sectors < 0x200000) return StrFormat("%0.2f(MB)", static_cast<double>(static_cast<float>(sectors >> 11)));
  if (sectors >= (1ULL << 31))
    return StrFormat("%0.2f(TB)", static_cast<double>(static_cast<float>(sectors >> 21) / 1024.0f));
  return StrFormat("%0.2f(GB)", static_cast<double>(static_cast<float>(sectors >> 11) / 1024.0f));
}

// Hours are not wrapped into days, and leading units that are zero are left out: 3725 gives
// "1:02:05", 65 gives "01:05".
std::string DurationText(uint64_t seconds) {
  if (seconds >= 3600)
    return StrFormat("%llu:%02u:%02u", static_cast<unsigned long long>(seconds / 3600),
                     static_cast<unsigned>(seconds / 60 % 60), static_cast<unsigned>(seconds % 60));
  if (seconds >= 60) return StrFormat("%02u:%02u", static_cast<unsigned>(seconds / 60), static_cast<unsigned>(seconds % 60));
  return StrFormat("%02u", static_cast<unsigned>(seconds));
}

std::string DateTimeText(uint32_t t) {
  if (t == 0) return "1900-01-01  00:00";
  // From the top bit down: 6 bits of years since 1980, 4 of month, 5 of day, 5 of hour, 6 of
  // minute and 6 of second. A year field of 44 is 2024, and the last year that fits is 2043.
  return StrFormat("%d-%02d-%02d  %02d:%02d:%02d", static_cast<int>(t >> 26) + 1980, static_cast<int>((t >> 22) & 0xF),
                   static_cast<int>((t >> 17) & 0x1F), static_cast<int>((t >> 12) & 0x1F),
                   static_cast<int>((t >> 6) & 0x3F), static_cast<int>(t & 0x3F));
}

std::string NowText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return StrFormat("%04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(tm.tm_year + 1900),
                   static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                   static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                   static_cast<unsigned>(tm.tm_sec));
}

}  // namespace kestrun
