/*
 * Feeds UTF-16 text files to the line reader, mostly by encoding UTF-8 text first, and checks
 * comments, line ends, the length limit and damaged input.
 */
#include <gtest/gtest.h>

#include "config/TextFile.h"

namespace kestrun {
namespace {

std::vector<std::string> Lines(const std::string& utf8) {
  auto lines = ReadTextLines(EncodeTextFile(utf8));
  EXPECT_TRUE(lines);
  return lines.value_or(std::vector<std::string>{});
}

TEST(TextFile, LinesCommentsAndLineEnds) {
  // "//" starts a comment at the start of a line or after a blank, so "x//y" stays whole. Blanks
  // before a comment are kept, and lines left empty disappear.
  EXPECT_EQ(Lines("// a comment\nA:x//y\nUseSaveData:Continue?  // ask first\n\nlast line"),
            (std::vector<std::string>{"A:x//y", "UseSaveData:Continue?  ", "last line"}));
  EXPECT_EQ(Lines("Key:\t// tab comment"), (std::vector<std::string>{"Key:\t"}));
  EXPECT_EQ(Lines("中文:确定\n"), (std::vector<std::string>{"中文:确定"}));
  // A lone LF does not end a line.
  std::vector<uint8_t> raw = {0xFF, 0xFE, 'a', 0, '\n', 0, 'b', 0, '\r', 0, '\n', 0, 'c', 0};
  EXPECT_EQ(*ReadTextLines(raw), (std::vector<std::string>{"a\nb", "c"}));
}

TEST(TextFile, OverlongLinesMakeTheFileUnreadable) {
  EXPECT_TRUE(ReadTextLines(EncodeTextFile(std::string(1023, 'x'))));
  // 1023 characters are the limit; one more rejects the whole file, including the good line before
  // it.
  EXPECT_FALSE(ReadTextLines(EncodeTextFile("ok\n" + std::string(1024, 'x'))));
}

TEST(TextFile, OddAndTinyInputs) {
  EXPECT_TRUE(ReadTextLines({})->empty());
  // The final byte is half a character and is dropped.
  const std::vector<uint8_t> odd = {0xFF, 0xFE, 'a', 0, 'b'};
  EXPECT_EQ(*ReadTextLines(odd), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace kestrun
