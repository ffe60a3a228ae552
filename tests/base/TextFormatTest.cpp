/*
 * Compares size, duration, date and language texts with exact strings, mostly at the values where
 * the unit or layout changes. The placeholder cases pass arguments that do not match the format
 * and expect readable text.
 */
#include <gtest/gtest.h>

#include "base/StrFormat.h"
#include "base/TextFormat.h"

namespace kestrun {
namespace {

// 2097151 sectors of 512 bytes fall just short of 1 GiB and give 1023.00(MB), so the fraction is
// dropped, not rounded up. The packed date counts years from 1980: 44 gives 2024.
TEST(TextFormat, SizesDurationsAndDates) {
  struct {
    std::string got, want;
  } cases[] = {
      {SizeText(1023), "1023(B)"},
      {SizeText(1024), "1.00(KB)"},
      {SizeText(1536), "1.50(KB)"},
      {SizeText(0x100000), "1.00(MB)"},
      {SizeText(1073741824), "1.00(GB)"},
      {SizeText(1ULL << 40), "1.00(TB)"},
      {SectorSizeText(2097151), "1023.00(MB)"},
      {SectorSizeText(2097152), "1.00(GB)"},
      {SectorSizeText(1ULL << 31), "1.00(TB)"},
      {DurationText(0), "00"},
      {DurationText(59), "59"},
      {DurationText(60), "01:00"},
      {DurationText(3599), "59:59"},
      {DurationText(3600), "1:00:00"},
      {DateTimeText(0), "1900-01-01  00:00"},
      {DateTimeText((44u << 26) | (3u << 22) | (1u << 17) | (12u << 12) | (30u << 6) | 5u), "2024-03-01  12:30:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(TextFormat, LanguageTextPlaceholdersNeverReadMissingArguments) {
  struct {
    std::string fmt;
    std::string want;
  } cases[] = {
      {"%u parts (%s) skipped", "3 parts (24.00(MB)) skipped"},
      {"%s: %u%%", "3: 24.00(MB)%"},        // a string where a number is expected prints as text
      {"%u %u %u", "3 24.00(MB) 0"},        // a missing argument is filled, not read
      {"no placeholders", "no placeholders"},
      {"dangling %", "dangling %"},
      {"%08.2f|%-4s|", "00003.00|24.00(MB)|"},
      {"%q", "%q"},
  };
  // All rows share one argument list, a number and then a text. The number converts for %f, and a
  // text wider than its field is not cut.
  for (const auto& c : cases)
    EXPECT_EQ(FormatText(c.fmt, {uint64_t{3}, std::string("24.00(MB)")}), c.want) << c.fmt;
  EXPECT_EQ(FormatText("%s: %u%%", {std::string("Read"), uint64_t{97}}), "Read: 97%");
}

}  // namespace
}  // namespace kestrun
