#include "config/Config.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/Trace.h"
#include "base/Utf.h"
#include "config/ResourceArchive.h"
#include "config/TextFile.h"
#include "platform/ImageFile.h"
#include "platform/SystemInfo.h"
#include "RecoveryDatIntegrity.h"

namespace kestrun {
namespace fs = std::filesystem;
namespace {

// Base.dat is a few lines; anything this large is not one.
constexpr size_t kMaxBaseDatBytes = 1 << 20;

// A resource file's bytes; nullopt when it is missing, is not a regular
// file (a folder, a FIFO, a device) or holds more than limit bytes, so that
// a wrong file gives the start-up error instead of a hang or a huge read.
// *tooLarge tells the last case from the others.
std::optional<std::string> ReadResourceFile(const std::string& path, uint64_t limit, bool* tooLarge = nullptr) {
  std::string bytes;
  int error = 0;
  const bool ok = platform::ReadSmallFile(path, static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX)), bytes, &error);
  if (tooLarge) *tooLarge = !ok && error == EFBIG;
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace

Config::Integrity Config::BuiltInIntegrity() { return {kRecoveryDatLength, kRecoveryDatMd5}; }

std::vector<std::string> Config::ResourceDirs() {
  fs::path exeDir = platform::ExecutableDir();
  // For a program in /opt/k/bin these are /opt/k/bin and /opt/k/share/kestrun, tried in that
  // order.
  return {exeDir.string(), (exeDir.parent_path() / "share" / "kestrun").string()};
}

bool Config::InitSoftCfg(std::string& errorText) {
  std::vector<std::string> dirs = ResourceDirs();
  for (const auto& dir : dirs) {
    std::error_code ec;
    // The first folder with a Base.dat supplies both files; the two are never mixed. If neither
    // has one, the first folder is still tried, so that the usual error text is produced.
    if (fs::exists(fs::path(dir) / "Base.dat", ec)) return InitSoftCfgFrom(dir, BuiltInIntegrity(), errorText);
  }
  return InitSoftCfgFrom(dirs.front(), BuiltInIntegrity(), errorText);
}

bool Config::InitSoftCfgFrom(const std::string& dir, const Integrity& integrity, std::string& errorText) {
  // An unreadable Base.dat reads as an empty one: its values are missing.
  const auto iniText = ReadResourceFile((fs::path(dir) / "Base.dat").string(), kMaxBaseDatBytes);
  if (!ReadBaseCfg(iniText.value_or(std::string()), errorText)) return false;

  const std::string archivePath = (fs::path(dir) / "Recovery.dat").string();
  // The length is known: a longer file is the wrong one, and is not read.
  bool tooLarge = false;
  const auto text = ReadResourceFile(archivePath, integrity.length, &tooLarge);
  if (!tooLarge && (!text || text->empty())) {
    errorText = "GetSoftCfgFromFile err 1";
    return false;
  }
  if (!text || text->size() != integrity.length) {
    errorText = "GetSoftCfgFromFile err 3";
    return false;
  }
  std::vector<uint8_t> bytes(text->begin(), text->end());
  if (Md5Hex(bytes) != integrity.md5) {
    errorText = "GetSoftCfgFromFile err 3";
    return false;
  }
  ScrambleArchive(bytes);
  return LoadFromArchive(std::move(bytes), errorText);
}

bool Config::ReadBaseCfg(const std::string& iniText, std::string& errorText) {
  base_.clear();
  std::istringstream in(iniText);
  std::string line;
  bool inSetting = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 3 && static_cast<unsigned char>(line[0]) == 0xEF) line.erase(0, 3);  // UTF-8 mark
    std::string t = TrimBlanks(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      // Any other section header switches reading off until [setting] comes again.
      inSetting = ToLowerAscii(t) == "[setting]";
      continue;
    }
    size_t eq = t.find('=');
    if (!inSetting || eq == std::string::npos) continue;
    std::string key = ToLowerAscii(TrimBlanks(t.substr(0, eq)));
    std::string value = TrimBlanks(t.substr(eq + 1));
    if (value.size() > 259) value.resize(259);
    // Only these four keys are kept. An empty value is ignored, so a required key without a value
    // is reported as missing below.
    for (const char* wanted : {"brand", "version", "language", "owner"})
      if (key == wanted && !value.empty()) base_.Set(wanted, value);
  }
  // The file's own language is remembered before the override, so that LoadFromArchive can return
  // to it. The override applies only if the file names a language; without one, error 3 is still
  // reported.
  baseLanguage_ = GetBaseValue("language");
  if (!languageOverride_.empty() && !baseLanguage_.empty()) base_.Set("language", languageOverride_);
  if (!base_.Find("Brand")) errorText = "ReadBaseCfg err 1";
  else if (!base_.Find("Version")) errorText = "ReadBaseCfg err 2";
  else if (!base_.Find("language")) errorText = "ReadBaseCfg err 3";
  else return true;
  return false;
}

bool Config::LoadFromArchive(std::vector<uint8_t> zipBytes, std::string& errorText) {
  MemoryZip zip(std::move(zipBytes));
  const std::string brand = GetBaseValue("Brand");
  auto cfgText = zip.Read(brand + "/VerCfg.txt");
  auto cfgLines = cfgText ? ReadTextLines(*cfgText) : std::nullopt;
  if (!cfgLines) {
    errorText = "GetSoftCfgFromFile err 4";
    return false;
  }
  auto langText = zip.Read("Lang/" + GetBaseValue("Language") + ".txt");
  // If the archive has no text for the overriding language, the file's own is used: with CN over
  // EN and no Lang/CN.txt, EN is read. The base value is set back too, so it matches the loaded
  // texts.
  if (!langText && !baseLanguage_.empty() && baseLanguage_ != GetBaseValue("Language")) {
    base_.Set("language", baseLanguage_);
    langText = zip.Read("Lang/" + baseLanguage_ + ".txt");
  }
  auto langLines = langText ? ReadTextLines(*langText) : std::nullopt;
  if (!langLines) {
    errorText = "GetSoftCfgFromFile err 5";
    return false;
  }
  // Both texts have been read by now, so a failure above leaves the earlier tables as they were.
  LoadConfigLines(*cfgLines);
  LoadLanguageLines(*langLines);
  skins_.clear();
  std::vector<std::string> names = SkinImageNames();
  names.insert(names.begin(), "Banner/" + GetBaseValue("Version") + ".bmp");
  for (const auto& name : names) {
    // Each picture may have a twin drawn at twice the size for dense screens.
    const size_t dot = name.rfind('.');
    const std::string twice = dot == std::string::npos || name.find('/', dot) != std::string::npos
                                  ? name + "@2x"
                                  : name.substr(0, dot) + "@2x" + name.substr(dot);
    for (const std::string& n : {name, twice}) {
      auto bytes = zip.Read(brand + "/" + n);
      // Stored in upper case and without the brand, as GetSkinImage searches. A picture missing
      // from the archive is skipped without an error.
      if (bytes) skins_.emplace_back(ToUpperAscii(n), std::move(*bytes));
    }
  }
  return true;
}

void Config::LoadConfigLines(const std::vector<std::string>& lines) {
  config_.clear();
  const std::string version = GetBaseValue("Version");
  for (const auto& line : lines) {
    // A line goes to the first key whose prefix it starts with, so the order of the known keys
    // matters if one begins with another. Lines for other versions match nothing and are dropped.
    for (const auto& key : KnownConfigKeys()) {
      const std::string byDefault = "Default-" + key;
      const std::string byVersion = version + "-" + key;
      if (line.compare(0, byDefault.size(), byDefault) == 0) {
        config_.Set(byDefault, TrimBlanks(line.substr(byDefault.size())));
        break;
      }
      if (!version.empty() && line.compare(0, byVersion.size(), byVersion) == 0) {
        config_.Set(byVersion, TrimBlanks(line.substr(byVersion.size())));
        break;
      }
    }
  }
  configLoaded_ = true;
}

void Config::LoadLanguageLines(const std::vector<std::string>& lines) {
  language_.clear();
  for (const auto& line : lines) {
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    // The key keeps its colon: "Name: text" is stored as "Name:" with the value "text". Only the
    // first colon splits, so the text may contain more.
    language_.Set(line.substr(0, colon + 1), TrimBlanks(line.substr(colon + 1)));
  }
  languageLoaded_ = true;
}

std::string Config::GetBaseValue(const std::string& key) const { return base_.Find(key).value_or(""); }

std::string Config::GetSoftCfg(const std::string& key) const {
  if (!configLoaded_) return {};
  const std::string version = GetBaseValue("Version");
  // An entry for this version wins over the default one. When both are missing, the failure is
  // traced and the result is empty.
  if (auto v = config_.Find(version + "-" + key)) return *v;
  if (auto v = config_.Find("Default-" + key)) return *v;
  TraceLine("****** Get soft cfg failed: " + version + "  " + key);
  return {};
}

std::string Config::GetLangText(const std::string& key) const {
  if (!languageLoaded_) return {};
  return language_.Find(key).value_or("");
}

std::optional<std::span<const uint8_t>> Config::GetSkinImage(const std::string& name) const {
  const std::string upper = ToUpperAscii(name);
  // The span points into skins_ and copies nothing, so it must not be used after the pictures are
  // loaded again or the Config is gone.
  for (const auto& [n, bytes] : skins_)
    if (n == upper) return std::span<const uint8_t>(bytes);
  return std::nullopt;
}

std::string Config::ProgramIdentity(const std::string& detailCode) const {
  return ToUpperAscii(GetBaseValue("Owner") + "-" + GetBaseValue("Version") + "-" + detailCode);
}

int GetFontHeight(const std::string& role, bool yahei) {
  struct Role {
    const char* name;
    int yahei, other;
  };
  static const Role kRoles[] = {{"Desc", 19, 15},    {"BigBtn", 21, 20},  {"GuideBtn", 19, 15}, {"MinBtn", 17, 15},
                                {"MenuBig", 32, 32}, {"MenuNom", 21, 20}, {"MenuBtn", 21, 19},  {"Banner", 36, 36}};
  // "Desc" gives 19 with yahei set and 15 without. An unknown role gives 19 in both cases.
  for (const auto& r : kRoles)
    if (role == r.name) return yahei ? r.yahei : r.other;
  return 19;
}

}  // namespace kestrun
