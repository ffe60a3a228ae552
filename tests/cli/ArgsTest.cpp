// Numbers on the command line name sectors and partitions: one read in
// another base or wrapped round from a sign would scan or write the wrong
// place, so anything but plain digits is refused with the option's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Args.h"

namespace kestrun::cli {
namespace {

struct Parsed {
  std::optional<uint64_t> value;
  std::string error;
};

Parsed ParseStart(const std::string& text) {
  std::vector<std::string> words = {"kestrun-cli", "scan", "disk.img", "--start", text};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  Args args(static_cast<int>(argv.size()), argv.data(), {"start"}, {});
  Parsed p;
  EXPECT_TRUE(args.ok()) << args.error();
  p.value = args.number("start", p.error);
  return p;
}

TEST(Args, NumbersAreDecimalOrHex) {
  struct {
    const char* in;
    uint64_t want;
  } good[] = {
      {"0", 0},
      {"2048", 2048},
      {"0100", 100},  // not octal
      {"007", 7},
      {"0x800", 2048},
      {"0XfF", 255},
      {"18446744073709551615", UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
  };
  for (const auto& c : good) {
    const Parsed p = ParseStart(c.in);
    EXPECT_EQ(p.value, std::optional<uint64_t>(c.want)) << c.in;
    EXPECT_EQ(p.error, "") << c.in;
  }
}

TEST(Args, BadNumbersAreErrorsNamingTheOption) {
  struct {
    const char* in;
    const char* why;
  } bad[] = {
      {"", "not a number"},
      {"-5", "not a number"},
      {" -5", "not a number"},
      {"+5", "not a number"},
      {" 5", "not a number"},
      {"5 ", "not a number"},
      {"12abc", "not a number"},
      {"0x", "not a number"},
      {"0x-1", "not a number"},
      {"0x 1", "not a number"},
      {"1e3", "not a number"},
      {"1.5", "not a number"},
      {"0b101", "not a number"},
      {"18446744073709551616", "out of range"},
      {"99999999999999999999999", "out of range"},
      {"0x10000000000000000", "out of range"},
  };
  for (const auto& c : bad) {
    const Parsed p = ParseStart(c.in);
    EXPECT_EQ(p.value, std::nullopt) << "'" << c.in << "'";
    EXPECT_EQ(p.error.rfind("--start: ", 0), 0u) << p.error;
    EXPECT_NE(p.error.find(c.why), std::string::npos) << p.error;
  }
}

}  // namespace
}  // namespace kestrun::cli
