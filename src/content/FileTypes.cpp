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
  uint32_t category;
  uint32_t id;
  const char* name;        // nullptr: from the interface language (172-174)
  const char* extensions;  // nullptr: the name
  const char* english;
  const char* chinese;
};

constexpr const char* kWordExt = "doc;wps";

const TypeRow kRows[] = {
    {6, 37, "docx", nullptr, "MS Office 2007 Word document", "MS Office 2007 WORD 文档"},
    {6, 38, "xlsx", nullptr, "MS Office 2007 Excel workbook", "MS Office 2007 EXCEL 文档"},
    {6, 36, "doc", kWordExt, "MS Office Word or WPS Office document", "MS Office Word 或 WPS Office WPS 文档"},
    {6, 42, "pub", nullptr, "MS Publisher document", "MS Publisher 出版物"},
    {6, 40, "pdf", "pdf;ai", "Adobe Acrobat PDF or Adobe Illustrator document", "Adobe Acrobat PDF 或 Adobe Illustrator 文档"},
    {6, 87, "xls", "xls;et", "MS Office Excel or WPS spreadsheet", "MS Office Excel 或 WPS 表格"},
    {6, 164, "rtf", nullptr, "Rich Text Format document", "RTF 富文本文档"},
    {6, 39, "chm", nullptr, "Compiled HTML help", "CHM 帮助文档"},
    {6, 43, "mht", nullptr, "MHTML web archive", "MHT 网页存档"},
    {6, 41, "hlp", nullptr, "Windows help file", "HLP 帮助文件"},
    {6, 161, "txt", nullptr, "Text file", "文本文件"},
    {6, 165, "h", nullptr, "C/C++ header", "C/C++ 头文件"},
    {6, 166, "c", nullptr, "C source file", "C 源文件"},
    {6, 167, "cpp", nullptr, "C++ source file", "C++ 源文件"},
    {6, 172, nullptr, kWordExt, "MS Office Word or WPS Office document", "MS Office Word 或 WPS Office WPS 文档"},
    {6, 173, nullptr, kWordExt, "MS Office Word or WPS Office document", "MS Office Word 或 WPS Office WPS 文档"},
    {6, 174, nullptr, kWordExt, "MS Office Word or WPS Office document", "MS Office Word 或 WPS Office WPS 文档"},
    {6, 168, "java", nullptr, "Java source file", "Java 源文件"},
    {6, 169, "php", nullptr, "PHP script", "PHP 脚本"},
    {6, 79, "html", nullptr, "Web page", "网页文件"},
    {9, 54, "mp3", nullptr, "MP3 audio", "MP3 音频"},
    {9, 53, "wav", nullptr, "WAV audio", "WAV 音频"},
    {9, 56, "ape", nullptr, "Monkey's Audio lossless audio", "APE 无损音频"},
    {9, 59, "wma", nullptr, "Windows Media audio", "WMA 音频"},
    {9, 57, "mid", nullptr, "MIDI music", "MIDI 音乐"},
    {9, 55, "ogg", nullptr, "Ogg audio", "OGG 音频"},
    {9, 58, "ra", nullptr, "RealAudio", "RealAudio 音频"},
    {9, 69, "m4a", "m4a;m4r", "MPEG-4 audio", "M4A 音频"},
    {9, 65, "ram", nullptr, "RealAudio metadata", "RAM 音频"},
    {9, 70, "amr", nullptr, "AMR voice recording", "AMR 录音"},
    {10, 73, "avi", nullptr, "AVI video", "AVI 视频"},
    {10, 82, "mpg", "mpg;mpeg;vob;m2v;h264", "MPEG video", "MPEG 视频"},
    {10, 72, "mp4", nullptr, "MP4 video", "MP4 视频"},
    {10, 71, "m4v", nullptr, "M4V video", "M4V 视频"},
    {10, 67, "mov", nullptr, "QuickTime video", "MOV 视频"},
    {10, 66, "rmvb", "rmvb;rm", "RealMedia video", "RMVB 视频"},
    {10, 68, "3gp", nullptr, "3GP mobile video", "3GP 视频"},
    {10, 86, "mkv", "mkv;webm;mka", "Matroska video", "MKV 视频"},
    {10, 64, "flv", "flv;f4v", "Flash video", "FLV 视频"},
    {10, 88, "mts", "mts;m2ts;m2t;ts;tp;mt2s", "MTS video", "MTS 视频"},
    {10, 143, "m2t", "m2t;m2ts;m2t;ts;tp;mt2s", "M2T video", "M2T 视频"},
    {10, 109, "3g2", nullptr, "3G2 mobile video", "3G2 视频"},
    {10, 108, "wmv", "wmv;asf", "Windows Media video", "WMV 视频"},
    {10, 114, "mxf", nullptr, "MXF professional video", "MXF 视频"},
    {10, 113, "wtv", nullptr, "Windows recorded TV", "WTV 视频"},
    {10, 112, "fla", nullptr, "Flash project", "FLA 动画工程"},
    {10, 111, "swi", nullptr, "SWiSH animation", "SWI 动画"},
    {10, 110, "wrf", nullptr, "WebEx recording", "WRF 录像"},
    {8, 48, "bmp", nullptr, "Bitmap picture", "BMP 位图"},
    {8, 45, "gif", nullptr, "GIF picture", "GIF 图像"},
    {8, 44, "png", nullptr, "PNG picture", "PNG 图像"},
    {8, 162, "ico", nullptr, "Icon", "ICO 图标"},
    {8, 47, "psd", nullptr, "Adobe Photoshop image", "Photoshop 图像"},
    {8, 75, "dwg", nullptr, "AutoCAD drawing", "AutoCAD 图纸"},
    {8, 85, "ani", nullptr, "Animated cursor", "ANI 动画光标"},
    {8, 76, "wmf", nullptr, "Windows metafile", "WMF 图元文件"},
    {8, 83, "ai", nullptr, "Adobe Illustrator artwork", "Illustrator 图稿"},
    {8, 46, "jpg", nullptr, "JPEG picture", "Jpeg图像"},
    {8, 51, "tif", nullptr, "TIFF picture", "TIFF 图像"},
    {8, 49, "cr2", nullptr, "Canon raw photo", "佳能 RAW 照片"},
    {8, 52, "dng", nullptr, "Digital negative raw photo", "DNG RAW 照片"},
    {8, 50, "raw", nullptr, "Camera raw photo", "RAW 照片"},
    {8, 144, "raf", nullptr, "Fujifilm raw photo", "富士 RAW 照片"},
    {8, 103, "arw", nullptr, "Sony raw photo", "索尼 RAW 照片"},
    {8, 104, "orf", nullptr, "Olympus raw photo", "奥林巴斯 RAW 照片"},
    {8, 101, "sr2", nullptr, "Sony SR2 raw photo", "索尼 SR2 RAW 照片"},
    {8, 92, "nef", nullptr, "Nikon raw photo", "尼康 RAW 照片"},
    {8, 98, "pef", nullptr, "Pentax raw photo", "宾得 RAW 照片"},
    {8, 102, "mef", nullptr, "Mamiya raw photo", "玛米亚 RAW 照片"},
    {8, 99, "crw", nullptr, "Canon CRW raw photo", "佳能 CRW RAW 照片"},
    {8, 100, "x3f", nullptr, "Sigma raw photo", "适马 RAW 照片"},
    {8, 175, "相机照片", nullptr, "Photo", "照片"},
    {11, 61, "zip", nullptr, "ZIP archive", "ZIP 压缩文档"},
    {11, 62, "rar", nullptr, "RAR archive", "RAR 压缩文档"},
    {11, 60, "7z", nullptr, "7-Zip archive", "7Z 压缩文档"},
    {11, 84, "cab", nullptr, "Cabinet archive", "CAB 压缩文档"},
    {12, 77, "mdb", nullptr, "MS Access database", "Access 数据库"},
    {12, 63, "jar", nullptr, "Java archive", "Java 程序包"},
    {12, 148, "class", nullptr, "Java class file", "Java 类文件"},
    {12, 78, "accdb", nullptr, "MS Access 2007 database", "Access 2007 数据库"},
    {12, 74, "exe", nullptr, "Windows program", "Windows 可执行程序"},
    {12, 79, "html", nullptr, "Web page", "网页文件"},
    {12, 163, "xml", nullptr, "XML document", "XML 文档"},
    {12, 80, "dsw", nullptr, "Visual C++ workspace", "Visual C++ 工作区"},
    {12, 81, "sln", nullptr, "Visual Studio solution", "Visual Studio 解决方案"},
    {12, 145, "mcb", nullptr, "Mobile contact backup", "MCB 备份文件"},
    {12, 170, "js", nullptr, "JavaScript file", "JavaScript 脚本"},
    {12, 171, "css", nullptr, "Style sheet", "CSS 样式表"},
    {11, 140, "tar", nullptr, "Tar archive", "TAR 归档"},
    {11, 141, "iso", nullptr, "Disc image", "ISO 光盘镜像"},
    {11, 142, "gho", nullptr, "Ghost disk image", "GHO 备份镜像"},
    {8, 116, "abr", nullptr, "Photoshop brushes", "Photoshop 画笔"},
    {8, 117, "max", nullptr, "3ds Max scene", "3ds Max 场景"},
    {8, 118, "cdr", nullptr, "CorelDRAW drawing", "CorelDRAW 图形"},
    {8, 146, "eps", nullptr, "Encapsulated PostScript", "EPS 图形"},
    {8, 119, "dxf", nullptr, "AutoCAD exchange drawing", "DXF 图纸"},
    {8, 120, "mb", nullptr, "Maya scene", "Maya 场景"},
    {8, 121, "psp", nullptr, "Paint Shop Pro image", "PSP 图像"},
    {8, 122, "dgn", nullptr, "MicroStation drawing", "DGN 图纸"},
    {8, 123, "exb", nullptr, "EXB drawing", "EXB 图形"},
    {8, 124, "jnb", nullptr, "JNB notebook", "JNB 文件"},
    {8, 125, "dcd", nullptr, "DCD drawing", "DCD 图形"},
    {8, 126, "qcd", nullptr, "QCD design", "QCD 设计文件"},
    {8, 127, "tcw", nullptr, "TurboCAD drawing", "TurboCAD 图纸"},
    {8, 128, "qxp", nullptr, "QuarkXPress document", "QuarkXPress 文档"},
    {8, 129, "qpt", nullptr, "QuarkXPress template", "QuarkXPress 模板"},
    {8, 130, "sdr", "sdr;sdt", "SmartDraw drawing", "SmartDraw 图形"},
    {8, 131, "pzf", nullptr, "PZF design", "PZF 设计文件"},
    {8, 132, "emf", nullptr, "Enhanced metafile", "EMF 图元文件"},
    {8, 133, "oci", nullptr, "OCI image", "OCI 图像"},
    {8, 134, "icc", nullptr, "Colour profile", "ICC 色彩配置"},
    {8, 135, "pcb", nullptr, "Circuit board layout", "PCB 电路板图"},
    {8, 136, "tpf", nullptr, "TPF design", "TPF 设计文件"},
    {8, 137, "gjd", nullptr, "GJD design", "GJD 设计文件"},
    {8, 138, "vfb", nullptr, "FontLab font source", "FontLab 字体源文件"},
    {8, 139, "sldprt", nullptr, "SolidWorks part", "SolidWorks 零件"},
    {9, 105, "au", nullptr, "Sun audio", "AU 音频"},
    {9, 106, "aif", "aif;afc;aiff", "AIFF audio", "AIFF 音频"},
    {9, 107, "mmf", nullptr, "Mobile music file", "MMF 铃声"},
    {6, 89, "pptx", nullptr, "MS Office 2007 PowerPoint presentation", "MS Office 2007 POWERPOINT 文档"},
    {6, 90, "ppt", "ppt;pps;dps", "MS Office PowerPoint or WPS presentation", "MS Office PowerPoint 或 WPS 演示文档"},
    {6, 97, "one", nullptr, "OneNote notebook", "OneNote 笔记"},
    {6, 96, "vsd", nullptr, "Visio drawing", "Visio 绘图"},
    {6, 91, "mpp", nullptr, "MS Project plan", "Project 项目文档"},
    {6, 93, "p65", nullptr, "PageMaker document", "PageMaker 文档"},
    {6, 94, "xps", nullptr, "XPS document", "XPS 文档"},
    {6, 95, "rpt", nullptr, "Crystal Reports report", "Crystal Reports 报表"},
};

const char* const kCategoryNames[] = {"Document", "Photo", "Image", "Audio", "Video", "ZipFile", "Other"};

struct StructureName {
  uint32_t id;
  const char* name;
};
const StructureName kStructureNames[] = {{221, "MBR"},       {222, "EBR"},       {223, "NTFS DBR"},
                                         {224, "FILE RECORD"}, {225, "DIR ENTRY"}, {226, "FAT16 DBR"},
                                         {227, "FAT32 DBR"},   {228, "FAT32 FAT Table"}, {230, "EXFAT DBR"},
                                         {231, "Exfat dir entry"}};

const char* NameOf(uint32_t id) {
  for (const auto& r : kRows)
    if (r.id == id && r.name) return r.name;
  return nullptr;
}

const FileTypeEntry kPlaceholderType{};
const FileCategoryEntry kPlaceholderCategory{};

}  // namespace

void FileTypeCatalogue::BuildCatalogue(const std::function<std::string(const std::string&)>& lang, bool chinese) {
  if (built_) return;
  categories_.assign(13, FileCategoryEntry{});
  for (uint32_t c = 6; c <= 12; ++c) {
    categories_[c].id = c;
    categories_[c].name = kCategoryNames[c - 6];
  }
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
      const char* key = r.id == 172 ? "WordDoc" : r.id == 173 ? "ExcelDoc" : "PptDoc";
      e.name = lang ? lang(key) : key;
    }
    e.extensions = r.extensions ? r.extensions : e.name;
    types_[r.id] = e;
    categories_[r.category].members.push_back(r.id);
    if (r.category == kCategoryVideo) videos_.push_back(r.id);
  }
  names_.assign(233, "***");
  for (uint32_t t = kFirstTypeId; t <= kLastTypeId; ++t) names_[t] = types_[t].name;
  for (const auto& s : kStructureNames) names_[s.id] = s.name;
  built_ = true;
}

void FileTypeCatalogue::CopyCategories(std::vector<FileCategoryEntry>& out, bool all) const {
  out.assign(all ? categories_.begin() : categories_.begin() + 6, categories_.end());
}

void FileTypeCatalogue::CopyTypes(std::vector<FileTypeEntry>& out, bool all) const {
  out.assign(all ? types_.begin() : types_.begin() + kFirstTypeId, types_.end());
}

void FileTypeCatalogue::SetSelection(const std::vector<FileCategoryEntry>& categories,
                                     const std::vector<FileTypeEntry>& types) {
  if (categories.size() == categories_.size())
    for (size_t i = 0; i < categories.size(); ++i) categories_[i].selected = categories[i].selected;
  if (types.size() == types_.size())
    for (size_t i = 0; i < types.size(); ++i) types_[i].selected = types[i].selected;
}

bool FileTypeCatalogue::IsVideoType(uint32_t t) const { return std::find(videos_.begin(), videos_.end(), t) != videos_.end(); }

std::string FileTypeCatalogue::TypeName(uint32_t t) const { return t < names_.size() ? names_[t] : std::string(); }

const FileTypeEntry& FileTypeCatalogue::Type(uint32_t t) const { return t < types_.size() ? types_[t] : kPlaceholderType; }

const FileCategoryEntry& FileTypeCatalogue::Category(uint32_t c) const {
  return c < categories_.size() ? categories_[c] : kPlaceholderCategory;
}

uint32_t TypeIdFromFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (name.empty() || dot == std::string_view::npos || dot == 0) return kNoType;
  const std::string_view ext = name.substr(dot + 1);
  // Type names by lower-case name; the lowest id wins, as a walk from 36 would.
  static const std::unordered_map<std::string, uint32_t> byName = [] {
    std::unordered_map<std::string, uint32_t> m;
    for (uint32_t t = kFirstTypeId; t <= kLastTypeId; ++t)
      if (const char* n = NameOf(t)) m.emplace(ToLowerAscii(n), t);
    return m;
  }();
  if (ext.size() > 16) return kNoType;
  auto it = byName.find(ToLowerAscii(ext));
  return it == byName.end() ? kNoType : it->second;
}

bool ContentCheckSize(uint32_t t, uint32_t& size) {
  static const uint32_t kLarge[] = {36, 87, 90};
  static const uint32_t kSmall[] = {37, 38, 39, 41, 46, 48, 49, 50, 52, 61, 62, 64, 66, 86, 89, 92, 98, 101, 102, 104, 108, 118, 146};
  size = 0;
  if (std::find(std::begin(kLarge), std::end(kLarge), t) != std::end(kLarge)) size = 524288;
  else if (std::find(std::begin(kSmall), std::end(kSmall), t) != std::end(kSmall)) size = 4096;
  return size != 0;
}

bool IsRunVerifiedType(uint32_t t) {
  static const uint32_t kIds[] = {40, 43, 44, 45, 46, 49, 79, 161, 165, 166, 167, 168, 169, 170, 171};
  return std::find(std::begin(kIds), std::end(kIds), t) != std::end(kIds);
}

}  // namespace kestrun
