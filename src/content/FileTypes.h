// The catalogue of file types: one-byte type ids, their categories, names
// (the extension of a carved file), extension lists and descriptions in the
// interface language, and the user's selection flags.
//
// Ids: 6-12 categories, 36-176 file types (128 registered), 221-231 kinds of
// on-disk structure, 234 "no type". Built once; afterwards only the selection
// flags change (SetSelection, on the interface thread while no scan runs).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrun {

// Type ids by name: the registered types after their type names, then the
// ids that recognition and carving use without a catalogue row.
enum FileTypeId : uint32_t {
  kTypeDoc = 36,  // any OLE compound file until its directory tells the application
  kTypeDocx = 37,
  kTypeXlsx = 38,
  kTypeChm = 39,
  kTypePdf = 40,
  kTypeHlp = 41,
  kTypePub = 42,
  kTypeMht = 43,
  kTypePng = 44,
  kTypeGif = 45,
  kTypeJpg = 46,
  kTypePsd = 47,
  kTypeBmp = 48,
  kTypeCr2 = 49,
  kTypeRaw = 50,
  kTypeTif = 51,
  kTypeDng = 52,
  kTypeWav = 53,
  kTypeMp3 = 54,
  kTypeOgg = 55,
  kTypeApe = 56,
  kTypeMid = 57,
  kTypeRa = 58,
  kTypeWma = 59,
  kType7z = 60,
  kTypeZip = 61,
  kTypeRar = 62,
  kTypeJar = 63,
  kTypeFlv = 64,
  kTypeRam = 65,
  kTypeRmvb = 66,
  kTypeMov = 67,
  kType3gp = 68,
  kTypeM4a = 69,
  kTypeAmr = 70,
  kTypeM4v = 71,
  kTypeMp4 = 72,
  kTypeAvi = 73,
  kTypeExe = 74,
  kTypeDwg = 75,
  kTypeWmf = 76,
  kTypeMdb = 77,
  kTypeAccdb = 78,
  kTypeHtml = 79,
  kTypeDsw = 80,
  kTypeSln = 81,
  kTypeMpg = 82,
  kTypeAi = 83,
  kTypeCab = 84,
  kTypeAni = 85,
  kTypeMkv = 86,
  kTypeXls = 87,
  kTypeMts = 88,
  kTypePptx = 89,
  kTypePpt = 90,
  kTypeMpp = 91,
  kTypeNef = 92,
  kTypeP65 = 93,
  kTypeXps = 94,
  kTypeRpt = 95,
  kTypeVsd = 96,
  kTypeOneNote = 97,
  kTypePef = 98,
  kTypeCrw = 99,
  kTypeX3f = 100,
  kTypeSr2 = 101,
  kTypeMef = 102,
  kTypeArw = 103,
  kTypeOrf = 104,
  kTypeAu = 105,
  kTypeAif = 106,
  kTypeMmf = 107,
  kTypeWmv = 108,
  kType3g2 = 109,
  kTypeWrf = 110,
  kTypeSwi = 111,
  kTypeFla = 112,
  kTypeWtv = 113,
  kTypeMxf = 114,
  kTypeAbr = 116,
  kType3dsMax = 117,
  kTypeCdr = 118,
  kTypeDxf = 119,
  kTypeMayaMb = 120,
  kTypePsp = 121,
  kTypeDgn = 122,
  kTypeExb = 123,
  kTypeJnb = 124,
  kTypeDcd = 125,
  kTypeQcd = 126,
  kTypeTcw = 127,
  kTypeQxp = 128,
  kTypeQpt = 129,
  kTypeSdr = 130,
  kTypePzf = 131,
  kTypeEmf = 132,
  kTypeOci = 133,
  kTypeIcc = 134,
  kTypePcb = 135,
  kTypeTpf = 136,
  kTypeGjd = 137,
  kTypeVfb = 138,
  kTypeSldprt = 139,
  kTypeTar = 140,
  kTypeIso = 141,
  kTypeGho = 142,
  kTypeM2t = 143,
  kTypeRaf = 144,
  kTypeMcb = 145,
  kTypeEps = 146,
  kTypeClass = 148,
  // Text runs found without a signature, named by their content.
  kTypeCsv = 152,
  kTypeJson = 153,
  kTypeTxt = 161,
  kTypeIco = 162,
  kTypeXml = 163,
  kTypeRtf = 164,
  kTypeH = 165,
  kTypeC = 166,
  kTypeCpp = 167,
  kTypeJava = 168,
  kTypePhp = 169,
  kTypeJs = 170,
  kTypeCss = 171,
  // The folders that gather both generations of an Office application's
  // documents in the by-type view; their names come from the interface language.
  kTypeWordGroup = 172,
  kTypeExcelGroup = 173,
  kTypePowerPointGroup = 174,
  kTypeCameraPhoto = 175,

  // A RIFF container whose form the validator has not told yet (it stays
  // so when the form is none of WAVE, AVI, ACON, CDR).
  kTypeRiff = 147,
  // QuickTime-family ids that have a validator but no catalogue row and no
  // recognition rule.
  kTypeQuickTimeUnlisted = 150,
  kTypeQuickTimeUnlistedHigh = 202,

  // On-disk structures that recognition reports for the file-system rebuilds.
  kStructMbr = 221,
  kStructEbr = 222,
  kStructNtfsBoot = 223,
  kStructNtfsFileRecord = 224,
  kStructNtfsIndexRecord = 225,
  kStructFat16Boot = 226,
  kStructFat32Boot = 227,
  kStructFat32Table = 228,
  kStructExfatBoot = 230,
  kStructExfatDirEntry = 231,
};

constexpr uint32_t kNoType = 234;
constexpr uint32_t kFirstTypeId = kTypeDoc;
constexpr uint32_t kLastTypeId = 176;
constexpr uint32_t kTextTypeId = kTypeTxt;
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
