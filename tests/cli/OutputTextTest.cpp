#include <gtest/gtest.h>

#include "cli/Json.h"

namespace kestrun::cli {
namespace {

// Names and labels come from the medium: whatever bytes they hold, the JSON
// parses and the terminal only shows them.
TEST(OutputText, MediumTextIsEscaped) {
  struct {
    std::string in, json, printable;
  } cases[] = {
      {"plain.txt", "\"plain.txt\"", "plain.txt"},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"red\x1b[31m\nx", "\"red\\u001b[31m\\nx\"", "red\\x1b[31m\\x0ax"},
      {"bad\xff\xfe", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"", "bad\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut\xE5\x90", "\"cut\xEF\xBF\xBD\"", "cut\xEF\xBF\xBD"},                      // a character cut short
      {"over\xC0\xAF", "\"over\xEF\xBF\xBD\xEF\xBF\xBD\"", "over\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong "/"
      {"c1\xC2\x9B" "1m", "\"c1\xC2\x9B" "1m\"", "c1\\u009b1m"},                   // C1 escape introducer
      {"\xE5\x90\x8D.jpg", "\"\xE5\x90\x8D.jpg\"", "\xE5\x90\x8D.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonString(c.in), c.json) << c.in;
    EXPECT_EQ(Printable(c.in), c.printable) << c.in;
  }
}

}  // namespace
}  // namespace kestrun::cli
