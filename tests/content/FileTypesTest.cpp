/*
 * Checks the file type catalogue and the free functions that look up types by name or id.
 * CatalogueTest builds a new catalogue for each of its tests, with a callback that changes one
 * name and passes the others through. The tests read it by id or through copied lists, and
 * selection changes go back in through SetSelection. Many expectations are exact counts and ids,
 * so adding or moving a registration means updating them.
 */
#include <gtest/gtest.h>

#include "content/FileTypes.h"

namespace kestrun {
namespace {

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cat.BuildCatalogue([](const std::string& k) { return k == "WordDoc" ? std::string("Word documents") : k; }, false);
  }
  FileTypeCatalogue cat;
};

TEST(FileTypes, TypeFromFileName) {
  // The lookup takes what follows the last dot, ignoring case, so "a.b.Mp4" gives 72. It is
  // narrower than the extension lists in the catalogue: "m2ts" finds no type here, though type 88
  // lists it.
  struct {
    const char* name;
    uint32_t id;
  } cases[] = {{"report.DOCX", 37}, {"archive.tar.gz", kNoType}, {".profile", kNoType}, {"README", kNoType},
               {"", kNoType},       {"photo.jpeg", kNoType},     {"clip.m2ts", kNoType}, {"IMG_0001.JPG", 46},
               {"a.b.Mp4", 72},     {"x.", kNoType},             {"notes.txt", 161},     {"page.html", 79}};
  for (const auto& c : cases) EXPECT_EQ(TypeIdFromFileName(c.name), c.id) << c.name;
}

TEST_F(CatalogueTest, RegistrationShapesTheCategoriesAndNames) {
  EXPECT_EQ(cat.TypeName(147), "XXX");
  EXPECT_EQ(cat.TypeName(229), "***");
  EXPECT_EQ(cat.TypeName(221), "MBR");
  EXPECT_EQ(cat.TypeName(231), "Exfat dir entry");
  EXPECT_EQ(cat.TypeName(46), "jpg");
  EXPECT_EQ(cat.TypeName(172), "Word documents");
  EXPECT_TRUE(cat.IsVideoType(88));
  EXPECT_FALSE(cat.IsVideoType(54));
  EXPECT_EQ(cat.VideoList().size(), 18u);

  std::vector<FileTypeEntry> types;
  cat.CopyTypes(types, false);
  EXPECT_EQ(types.size(), 141u);
  cat.CopyTypes(types, true);
  // The vector still held 141 entries, so a total of 177 shows that CopyTypes replaces the
  // contents instead of appending.
  EXPECT_EQ(types.size(), 177u);
  int registered = 0;
  for (const auto& t : types) registered += t.typeId != 0;
  // The other 49 of the 177 entries have id 0, which is why the description check below skips
  // them.
  EXPECT_EQ(registered, 128);

  std::vector<FileCategoryEntry> cats;
  cat.CopyCategories(cats, false);
  ASSERT_EQ(cats.size(), 7u);
  EXPECT_EQ(cats[1].id, 7u);  // Photo exists, empty
  EXPECT_TRUE(cats[1].members.empty());
  // html was registered under Document and then Other: Other owns it, both list it.
  EXPECT_EQ(cat.Type(79).categoryId, 12u);
  const auto& doc = cat.Category(6).members;
  EXPECT_NE(std::find(doc.begin(), doc.end(), 79u), doc.end());
  EXPECT_EQ(doc.front(), 37u);  // registration order
  EXPECT_EQ(cat.Type(88).extensions, "mts;m2ts;m2t;ts;tp;mt2s");
  EXPECT_EQ(cat.Type(173).extensions, "doc;wps");
  EXPECT_EQ(cat.Type(46).extensions, "jpg");
  for (const auto& t : types) {
    if (t.typeId) {
      EXPECT_FALSE(t.description.empty()) << t.typeId;
    }
  }
}

TEST_F(CatalogueTest, SelectionAndChineseDescriptions) {
  std::vector<FileCategoryEntry> cats;
  std::vector<FileTypeEntry> types;
  cat.CopyCategories(cats, true);
  cat.CopyTypes(types, true);
  // In copies made with true, position equals id, so 46 and 10 can index directly. With false it
  // does not: position 1 held category 7 above.
  types[46].selected = false;
  cats[10].selected = false;
  cat.SetSelection(cats, types);
  EXPECT_FALSE(cat.Type(46).selected);
  EXPECT_FALSE(cat.Category(10).selected);
  EXPECT_TRUE(cat.Type(37).selected);

  FileTypeCatalogue cn;
  cn.BuildCatalogue(nullptr, true);
  EXPECT_EQ(cn.Type(46).description, "Jpeg图像");
  EXPECT_EQ(cn.Type(88).description, "MTS 视频");
}

TEST(FileTypes, ContentChecksAndRunVerification) {
  uint32_t size = 1;
  EXPECT_TRUE(ContentCheckSize(36, size));
  EXPECT_EQ(size, 524288u);
  EXPECT_TRUE(ContentCheckSize(46, size));
  EXPECT_EQ(size, 4096u);
  EXPECT_FALSE(ContentCheckSize(72, size));
  // A refused type overwrites the earlier 4096 with 0.
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(IsRunVerifiedType(161));
  EXPECT_FALSE(IsRunVerifiedType(37));
}

}  // namespace
}  // namespace kestrun
