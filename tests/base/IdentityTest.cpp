/*
 * Pins the exact text of stored and displayed identifiers by passing values in directly, with no
 * settings file or hardware query.
 */
#include <gtest/gtest.h>

#include "base/Identity.h"

namespace kestrun {
namespace {

TEST(Identity, RunNumberCountsUpAndStopsAtTilde) {
  struct {
    std::optional<std::string> stored;
    uint32_t run;
    // One character holds the count as its distance from '0': "9" leads to run 10 and ':', while
    // '~' (126 - 48 = 78) gives run 79 and stays.
    std::string next;
  } cases[] = {{std::nullopt, 1, "1"}, {"", 1, "1"}, {"1", 2, "2"}, {"9", 10, ":"}, {"~", 79, "~"}};
  for (const auto& c : cases) {
    std::string next;
    EXPECT_EQ(NextRunNumberFrom(c.stored, next), c.run);
    EXPECT_EQ(next, c.next);
  }
}

TEST(Identity, ServiceAndDetailCodes) {
  unsigned digits[] = {1, 2, 3, 4, 5, 6, 7};
  int i = 0;
  // The last digit is a checksum: 1+2+...+7 = 28, so 8.
  EXPECT_EQ(MakeServiceCode([&] { return digits[i++]; }), "1234-5678");
  // Accepted although its checksum would be 8: the check digit is not verified here.
  EXPECT_TRUE(IsStoredServiceCodeUsable(std::string("1234-5670")));
  EXPECT_FALSE(IsStoredServiceCodeUsable(std::string("12345")));
  EXPECT_FALSE(IsStoredServiceCodeUsable(std::nullopt));
  EXPECT_EQ(DetailCodeFrom(std::string("AB12")), "AB12");
  EXPECT_EQ(DetailCodeFrom(std::string("AB-12")), "0");
  EXPECT_EQ(DetailCodeFrom(std::nullopt), "0");
}

TEST(Identity, MachineIdAndOsText) {
  EXPECT_EQ(MakeMachineId(std::make_pair(0xBFEBFBFFu, 0x000906EAu), "WD 123"), "BFEBFBFF000906EA-_-WD-123");
  EXPECT_EQ(MakeMachineId(std::nullopt, ""), "-_-");
  EXPECT_LE(MakeMachineId(std::make_pair(1u, 2u), std::string(200, 'x')).size(), 64u);
  EXPECT_EQ(MakeOsText(6, 1, 64), "6.1.64");
}

}  // namespace
}  // namespace kestrun
