// The program's configuration: the base values of "Base.dat", the edition's
// configuration text and language table and the skin pictures from the
// resource archive "Recovery.dat". Loaded once at start-up on the main
// thread, read-only afterwards (no lock needed for lookups).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/KeyTable.h"

namespace kestrun {

class Config {
 public:
  struct Integrity {
    uint64_t length = 0;
    std::string md5;  // 32 upper-case hexadecimal digits
  };
  // The length and digest of the Recovery.dat this program was built with.
  static Integrity BuiltInIntegrity();
  // Folders searched for Base.dat and Recovery.dat: beside the executable,
  // then the installed share folder.
  static std::vector<std::string> ResourceDirs();

  // The whole start-up load. On failure errorText names the step
  // ("ReadBaseCfg err 1" ...) and the tables stay unloaded.
  bool InitSoftCfg(std::string& errorText);
  bool InitSoftCfgFrom(const std::string& dir, const Integrity& integrity, std::string& errorText);
  // The interface language to use in place of Base.dat's ("CN", "EN"); set
  // before loading. Empty keeps Base.dat's. A language without a table in
  // the archive falls back to Base.dat's.
  void SetLanguageOverride(const std::string& code) { languageOverride_ = code; }

  // The pieces, for tests and tools.
  bool ReadBaseCfg(const std::string& iniText, std::string& errorText);
  void LoadConfigLines(const std::vector<std::string>& lines);
  void LoadLanguageLines(const std::vector<std::string>& lines);
  // Loads from the unscrambled archive; errorText as InitSoftCfg.
  bool LoadFromArchive(std::vector<uint8_t> zipBytes, std::string& errorText);

  std::string GetBaseValue(const std::string& key) const;
  std::string GetSoftCfg(const std::string& key) const;
  std::string GetLangText(const std::string& key) const;
  bool SwitchOn(const std::string& key) const { return GetSoftCfg(key) == "1"; }
  std::optional<std::span<const uint8_t>> GetSkinImage(const std::string& name) const;
  // Owner-Version-DetailCode, upper case.
  std::string ProgramIdentity(const std::string& detailCode) const;


  static const std::vector<std::string>& KnownConfigKeys();
  static const std::vector<std::string>& SkinImageNames();
  static const std::vector<std::string>& LanguageKeys();

 private:
  KeyTable base_, config_, language_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> skins_;
  std::string languageOverride_, baseLanguage_;
  bool configLoaded_ = false;
  bool languageLoaded_ = false;
};

// Role font heights: with a Yahei face installed, and otherwise.
int GetFontHeight(const std::string& role, bool yaheiInstalled);

}  // namespace kestrun
