// The catalogue of file types: one-byte type ids, their categories, names
// (the extension of a carved file), extension lists and descriptions in the
// interface language, and the user's selection flags.
//
// Ids: 6-12 categories, 36-176 file types (126 registered), 221-231 kinds of
// on-disk structure, 234 "no type". Built once; afterwards only the selection
// flags change (SetSelection, on the interface thread while no scan runs).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrun {

constexpr uint32_t kNoType = 234;
constexpr uint32_t kFirstTypeId = 36;
constexpr uint32_t kLastTypeId = 176;
constexpr uint32_t kTextTypeId = 161;
constexpr uint32_t kHexTypeId = 151;

enum FileCategory : uint32_t {
  kCategoryDocument = 6,
  kCategoryPhoto = 7,
  kCategoryImage = 8,
  kCategoryAudio = 9,
  kCategoryVideo = 10,
  kCategoryZip = 11,
  kCategoryOther = 12,
};

struct FileCategoryEntry {
  uint32_t id = 0;
  std::string name = "XXX";
  bool selected = true;
  std::vector<uint32_t> members;
};

struct FileTypeEntry {
  uint32_t categoryId = 0;
  uint32_t typeId = 0;
  std::string description;
  std::string name = "XXX";
  std::string extensions;
  bool selected = true;
};

class FileTypeCatalogue {
 public:
  // Builds everything once; a second call returns at once. lang gives the
  // interface-language texts (type names of 172-174); chinese chooses the
  // language of the descriptions.
  void BuildCatalogue(const std::function<std::string(const std::string&)>& lang, bool chinese);
  bool Built() const { return built_; }

  void CopyCategories(std::vector<FileCategoryEntry>& out, bool all) const;
  void CopyTypes(std::vector<FileTypeEntry>& out, bool all) const;
  void SetSelection(const std::vector<FileCategoryEntry>& categories, const std::vector<FileTypeEntry>& types);
  bool IsVideoType(uint32_t typeId) const;
  std::string TypeName(uint32_t typeId) const;
  const FileTypeEntry& Type(uint32_t typeId) const;
  const FileCategoryEntry& Category(uint32_t categoryId) const;
  const std::vector<uint32_t>& VideoList() const { return videos_; }

 private:
  bool built_ = false;
  std::vector<FileCategoryEntry> categories_;
  std::vector<FileTypeEntry> types_;
  std::vector<uint32_t> videos_;
  std::vector<std::string> names_;
};

// By the last extension of a file name, compared with the type names only
// (never the extension lists), ignoring ASCII case; kNoType when none.
uint32_t TypeIdFromFileName(std::string_view fileName);
// Bytes read to check a file's content before keeping it, for the types that ask for it.
bool ContentCheckSize(uint32_t typeId, uint32_t& size);
bool IsRunVerifiedType(uint32_t typeId);

}  // namespace kestrun
