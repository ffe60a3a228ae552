#include <gtest/gtest.h>

#include "parsefilesystem/recycle/RecycleBin.h"

namespace kestrun {
namespace {

std::vector<uint8_t> Info(const std::u16string& path, size_t header = 28) {
  std::vector<uint8_t> d(header, 0x11);
  for (char16_t c : path) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  d.push_back(0);
  d.push_back(0);
  return d;
}

TEST(RecycleBin, FormerPathFromTheInfoFile) {
  struct {
    std::u16string path;
    bool ok;
    std::u16string folder, name;
  } cases[] = {
      {u"C:\\Users\\Owner\\Desktop\\a.txt", true, u"C:\\Users\\Owner\\Desktop", u"a.txt"},
      {u"D:\\photo.jpg", true, u"D:", u"photo.jpg"},  // from a drive's root
      {u"E:\\Old\\Straße 写真", true, u"E:\\Old", u"Straße 写真"},
      {u"no drive here\\file", false, u"", u""},
      {u"C:\\x\\" + std::u16string(261, u'n'), false, u"", u""},
  };
  for (const auto& c : cases) {
    const auto d = Info(c.path);
    std::u16string folder, name;
    EXPECT_EQ(ReadFormerPath(d.data(), d.size(), folder, name), c.ok);
    if (c.ok) {
      EXPECT_EQ(folder, c.folder);
      EXPECT_EQ(name, c.name);
    }
  }
}

}  // namespace
}  // namespace kestrun
