#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "content/Documents.h"
#include "support/Fixtures.h"

namespace kestrun {
namespace {

TEST(Documents, NameTextIsSafeForFileNames) {
  EXPECT_EQ(NameText("a/b:c"), "a_b_c");
  EXPECT_EQ(NameText("two   spaces\tand\x01"), "two spaces_and_");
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
  ASSERT_GT(size, 1024u);
  ByteView doc(img.data() + lba * 512, size);
  DocumentProperties p;
  ASSERT_TRUE(ExtractProperties(37, doc, p));
  EXPECT_EQ(p.author, "Alice");
  EXPECT_EQ(p.lastAuthor, "Bob Stone");
  EXPECT_EQ(p.modified.substr(0, 10), "2019-05-03");
  EXPECT_EQ(ExtractText(37, doc, 30), "Quarterly report: sales/costsL");
  FileMetaBlock m;
  ASSERT_TRUE(DocumentMetaBlock(37, doc, m));
  EXPECT_EQ(m.field1, "Bob Stone");  // the last author takes the author's place
  EXPECT_EQ(m.field4, "2019-05-03");
  // Cut short: no part can be read, nothing is made up.
  EXPECT_FALSE(DocumentMetaBlock(37, ByteView(doc.data(), 600), m));
}

}  // namespace
}  // namespace kestrun
