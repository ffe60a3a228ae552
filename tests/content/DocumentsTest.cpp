/*
 * Checks what text, properties and name fields come out of Word, Excel and PowerPoint bytes. The
 * Word case cuts a letter out of a disk image at the place a manifest gives. The other two build a
 * record stream by hand, wrap it with CompoundFile, and hand the result to ExtractText and
 * DocumentMetaBlock under the type id of their format. Expected strings pin down the order of the
 * text, the character limit and the characters replaced in names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "content/Documents.h"
#include "support/Fixtures.h"

namespace kestrun {
namespace {

TEST(Documents, NameTextIsSafeForFileNames) {
  EXPECT_EQ(NameText("a/b:c"), "a_b_c");
  // A run of spaces, or a tab, becomes one space, while the control character becomes an
  // underscore.
  EXPECT_EQ(NameText("two   spaces\tand\x01"), "two spaces_and_");
  // Replacement goes by character, not by byte: the ideographs stay and the two-byte Ω gives a
  // single underscore.
  EXPECT_EQ(NameText("季度报告 Ω"), "季度报告 _");
  EXPECT_EQ(NameText(std::string(100, 'x')).size(), 48u);
}

TEST(Documents, OfficeOpenXmlPropertiesAndText) {
  // The planted letter: an Office Open XML document made by the fixture script.
  const auto img = test::ReadFileBytes(test::FixtureImage("planted"));
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/planted.manifest.tsv");
  std::string line;
  uint64_t lba = 0, size = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name;
    f >> name >> lba >> size;
    if (name == "letter.docx") break;
  }
  // A manifest that cannot be opened leaves size at 0, so the test stops here before a view is
  // made over the image.
  ASSERT_GT(size, 1024u);
  ByteView doc(img.data() + lba * 512, size);
  DocumentProperties p;
  ASSERT_TRUE(ExtractProperties(37, doc, p));
  EXPECT_EQ(p.author, "Alice");
  EXPECT_EQ(p.lastAuthor, "Bob Stone");
  EXPECT_EQ(p.modified.substr(0, 10), "2019-05-03");
  // The limit cuts inside the text: "Quarterly report: sales/costs" is 29 characters, so just one
  // more, the L, fits in 30.
  EXPECT_EQ(ExtractText(37, doc, 30), "Quarterly report: sales/costsL");
  FileMetaBlock m;
  ASSERT_TRUE(DocumentMetaBlock(37, doc, m));
  EXPECT_EQ(m.field1, "Bob Stone");  // the last author takes the author's place
  EXPECT_EQ(m.field4, "2019-05-03");
  // Cut short: no part can be read, nothing is made up.
  EXPECT_FALSE(DocumentMetaBlock(37, ByteView(doc.data(), 600), m));
}

// A compound file holding one stream of at least 4096 bytes (so it lives in
// the regular sectors): header, table sector 0, directory sector 1, data from 2.
std::vector<uint8_t> CompoundFile(const std::u16string& stream, std::vector<uint8_t> data) {
  // Rounds up to whole sectors filled with zeros: 5000 bytes become 5120, and anything shorter
  // than 4096 becomes 4096. The directory entry records this padded size, so zeros after the last
  // record belong to the stream.
  data.resize(std::max<size_t>((data.size() + 511) / 512 * 512, 4096), 0);
  const uint32_t dataSectors = static_cast<uint32_t>(data.size() / 512);
  std::vector<uint8_t> f(512 * 3, 0);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(f.data() + at, &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
  std::memcpy(f.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  put16(30, 9);
  put32(44, 1);
  put32(48, 1);
  put32(60, 0xFFFFFFFE);
  put32(68, 0xFFFFFFFE);
  for (int i = 0; i < 109; ++i) put32(76 + 4 * i, 0xFFFFFFFF);
  // The sector table itself sits in sector 0, named by the first of the 109 header slots; the rest
  // stay marked free.
  put32(76, 0);
  for (int i = 0; i < 128; ++i) put32(512 + 4 * i, 0xFFFFFFFF);
  put32(512, 0xFFFFFFFD);
  put32(516, 0xFFFFFFFE);
  // Links each data sector to the next: with 8 sectors, entry 2 holds 3, entry 8 holds 9 and entry
  // 9 ends the chain. The table has 128 entries and two are taken, so data must stay within 126
  // sectors or these writes reach the directory.
  for (uint32_t k = 0; k < dataSectors; ++k) put32(512 + 4 * (2 + k), k + 1 < dataSectors ? 3 + k : 0xFFFFFFFE);
  auto entry = [&](size_t at, const std::u16string& n, uint8_t type, uint32_t start, uint32_t size) {
    for (size_t i = 0; i < n.size(); ++i) put16(at + 2 * i, n[i]);
    // The name length is in bytes and counts the closing zero: "Workbook" gives 2 * 8 + 2 = 18.
    put16(at + 64, static_cast<uint16_t>(2 * n.size() + 2));
    f[at + 66] = type;
    put32(at + 116, start);
    put32(at + 120, size);
  };
  entry(1024, u"Root Entry", 5, 0xFFFFFFFE, 0);
  entry(1024 + 128, stream, 2, 2, static_cast<uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

TEST(Documents, ExcelSheetNamesAndSharedStrings) {
  std::vector<uint8_t> book;
  auto record = [&](uint16_t type, const std::vector<uint8_t>& body) {
    book.push_back(static_cast<uint8_t>(type));
    book.push_back(static_cast<uint8_t>(type >> 8));
    book.push_back(static_cast<uint8_t>(body.size()));
    book.push_back(static_cast<uint8_t>(body.size() >> 8));
    book.insert(book.end(), body.begin(), body.end());
  };
  record(2057, {0, 6, 5, 0});                                        // BOF: workbook globals
  record(133, {0, 0, 0, 0, 0, 0, 6, 0, 'B', 'u', 'd', 'g', 'e', 't'});  // sheet "Budget"
  // Holds "Rent" with flag 0, one byte a character, then five characters with flag 1, two bytes
  // each, low byte first: 0x22 0x6C is U+6C22.
  record(252, {2, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 'R', 'e', 'n', 't', 5, 0, 1, 'F', 0, 'o', 0, 'o', 0, 'd', 0, 0x22, 0x6C});
  record(10, {});
  record(2057, {0, 6, 16, 0});  // a worksheet
  // The last four bytes index the shared strings. This cell takes string 1 and the next takes
  // string 0, so the expected text follows the cells, not the table.
  record(253, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0});
  record(253, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  record(253, {2, 0, 0, 0, 0, 0, 9, 0, 0, 0});  // an index past the table adds nothing
  record(10, {});
  const auto f = CompoundFile(u"Workbook", book);
  EXPECT_EQ(ExtractText(87, ByteView(f.data(), f.size()), 100), "Budget | Food氢 | Rent");
  EXPECT_EQ(ExtractText(87, ByteView(f.data(), f.size()), 8), "Budget |");
  FileMetaBlock m;
  ASSERT_TRUE(DocumentMetaBlock(87, ByteView(f.data(), f.size()), m));
  EXPECT_EQ(m.field3, "Budget _ Food氢 _ Rent");  // CJK ideographs stay in names
}

TEST(Documents, PowerPointSlideTextNamesTheFile) {
  std::vector<uint8_t> stream;
  auto header = [&](uint16_t verInstance, uint16_t type, uint32_t len) {
    for (int i = 0; i < 2; ++i) stream.push_back(static_cast<uint8_t>(verInstance >> (8 * i)));
    for (int i = 0; i < 2; ++i) stream.push_back(static_cast<uint8_t>(type >> (8 * i)));
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(len >> (8 * i)));
  };
  auto bytesAtom = [&](const std::string& t) {
    header(0, 0x0FA8, static_cast<uint32_t>(t.size()));
    stream.insert(stream.end(), t.begin(), t.end());
  };
  auto charsAtom = [&](const std::u16string& t) {
    header(0, 0x0FA0, static_cast<uint32_t>(t.size() * 2));
    for (char16_t c : t) {
      stream.push_back(static_cast<uint8_t>(c));
      stream.push_back(static_cast<uint8_t>(c >> 8));
    }
  };
  // A master's template text comes first in the stream and is skipped whole.
  header(0x0F, 0x03F8, 8 + 13);
  // An 8-byte header and 13 characters fill exactly the length the container declares; a larger
  // length there would swallow the slide too.
  bytesAtom("Click to edit");
  header(0x0F, 0x03EE, 0);  // a slide container: its text follows its header
  bytesAtom("Quarterly\rreview");
  charsAtom(u"季度 results");
  // The length has to exceed the padded 4096-byte stream, not just the two bytes that follow, or
  // the record would fit.
  header(0, 0x0FA8, 5000);  // a record running past the stream ends the walk
  stream.insert(stream.end(), {'x', 'y'});
  const auto f = CompoundFile(u"PowerPoint Document", stream);
  const ByteView v(f.data(), f.size());
  EXPECT_EQ(ExtractText(90, v, 100), "Quarterly review 季度 results");
  EXPECT_EQ(ExtractText(90, v, 9), "Quarterly");
  FileMetaBlock m;
  ASSERT_TRUE(DocumentMetaBlock(90, v, m));
  EXPECT_EQ(m.field3, "Quarterly review 季度 results");
}

}  // namespace
}  // namespace kestrun
