/*
 * Checks how text is recognised and measured when files are carved from raw sectors. The scan
 * tests feed byte strings to a TextScan through EndOf and compare the offset where the text stops,
 * both for closing markup and for bytes that are no text. The run tests cover the steps around it:
 * judging a single sector, telling written text from filler, spotting string tables and choosing a
 * type from content. The last test runs a whole CarveSession over a planted image and compares its
 * first tag with the manifest.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "content/Carving.h"
#include "content/FileTypes.h"
#include "content/TextScan.h"
#include "support/Fixtures.h"

namespace kestrun {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Where the text ends when fed in pieces of `piece` bytes; the total when it
// runs out.
uint64_t EndOf(const std::vector<uint8_t>& b, TextMarkup markup, size_t piece = 1 << 20) {
  TextScan s;
  // The scan is begun with the whole buffer whatever the piece size, so only the feeding below is
  // split. One-piece and bytewise runs therefore start from the same state.
  BeginTextScan(s, ByteView(b.data(), b.size()), markup);
  for (size_t at = 0; at < b.size(); at += piece) {
    uint64_t end = 0;
    const size_t n = std::min(piece, b.size() - at);
    // Passing `at` makes `end` an offset into the whole buffer, not into the piece, so it can be
    // returned as it is.
    if (FeedText(s, b.data() + at, n, at, end) != kTextGoesOn) return end;
  }
  // Running out of input does not always mean all of it is text: "ab" followed by two bytes of a
  // three-byte character ends at 2, not 4.
  return TextEndAtStop(s, b.size());
}

// The two gbk cases belong together. With the charset declared, the four high bytes count as text
// and the page ends at 45; without it they are invalid UTF-8 and the text ends at 9, right after
// "<html><p>".
TEST(TextScan, EndsWhereMarkupClosesOrTextBreaks) {
  // Valid text itself, so an expected end in front of it can only come from the markup closing,
  // not from a bad byte.
  const std::string junk = "leftover text of an older file\n";
  struct Case {
    const char* what;
    std::string text;
    TextMarkup markup;
    // Counts bytes, including one line end after the close. In the first case the doctype line
    // takes 16, the page 27 and CR LF 2, which gives 45. In the RTF case the escaped brace closes
    // nothing, the outer group ends at 36 and CR LF makes 38.
    size_t end;  // npos: the whole text
  } cases[] = {
      {"page, line end kept", "<!DOCTYPE html>\n<html><body>x</body></html>\r\n" + junk, kMarkupHtml, 45},
      {"upper case, LF", "<HTML><P>x</HTML >\n" + junk, kMarkupHtml, 19},
      {"end text in a script and a comment",
       "<html><script>var a = '</html>';</script><!-- </html> --><p>a</p></html>" + junk, kMarkupHtml, 72},
      {"no </html>: the first byte that is no text", "<html><p>x" + std::string("\x01", 1) + "more", kMarkupHtml, 10},
      {"XML: root close, CDATA and comment hold no close",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"x\">]>\n<r a=\"1>2\"><i/><![CDATA[</r>]]><!-- </r> --></r>\n" + junk,
       kMarkupHtml, 102},
      {"XML: a self-closed root", "<?xml version=\"1.0\"?><root a='b'/>" + junk, kMarkupXml, 34},
      {"XHTML ends as a page", "<?xml version=\"1.0\"?><html><br/><p></p></html>" + junk, kMarkupHtml, 46},
      {"RTF: the outermost group", "{\\rtf1\\ansi {\\b bold \\} brace} text}\r\n" + junk, kMarkupRtf, 38},
      {"plain text: a control byte", "some words\tand more\f\r\n" + std::string("\x1B[0m", 4), kMarkupNone, 22},
      {"plain text: DEL", "abc\x7F" "def", kMarkupNone, 3},
      {"plain text runs out", "abc def", kMarkupNone, std::string::npos},
      {"UTF-8 kept", "caf\xC3\xA9 \xE6\xB5\xB7 \xF0\x9F\x98\x80!", kMarkupNone, std::string::npos},
      {"overlong form", "ab\xC0\xAF", kMarkupNone, 2},
      {"surrogate in UTF-8", "ab\xED\xA0\x80", kMarkupNone, 2},
      {"above U+10FFFF", "ab\xF4\x90\x80\x80", kMarkupNone, 2},
      {"lone continuation byte", "ab\x80", kMarkupNone, 2},
      {"cut character at a bad byte", "ab\xE6\xB5" "c", kMarkupNone, 2},
      {"cut character at the end", "ab\xE6\xB5", kMarkupNone, 2},
      {"declared legacy charset keeps its bytes",
       "<html><meta charset=\"gbk\"><p>\xBA\xA3\xB1\xDF</p></html>\n" + junk, kMarkupHtml, 45},
      {"no declaration: those bytes end it", "<html><p>\xBA\xA3\xB1\xDF</p></html>\n", kMarkupHtml, 9},
  };
  for (const auto& c : cases) {
    const auto b = Bytes(c.text);
    const size_t want = c.end == std::string::npos ? b.size() : c.end;
    EXPECT_EQ(EndOf(b, c.markup), want) << c.what;
    // The same fed a byte at a time: the state carries every split.
    EXPECT_EQ(EndOf(b, c.markup, 1), want) << c.what << " (bytewise)";
  }
}

TEST(TextScan, Utf16) {
  auto wide = [](std::u16string_view s, bool le) {
    // The byte order mark comes first, which is why every expected end below is 2 plus two bytes
    // per UTF-16 unit.
    std::vector<uint8_t> b = le ? std::vector<uint8_t>{0xFF, 0xFE} : std::vector<uint8_t>{0xFE, 0xFF};
    for (char16_t u : s) {
      b.push_back(static_cast<uint8_t>(le ? u : u >> 8));
      b.push_back(static_cast<uint8_t>(le ? u >> 8 : u));
    }
    return b;
  };
  for (bool le : {true, false}) {
    // Six units for the opening tag, one for the character, seven for the closing tag and two for
    // CR LF make 16.
    EXPECT_EQ(EndOf(wide(u"<html>\u6D77</html>\r\nleft", le), kMarkupHtml), 2u + 2 * 16) << le;
    // Pieces of three bytes cut the "a" at bytes 2 and 3 and the low surrogate at bytes 8 and 9,
    // so both half units and half pairs must survive between feeds.
    EXPECT_EQ(EndOf(wide(u"ab\U0001F600c", le), kMarkupNone, 3), 2u + 2 * 5) << le;  // a pair, split oddly
    // The end is the offset of the surrogate itself, although only the next unit shows that it has
    // no partner. The literal is split so that "c" is not read as part of the hex escape.
    EXPECT_EQ(EndOf(wide(u"ab\xD800" u"c", le), kMarkupNone), 2u + 2 * 2) << le;   // unpaired high
    EXPECT_EQ(EndOf(wide(u"ab\xDC00", le), kMarkupNone), 2u + 2 * 2) << le;
    // Built as a string object because a view made from a plain literal would stop at the zero
    // unit.
    EXPECT_EQ(EndOf(wide(std::u16string(u"ab") + u'\0' + u"cd", le), kMarkupNone), 2u + 2 * 2) << le;
  }
}

// ---- the sector test and the filler test ----

TEST(TextRuns, SectorTest) {
  // A fixed seed gives the same random sectors on each run, so the zero count at the end is
  // repeatable.
  std::mt19937 rng(7);
  std::vector<uint8_t> s(512);
  auto fill = [&](std::string_view pattern) {
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(pattern[i % pattern.size()]);
  };
  fill("The quick brown fox jumps over the lazy dog.\n");
  EXPECT_EQ(SectorText(s.data()), kSectorTextWhole | kSectorTextRunStart);
  s[0] = 0xB5;  // the tail of a character begun before: text goes on, no run starts
  EXPECT_EQ(SectorText(s.data()), uint32_t(kSectorTextWhole));
  fill("short text then zeros ");
  std::fill(s.begin() + 300, s.end(), 0);
  // 300 bytes of text at the front are enough to start a run though the sector is not whole text;
  // the 200 left by the next fill are not.
  EXPECT_EQ(SectorText(s.data()), uint32_t(kSectorTextRunStart));
  std::fill(s.begin() + 200, s.end(), 0);
  EXPECT_EQ(SectorText(s.data()), 0u);
  // 170 characters of three bytes fill 510 bytes, so the last two bytes begin a character that the
  // next sector would finish.
  fill("\xE6\xB5\xB7");  // the sector ends inside a character
  EXPECT_EQ(SectorText(s.data()), kSectorTextWhole | kSectorTextRunStart);
  // Random sectors: nothing starts (a few hundred bytes of text by chance do not happen).
  int starts = 0;
  for (int i = 0; i < 20000; ++i) {
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    starts += (SectorText(s.data()) & kSectorTextRunStart) != 0;
  }
  EXPECT_EQ(starts, 0);
}

TEST(TextRuns, FillerIsNoWrittenText) {
  auto looks = [](const std::string& t) { return TextRunLooksWritten(ByteView(reinterpret_cast<const uint8_t*>(t.data()), t.size())); };
  std::string prose;
  // The running number keeps the lines from being exact repeats, unlike the 28-byte and 16-byte
  // patterns below, which are rejected as filler.
  for (int i = 0; i < 20; ++i) prose += "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.\n";
  EXPECT_TRUE(looks(prose));
  EXPECT_FALSE(looks(std::string(2048, ' ')));
  EXPECT_FALSE(looks(std::string(2048, 'A')));
  std::string pattern;
  while (pattern.size() < 2048) pattern += "Lorem ipsum dolor sit amet, ";
  EXPECT_FALSE(looks(pattern));
  std::string hex;
  while (hex.size() < 2048) hex += "0123456789ABCDEF";
  EXPECT_FALSE(looks(hex));
  EXPECT_FALSE(looks(std::string(512, 'A') + hex.substr(0, 1024) + "q7"));  // fillers in a row, a stray tail
  EXPECT_FALSE(looks(prose.substr(0, 200)));  // too short
  std::string indented = prose;  // mostly spaces, still written
  // Each step of 60 bytes holds 40 inserted spaces and 20 bytes of prose. The string grows by 40
  // per step, less than the index moves, so the loop ends.
  for (size_t i = 0; i < indented.size(); i += 60) indented.insert(i, 40, ' ');
  EXPECT_TRUE(looks(indented));
}

TEST(TextRuns, StringTablesAreNoTextFiles) {
  // `rest` stands for the bytes right behind a text's end.
  auto follow = [](const std::string& rest) {
    return MoreStringsFollow(ByteView(reinterpret_cast<const uint8_t*>(rest.data()), rest.size()));
  };
  EXPECT_FALSE(follow(std::string(100, '\0')));                        // a text file's slack
  EXPECT_FALSE(follow(std::string("\x01\x9Fq\x02zz\xFF\x80", 8)));       // noise
  static const char kTable[] = "\0--no-headers   don't print\0";
  // The size less one drops the zero the compiler appends but keeps the written one, so the bytes
  // start and end with a string terminator.
  EXPECT_TRUE(follow(std::string(kTable, sizeof kTable - 1)));  // the next string of a program
}

TEST(TextRuns, TypeByContent) {
  struct Case {
    const char* what;
    std::string text;
    // False means the text was cut off, so an unfinished record or open bracket is no evidence
    // against a type. Unclosed JSON is still JSON when cut, but plain text when whole.
    bool whole;
    uint32_t type;
  } cases[] = {
      {"csv", "a,b,c\n1,2,3\n\"x,y\",5,6\n7,8,9\n", true, kTypeCsv},
      {"csv with CR LF and semicolons", "a;b\r\n1;2\r\n3;4\r\n", true, kTypeCsv},
      {"tabs", "a\tb\tc\n1\t2\t3\n4\t5\t6\n", true, kTypeCsv},
      {"csv cut inside a record", "a,b\n1,2\n3,4\n5,", false, kTypeCsv},
      {"separators differ per line", "Hello, world.\nNo commas here\nOne, two, three\n", true, kTypeTxt},
      {"two lines are not a table", "a,b\n1,2\n", true, kTypeTxt},
      {"a stray tail after the last line", "a,b\n1,2\n3,4\nq", true, kTypeCsv},
      {"prose with a comma on every line", "Day 1: we walked, fine weather.\nDay 2: rain, then sun.\nDay 3: home, at last.\n",
       true, kTypeTxt},
      {"json", "{\n  \"a\": [1, -2.5e3, true, null],\n  \"b\": {\"c\": \"x\\\"y\"}\n}\n", true, kTypeJson},
      {"json lines", "{\"a\": 1}\n{\"a\": 2}\n[3]\n", true, kTypeJson},
      {"json cut", "{\"a\": [1, 2, {\"b\": \"tex", false, kTypeJson},
      {"json unclosed", "{\"a\": [1, 2]", true, kTypeTxt},
      {"json, stray bytes after it", "{\"a\": 1}\n#k", true, kTypeJson},
      {"json, then more lines that are not", "{\"a\": 1}\nnot json\nat all\n", true, kTypeTxt},
      {"braces, not json", "{ this is no json }\n", true, kTypeTxt},
      {"xml without declaration", "<catalog>\n<book id=\"1\"/>\n</catalog>\n", true, kTypeXml},
      {"xml declaration", "<?xml version=\"1.0\"?><a/>", true, kTypeXml},
      {"page", "<!doctype html><title>x</title>", true, kTypeHtml},
      {"page without a doctype", "\n<div>x</div><body>y</body>", true, kTypeHtml},
      {"source code", "#include <stdio.h>\nint main(void) { return 0; }\n", true, kTypeTxt},
      {"log", "2024-05-01 10:00:00 INFO started, pid 7\n2024-05-01 10:00:01 WARN slow\n", true, kTypeTxt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TextRunType(ByteView(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.whole), c.type)
        << c.what;
}

// ---- the validator on the planted fixture (made by real tools) ----

struct Planted {
  std::string name, check;
  // The zeros remain where a manifest line is too short, since extraction stops at the first
  // missing field.
  uint64_t lba = 0, size = 0;
};

std::vector<Planted> TextFixture(std::vector<uint8_t>& img) {
  img = test::ReadFileBytes(test::FixtureImage("text_planted"));
  std::vector<Planted> out;
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/text_planted.manifest.tsv");
  std::string line, sha;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Planted p;
    // Fields are split at white space and read in manifest order; the hash is read only to reach
    // the field behind it.
    f >> p.name >> p.lba >> p.size >> sha >> p.check;
    out.push_back(p);
  }
  return out;
}

TEST(TextValidator, PagesAndXmlEndWhereTheyCloseThoughTextFollows) {
  std::vector<uint8_t> img;
  const auto files = TextFixture(img);
  ASSERT_FALSE(img.empty());
  int checked = 0;
  for (const auto& f : files) {
    if (f.name != "page.html" && f.name != "feed.xml") continue;
    // Whole in one window, and in steps of one sector per block (the
    // validation waits for each next block and carries its state on).
    for (uint32_t blockSectors : {4096u, 1u}) {
      CarveSession session;
      session.Begin(img.size() / 512);
      // At most 64 sectors (32 KiB) from the file's start are fed, so the file has to close within
      // them. That is one block at the larger size and up to 64 at the smaller.
      const uint64_t last = std::min<uint64_t>(img.size() / 512, f.lba + 64);
      for (uint64_t lba = f.lba; lba < last; lba += blockSectors)
        session.ProcessBlock(img.data() + lba * 512, lba, static_cast<uint32_t>(std::min<uint64_t>(blockSectors, last - lba)));
      // A validation may still be waiting for a next block when feeding stops, so the session is
      // ended before its tags are read.
      session.End();
      ASSERT_FALSE(session.Tags().empty()) << f.name;
      // Feeding began at the file's own first sector, so the earliest tag should be this file's.
      const FileTag& t = session.Tags().front();
      EXPECT_EQ(t.lba, f.lba);
      EXPECT_EQ(t.status, kCarveValid) << f.name;
      EXPECT_EQ(t.size, f.size) << f.name << " in blocks of " << blockSectors;
      EXPECT_EQ(t.type, f.name == "feed.xml" ? kTypeXml : kTypeHtml) << f.name;
    }
    ++checked;
  }
  // Without this count, a manifest lacking either name would let the test pass with nothing
  // compared.
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace kestrun
