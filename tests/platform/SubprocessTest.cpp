#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Subprocess.h"

namespace kestrun::platform {
namespace {

TEST(Subprocess, FilterGivesBackWhatTheHelperPrints) {
  const std::string in = "a line for the helper\n";
  std::string out;
  EXPECT_TRUE(RunFilter("/bin/cat", reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, 1024, 10000));
  EXPECT_EQ(out, in);
  // Only as much as asked for is kept.
  EXPECT_TRUE(RunFilter("/bin/cat", reinterpret_cast<const uint8_t*>(in.data()), in.size(), out, 6, 10000));
  EXPECT_EQ(out, "a line");
}

TEST(Subprocess, AHelperThatStopsReadingOrNeverEndsHarmsNothing) {
  // A helper that reads none of 16 MiB: the program is not ended by a
  // broken pipe, and the helper's own ending counts.
  const std::vector<uint8_t> big(16u << 20, 'x');
  std::string out;
  EXPECT_TRUE(RunFilter("/bin/true", big.data(), big.size(), out, 1024, 10000));
  EXPECT_FALSE(RunFilter("/bin/false", big.data(), big.size(), out, 1024, 10000));
  // One that prints for ever is stopped at its time limit.
  EXPECT_FALSE(RunFilter("/usr/bin/yes", nullptr, 0, out, 4096, 300));
  EXPECT_EQ(out.size(), 4096u);
  // No program, or none there.
  EXPECT_FALSE(RunFilter("", nullptr, 0, out, 10, 1000));
  EXPECT_FALSE(RunFilter("/nonexistent/helper", nullptr, 0, out, 10, 1000));
  EXPECT_TRUE(HelperProgram("no-such-helper").empty());
}

}  // namespace
}  // namespace kestrun::platform
