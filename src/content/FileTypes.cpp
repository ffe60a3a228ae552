/*
 * Keeps one table of file types and builds from it the lists that callers choose from and the
 * names shown for ids. BuildCatalogue must run first: it expands the rows into category, type,
 * video and name tables that are indexed directly by id, and the Copy, Is and lookup methods then
 * read those tables. A caller copies the full lists, flips the selected flags and hands them back
 * through SetSelection. The free functions below stand apart from the catalogue object: they work
 * from the static table or from fixed id lists, so they give the same answers before the catalogue
 * is built and whatever is selected.
 */
#include "content/FileTypes.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/Utf.h"

namespace kestrun {
namespace {

// One registered type. Rows are listed in registration order; html (79)
// comes twice, first under Document, then under Other, which wins.
struct TypeRow {
  // Indexes the category table without a check, so a row must stay within 6 to 12.
  uint32_t category;
  // Indexes the type table without a check, so a new id must stay below the 177 entries that
  // BuildCatalogue allocates.
  uint32_t id;
  const char* name;        // nullptr: from the interface language (172-174)
  // Several extensions are separated by ";" and carry no dot.
  const char* extensions;  // nullptr: the name
  // The interface language picks one of the two descriptions; names and extension lists given in
  // the row are the same in both.
  const char* english;
  const char* chinese;
};

constexpr const char* kWordExt = "doc;wps";

// Row order has effects: it is the order of members inside each category, a later row with the
// same id replaces the earlier type entry, and NameOf takes the first named one. Both html rows
// add their id to a member list, so html appears under categories 6 and 12 while its type entry
// says 12.
const TypeRow kRows[] = {
    {6, kTypeDocx, "docx", nullptr, "MS Office 2007 Word document", "MS Office 2007 WORD 文档"},
    {6, kTypeXlsx, "xlsx", nullptr, "MS Office 2007 Excel workbook", "MS Office 2007 EXCEL 文档"},
    {6, kTypeDoc, "doc", kWordExt, "MS Office Word or WPS Office document", "MS Office Word 或 WPS Office WPS 文档"},
    {6, kTypePub, "pub", nullptr, "MS Publisher document", "MS Publisher 出版物"},
    {6, kTypePdf, "pdf", "pdf;ai", "Adobe Acrobat PDF or Adobe Illustrator document", "Adobe Acrobat PDF 或 Adobe Illustrator 文档"},
    {6, kTypeXls, "xls", "xls;et", "MS Office Excel or WPS spreadsheet", "MS Office Excel 或 WPS 表格"},
    {6, kTypeRtf, "rtf", nullptr, "Rich Text Format document", "RTF 富文本文档"},
    {6, kTypeChm, "chm", nullptr, "Compiled HTML help", "CHM 帮助文档"},
    {6, kTypeMht, "mht", nullptr, "MHTML web archive", "MHT 网页存档"},
    {6, kTypeHlp, "hlp", nullptr, "Windows help file", "HLP 帮助文件"},
    {6, kTypeTxt, "txt", nullptr, "Text file", "文本文件"},
    {6, kTypeH, "h", nullptr, "C/C++ header", "C/C++ 头文件"},
    {6, kTypeC, "c", nullptr, "C source file", "C 源文件"},
    {6, kTypeCpp, "cpp", nullptr, "C++ source file", "C++ 源文件"},
    {6, kTypeWordGroup, nullptr, kWordExt, "MS Office Word or WPS Office document", "MS Office Word 或 WPS Office WPS 文档"},
    {6, kTypeExcelGroup, nullptr, kWordExt, "MS Office Word or WPS Office document", "MS Office Word 或 WPS Office WPS 文档"},
    {6, kTypePowerPointGroup, nullptr, kWordExt, "MS Office Word or WPS Office document", "MS Office Word 或 WPS Office WPS 文档"},
    {6, kTypeJava, "java", nullptr, "Java source file", "Java 源文件"},
    {6, kTypePhp, "php", nullptr, "PHP script", "PHP 脚本"},
    {6, kTypeHtml, "html", nullptr, "Web page", "网页文件"},
    {9, kTypeMp3, "mp3", nullptr, "MP3 audio", "MP3 音频"},
    {9, kTypeWav, "wav", nullptr, "WAV audio", "WAV 音频"},
    {9, kTypeApe, "ape", nullptr, "Monkey's Audio lossless audio", "APE 无损音频"},
    {9, kTypeWma, "wma", nullptr, "Windows Media audio", "WMA 音频"},
    {9, kTypeMid, "mid", nullptr, "MIDI music", "MIDI 音乐"},
    {9, kTypeOgg, "ogg", nullptr, "Ogg audio", "OGG 音频"},
    {9, kTypeRa, "ra", nullptr, "RealAudio", "RealAudio 音频"},
    {9, kTypeM4a, "m4a", "m4a;m4r", "MPEG-4 audio", "M4A 音频"},
    {9, kTypeRam, "ram", nullptr, "RealAudio metadata", "RAM 音频"},
    {9, kTypeAmr, "amr", nullptr, "AMR voice recording", "AMR 录音"},
    {10, kTypeAvi, "avi", nullptr, "AVI video", "AVI 视频"},
    {10, kTypeMpg, "mpg", "mpg;mpeg;vob;m2v;h264", "MPEG video", "MPEG 视频"},
    {10, kTypeMp4, "mp4", nullptr, "MP4 video", "MP4 视频"},
    {10, kTypeM4v, "m4v", nullptr, "M4V video", "M4V 视频"},
    {10, kTypeMov, "mov", nullptr, "QuickTime video", "MOV 视频"},
    {10, kTypeRmvb, "rmvb", "rmvb;rm", "RealMedia video", "RMVB 视频"},
    {10, kType3gp, "3gp", nullptr, "3GP mobile video", "3GP 视频"},
    {10, kTypeMkv, "mkv", "mkv;webm;mka", "Matroska video", "MKV 视频"},
    {10, kTypeFlv, "flv", "flv;f4v", "Flash video", "FLV 视频"},
    {10, kTypeMts, "mts", "mts;m2ts;m2t;ts;tp;mt2s", "MTS video", "MTS 视频"},
    {10, kTypeM2t, "m2t", "m2t;m2ts;m2t;ts;tp;mt2s", "M2T video", "M2T 视频"},
    {10, kType3g2, "3g2", nullptr, "3G2 mobile video", "3G2 视频"},
    {10, kTypeWmv, "wmv", "wmv;asf", "Windows Media video", "WMV 视频"},
    {10, kTypeMxf, "mxf", nullptr, "MXF professional video", "MXF 视频"},
    {10, kTypeWtv, "wtv", nullptr, "Windows recorded TV", "WTV 视频"},
    {10, kTypeFla, "fla", nullptr, "Flash project", "FLA 动画工程"},
    {10, kTypeSwi, "swi", nullptr, "SWiSH animation", "SWI 动画"},
    {10, kTypeWrf, "wrf", nullptr, "WebEx recording", "WRF 录像"},
    {8, kTypeBmp, "bmp", nullptr, "Bitmap picture", "BMP 位图"},
    {8, kTypeGif, "gif", nullptr, "GIF picture", "GIF 图像"},
    {8, kTypePng, "png", nullptr, "PNG picture", "PNG 图像"},
    {8, kTypeIco, "ico", nullptr, "Icon", "ICO 图标"},
    {8, kTypePsd, "psd", nullptr, "Adobe Photoshop image", "Photoshop 图像"},
    {8, kTypeDwg, "dwg", nullptr, "AutoCAD drawing", "AutoCAD 图纸"},
    {8, kTypeAni, "ani", nullptr, "Animated cursor", "ANI 动画光标"},
    {8, kTypeWmf, "wmf", nullptr, "Windows metafile", "WMF 图元文件"},
    {8, kTypeAi, "ai", nullptr, "Adobe Illustrator artwork", "Illustrator 图稿"},
    {8, kTypeJpg, "jpg", nullptr, "JPEG picture", "Jpeg图像"},
    {8, kTypeTif, "tif", nullptr, "TIFF picture", "TIFF 图像"},
    {8, kTypeCr2, "cr2", nullptr, "Canon raw photo", "佳能 RAW 照片"},
    {8, kTypeDng, "dng", nullptr, "Digital negative raw photo", "DNG RAW 照片"},
    {8, kTypeRaw, "raw", nullptr, "Camera raw photo", "RAW 照片"},
    {8, kTypeRaf, "raf", nullptr, "Fujifilm raw photo", "富士 RAW 照片"},
    {8, kTypeArw, "arw", nullptr, "Sony raw photo", "索尼 RAW 照片"},
    {8, kTypeOrf, "orf", nullptr, "Olympus raw photo", "奥林巴斯 RAW 照片"},
    {8, kTypeSr2, "sr2", nullptr, "Sony SR2 raw photo", "索尼 SR2 RAW 照片"},
    {8, kTypeNef, "nef", nullptr, "Nikon raw photo", "尼康 RAW 照片"},
    {8, kTypePef, "pef", nullptr, "Pentax raw photo", "宾得 RAW 照片"},
    {8, kTypeMef, "mef", nullptr, "Mamiya raw photo", "玛米亚 RAW 照片"},
    {8, kTypeCrw, "crw", nullptr, "Canon CRW raw photo", "佳能 CRW RAW 照片"},
    {8, kTypeX3f, "x3f", nullptr, "Sigma raw photo", "适马 RAW 照片"},
    {8, kTypeCameraPhoto, "相机照片", nullptr, "Photo", "照片"},
    {11, kTypeZip, "zip", nullptr, "ZIP archive", "ZIP 压缩文档"},
    {11, kTypeRar, "rar", nullptr, "RAR archive", "RAR 压缩文档"},
    {11, kType7z, "7z", nullptr, "7-Zip archive", "7Z 压缩文档"},
    {11, kTypeCab, "cab", nullptr, "Cabinet archive", "CAB 压缩文档"},
    {12, kTypeMdb, "mdb", nullptr, "MS Access database", "Access 数据库"},
    {12, kTypeJar, "jar", nullptr, "Java archive", "Java 程序包"},
    {12, kTypeClass, "class", nullptr, "Java class file", "Java 类文件"},
    {12, kTypeAccdb, "accdb", nullptr, "MS Access 2007 database", "Access 2007 数据库"},
    {12, kTypeExe, "exe", nullptr, "Windows program", "Windows 可执行程序"},
    {12, kTypeHtml, "html", nullptr, "Web page", "网页文件"},
    {12, kTypeXml, "xml", nullptr, "XML document", "XML 文档"},
    {12, kTypeDsw, "dsw", nullptr, "Visual C++ workspace", "Visual C++ 工作区"},
    {12, kTypeSln, "sln", nullptr, "Visual Studio solution", "Visual Studio 解决方案"},
    {12, kTypeMcb, "mcb", nullptr, "Mobile contact backup", "MCB 备份文件"},
    {12, kTypeJs, "js", nullptr, "JavaScript file", "JavaScript 脚本"},
    {12, kTypeCss, "css", nullptr, "Style sheet", "CSS 样式表"},
    {11, kTypeTar, "tar", nullptr, "Tar archive", "TAR 归档"},
    {11, kTypeIso, "iso", nullptr, "Disc image", "ISO 光盘镜像"},
    {11, kTypeGho, "gho", nullptr, "Ghost disk image", "GHO 备份镜像"},
    {8, kTypeAbr, "abr", nullptr, "Photoshop brushes", "Photoshop 画笔"},
    {8, kType3dsMax, "max", nullptr, "3ds Max scene", "3ds Max 场景"},
    {8, kTypeCdr, "cdr", nullptr, "CorelDRAW drawing", "CorelDRAW 图形"},
    {8, kTypeEps, "eps", nullptr, "Encapsulated PostScript", "EPS 图形"},
    {8, kTypeDxf, "dxf", nullptr, "AutoCAD exchange drawing", "DXF 图纸"},
    {8, kTypeMayaMb, "mb", nullptr, "Maya scene", "Maya 场景"},
    {8, kTypePsp, "psp", nullptr, "Paint Shop Pro image", "PSP 图像"},
    {8, kTypeDgn, "dgn", nullptr, "MicroStation drawing", "DGN 图纸"},
    {8, kTypeExb, "exb", nullptr, "EXB drawing", "EXB 图形"},
    {8, kTypeJnb, "jnb", nullptr, "JNB notebook", "JNB 文件"},
    {8, kTypeDcd, "dcd", nullptr, "DCD drawing", "DCD 图形"},
    {8, kTypeQcd, "qcd", nullptr, "QCD design", "QCD 设计文件"},
    {8, kTypeTcw, "tcw", nullptr, "TurboCAD drawing", "TurboCAD 图纸"},
    {8, kTypeQxp, "qxp", nullptr, "QuarkXPress document", "QuarkXPress 文档"},
    {8, kTypeQpt, "qpt", nullptr, "QuarkXPress template", "QuarkXPress 模板"},
    {8, kTypeSdr, "sdr", "sdr;sdt", "SmartDraw drawing", "SmartDraw 图形"},
    {8, kTypePzf, "pzf", nullptr, "PZF design", "PZF 设计文件"},
    {8, kTypeEmf, "emf", nullptr, "Enhanced metafile", "EMF 图元文件"},
    {8, kTypeOci, "oci", nullptr, "OCI image", "OCI 图像"},
    {8, kTypeIcc, "icc", nullptr, "Colour profile", "ICC 色彩配置"},
    {8, kTypePcb, "pcb", nullptr, "Circuit board layout", "PCB 电路板图"},
    {8, kTypeTpf, "tpf", nullptr, "TPF design", "TPF 设计文件"},
    {8, kTypeGjd, "gjd", nullptr, "GJD design", "GJD 设计文件"},
    {8, kTypeVfb, "vfb", nullptr, "FontLab font source", "FontLab 字体源文件"},
    {8, kTypeSldprt, "sldprt", nullptr, "SolidWorks part", "SolidWorks 零件"},
    {9, kTypeAu, "au", nullptr, "Sun audio", "AU 音频"},
    {9, kTypeAif, "aif", "aif;afc;aiff", "AIFF audio", "AIFF 音频"},
    {9, kTypeMmf, "mmf", nullptr, "Mobile music file", "MMF 铃声"},
    {6, kTypePptx, "pptx", nullptr, "MS Office 2007 PowerPoint presentation", "MS Office 2007 POWERPOINT 文档"},
    {6, kTypePpt, "ppt", "ppt;pps;dps", "MS Office PowerPoint or WPS presentation", "MS Office PowerPoint 或 WPS 演示文档"},
    {6, kTypeOneNote, "one", nullptr, "OneNote notebook", "OneNote 笔记"},
    {6, kTypeVsd, "vsd", nullptr, "Visio drawing", "Visio 绘图"},
    {6, kTypeMpp, "mpp", nullptr, "MS Project plan", "Project 项目文档"},
    {6, kTypeP65, "p65", nullptr, "PageMaker document", "PageMaker 文档"},
    {6, kTypeXps, "xps", nullptr, "XPS document", "XPS 文档"},
    {6, kTypeRpt, "rpt", nullptr, "Crystal Reports report", "Crystal Reports 报表"},
    {6, kTypeCsv, "csv", nullptr, "Comma-separated values", "CSV 表格文本"},
    {6, kTypeJson, "json", nullptr, "JSON data", "JSON 数据文件"},
};

// Indexed by category id minus 6, so category 10 is entry 4, "Video". The order has to follow the
// ids, and a new category needs the loop bound and the table size in BuildCatalogue raised with
// it.
const char* const kCategoryNames[] = {"Document", "Photo", "Image", "Audio", "Video", "ZipFile", "Other"};

// Names for on-disk structures, which share one number space with the file types so that TypeName
// can answer for both.
struct StructureName {
  uint32_t id;
  const char* name;
};
// The ids index the 233-entry name table directly and have to stay below that size.
const StructureName kStructureNames[] = {
    {kStructMbr, "MBR"},                   {kStructEbr, "EBR"},
    {kStructNtfsBoot, "NTFS DBR"},         {kStructNtfsFileRecord, "FILE RECORD"},
    {kStructNtfsIndexRecord, "DIR ENTRY"}, {kStructFat16Boot, "FAT16 DBR"},
    {kStructFat32Boot, "FAT32 DBR"},       {kStructFat32Table, "FAT32 FAT Table"},
    {kStructExfatBoot, "EXFAT DBR"},       {kStructExfatDirEntry, "Exfat dir entry"}};

// Searches the static rows, not the built catalogue. Rows without a fixed name are skipped, so the
// three group types give nullptr here even though the catalogue later names them from the
// interface language.
const char* NameOf(uint32_t id) {
  for (const auto& r : kRows)
    if (r.id == id && r.name) return r.name;
  return nullptr;
}

// Lookups return references, so an id out of range needs an object that outlives the call; these
// two serve for that and are never modified.
const FileTypeEntry kPlaceholderType{};
const FileCategoryEntry kPlaceholderCategory{};

}  // namespace

// Fills every table once. The first call fixes the language: a later call returns at once, even
// with another language, and so also leaves the current selection alone.
void FileTypeCatalogue::BuildCatalogue(const std::function<std::string(const std::string&)>& lang, bool chinese) {
  if (built_) return;
  // Thirteen entries let a category id serve as its own index; 0 to 5 stay blank and only 6 to 12
  // are filled.
  categories_.assign(13, FileCategoryEntry{});
  for (uint32_t c = 6; c <= 12; ++c) {
    categories_[c].id = c;
    // The folders of found files carry the category's name: in the Chinese
    // interface its Chinese name (the English names stay as they are, the
    // paths of recovered files keep them).
    const std::string translated = chinese && lang ? lang(kCategoryNames[c - 6]) : std::string();
    // A missing or empty translation falls back to the English name, so a category is never left
    // nameless.
    categories_[c].name = translated.empty() ? kCategoryNames[c - 6] : translated;
  }
  // 177 entries make the type id the index, and ids without a row keep a default entry.
  types_.assign(177, FileTypeEntry{});
  videos_.clear();
  for (const auto& r : kRows) {
    FileTypeEntry e;
    e.categoryId = r.category;
    e.typeId = r.id;
    e.description = chinese ? r.chinese : r.english;
    if (r.name) {
      e.name = r.name;
    } else {
      // The group rows are the only ones without a name. Their keys go through lang in either
      // interface language, unlike the category names, and the key itself is the name when no lang
      // function was given.
      const char* key = r.id == kTypeWordGroup ? "WordDoc" : r.id == kTypeExcelGroup ? "ExcelDoc" : "PptDoc";
      e.name = lang ? lang(key) : key;
    }
    // This has to follow the naming above, because a row without a list uses its own name as the
    // extension: docx gets "docx", while doc gets "doc;wps".
    e.extensions = r.extensions ? r.extensions : e.name;
    // Assignment by id, so the last row wins, whereas the member list below gains an entry for
    // each row, repeated ids included.
    types_[r.id] = e;
    categories_[r.category].members.push_back(r.id);
    if (r.category == kCategoryVideo) videos_.push_back(r.id);
  }
  // "***" marks ids that are neither a type nor a known structure. The type range is then
  // overwritten as a whole, so an id inside it without a row takes the name of its default entry
  // instead of "***".
  names_.assign(233, "***");
  for (uint32_t t = kFirstTypeId; t <= kLastTypeId; ++t) names_[t] = types_[t].name;
  // Written after the type names, so a structure name would prevail if the two ranges ever met.
  for (const auto& s : kStructureNames) names_[s.id] = s.name;
  built_ = true;
}

// With all set, position equals id and the list can go back to SetSelection. Otherwise the six
// blank entries are dropped and out[0] is category 6, which leaves seven entries. The offset needs
// a built catalogue.
void FileTypeCatalogue::CopyCategories(std::vector<FileCategoryEntry>& out, bool all) const {
  out.assign(all ? categories_.begin() : categories_.begin() + 6, categories_.end());
}

// Works like CopyCategories: the short form starts at kFirstTypeId, so position plus kFirstTypeId
// gives the id, and it too needs a built catalogue.
void FileTypeCatalogue::CopyTypes(std::vector<FileTypeEntry>& out, bool all) const {
  out.assign(all ? types_.begin() : types_.begin() + kFirstTypeId, types_.end());
}

// Takes over only the selected flags, matched by position; ids and names in the lists are not
// compared, so the order must be that of the full copies. A list of another length is ignored
// without notice: the seven categories of a short copy do not match the thirteen held here. The
// two lists are judged separately, so one may apply while the other is skipped.
void FileTypeCatalogue::SetSelection(const std::vector<FileCategoryEntry>& categories,
                                     const std::vector<FileTypeEntry>& types) {
  if (categories.size() == categories_.size())
    for (size_t i = 0; i < categories.size(); ++i) categories_[i].selected = categories[i].selected;
  if (types.size() == types_.size())
    for (size_t i = 0; i < types.size(); ++i) types_[i].selected = types[i].selected;
}

// Membership comes from the rows in the video category, so a new video row needs no change here.
// Before the catalogue is built the answer rests on an unfilled list.
bool FileTypeCatalogue::IsVideoType(uint32_t t) const { return std::find(videos_.begin(), videos_.end(), t) != videos_.end(); }

// Also answers for structure ids. Beyond the table the result is an empty string, while an unused
// id inside it gives "***".
std::string FileTypeCatalogue::TypeName(uint32_t t) const { return t < names_.size() ? names_[t] : std::string(); }

// The reference points into the catalogue, so later changes of the selection show through it. An
// id in range but without a row yields a default entry, not the shared placeholder.
const FileTypeEntry& FileTypeCatalogue::Type(uint32_t t) const { return t < types_.size() ? types_[t] : kPlaceholderType; }

const FileCategoryEntry& FileTypeCatalogue::Category(uint32_t c) const {
  return c < categories_.size() ? categories_[c] : kPlaceholderCategory;
}

// Matches the text after the last dot against type names only, ignoring ASCII case; the extension
// lists are not consulted. "a.JPG" finds jpg, but "a.jpeg" gives kNoType, and "logo.ai" finds the
// ai type although the pdf row lists that extension too.
uint32_t TypeIdFromFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".html", counts as having no extension. A trailing
  // dot passes here but leaves an empty extension, which matches no type name.
  if (name.empty() || dot == std::string_view::npos || dot == 0) return kNoType;
  const std::string_view ext = name.substr(dot + 1);
  // Type names by lower-case name; the lowest id wins, as a walk from 36 would.
  static const std::unordered_map<std::string, uint32_t> byName = [] {
    // Built once, on the first call that gets this far. emplace keeps the entry already present,
    // which is what makes the lowest id win.
    std::unordered_map<std::string, uint32_t> m;
    for (uint32_t t = kFirstTypeId; t <= kLastTypeId; ++t)
      if (const char* n = NameOf(t)) m.emplace(ToLowerAscii(n), t);
    return m;
  }();
  // No type name is longer than 16 bytes, so this loses no match and spares lower-casing a long
  // tail.
  if (ext.size() > 16) return kNoType;
  auto it = byName.find(ToLowerAscii(ext));
  return it == byName.end() ? kNoType : it->second;
}

// The result is true just when size is not zero. size is written in both cases, so a caller's
// earlier value does not survive a false return.
bool ContentCheckSize(uint32_t t, uint32_t& size) {
  static const uint32_t kLarge[] = {kTypeDoc, kTypeXls, kTypePpt};
  static const uint32_t kSmall[] = {kTypeDocx, kTypeXlsx, kTypeChm, kTypeHlp, kTypeJpg,  kTypeBmp, kTypeCr2, kTypeRaw,
                                    kTypeDng,  kTypeZip,  kTypeRar, kTypeFlv, kTypeRmvb, kTypeMkv, kTypePptx, kTypeNef,
                                    kTypePef,  kTypeSr2,  kTypeMef, kTypeOrf, kTypeWmv,  kTypeCdr, kTypeEps};
  size = 0;
  // The large list is tried first, so a type put in both lists would get 524288. doc, xls and ppt
  // take that value, while their docx, xlsx and pptx counterparts take 4096.
  if (std::find(std::begin(kLarge), std::end(kLarge), t) != std::end(kLarge)) size = 524288;
  else if (std::find(std::begin(kSmall), std::end(kSmall), t) != std::end(kSmall)) size = 4096;
  return size != 0;
}

// A fixed list, independent of category and selection: a type added to the table is not covered
// until its id is entered here as well.
bool IsRunVerifiedType(uint32_t t) {
  static const uint32_t kIds[] = {kTypePdf, kTypeMht, kTypePng, kTypeGif,  kTypeJpg, kTypeCr2, kTypeHtml, kTypeTxt,
                                  kTypeH,   kTypeC,   kTypeCpp, kTypeJava, kTypePhp, kTypeJs,  kTypeCss};
  return std::find(std::begin(kIds), std::end(kIds), t) != std::end(kIds);
}

}  // namespace kestrun
