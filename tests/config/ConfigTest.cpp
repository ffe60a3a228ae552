/*
 * Exercises configuration loading from single text lines up to a whole scrambled archive on disk.
 * The plain tests feed strings straight into a Config. The fixture tests write Base.dat and
 * Recovery.dat into a temporary directory and load them with InitSoftCfgFrom, which takes the
 * length and MD5 expected of the archive. Base values come first, because the brand, version and
 * language in them decide which archive entries and configuration lines apply. The last tests
 * cover the shipped resources, font heights and the choice of interface language.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/AppServices.h"
#include "config/Config.h"
#include "config/ResourceArchive.h"
#include "config/TextFile.h"

namespace kestrun {
namespace {
namespace fs = std::filesystem;

// These values steer the other tests: Brand names the "Acme/" folder of the archive entries,
// Version picks the "V9-" lines, and language picks Lang/EN.txt. Changing one means changing the
// entries and expectations that depend on it.
const char* kBase = "[Setting]\r\nBrand=Acme\r\nVersion=V9\r\nlanguage=EN\r\nOwner=acme\r\n";

TEST(Config, ConfigurationLinesByDefaultAndByVersion) {
  Config c;
  std::string err;
  ASSERT_TRUE(c.ReadBaseCfg(kBase, err));
  // ReadBaseCfg has to run first, since its V9 decides which version lines count. LocalName is
  // given twice and the V9 line wins over the default; the V8 line for SaveDir is passed over, so
  // "Restored" stays, with its surrounding spaces trimmed.
  c.LoadConfigLines({"Default-SaveDir: Restored ", "default-Splash:1", "Default-LocalName:Acme", "V9-LocalName:Acme Nine",
                     "Default-Unknown:1", "V8-SaveDir:Other"});
  EXPECT_EQ(c.GetSoftCfg("SaveDir"), "Restored");
  EXPECT_EQ(c.GetSoftCfg("savedir:"), "Restored");  // keys ignore case and the colon
  EXPECT_EQ(c.GetSoftCfg("LocalName"), "Acme Nine");
  EXPECT_EQ(c.GetSoftCfg("Splash"), "");  // a lower-case "default-" line is ignored
  // A key the program does not know reads as empty even though a well-formed default line set it.
  EXPECT_EQ(c.GetSoftCfg("Unknown"), "");
  EXPECT_FALSE(c.SwitchOn("Splash"));
  EXPECT_EQ(c.GetBaseValue("brand"), "Acme");
  // Base values and configuration lines are looked up separately: SaveDir was loaded above, but
  // not from the base text.
  EXPECT_EQ(c.GetBaseValue("SaveDir"), "");
  EXPECT_EQ(c.ProgramIdentity("ab1"), "ACME-V9-AB1");
}

TEST(Config, LanguageLines) {
  Config c;
  EXPECT_EQ(c.GetLangText("OK"), "");  // nothing loaded yet
  // The split is at the first colon, so "Ratio: a:b" keeps "a:b" as its text. Outer blanks are
  // trimmed, a line without a key is harmless, and a repeated key takes its last text.
  c.LoadLanguageLines({"UseSaveData:Continue?  ", ":no key", "A:", "Twice:first", "Twice:second", "Ratio: a:b"});
  EXPECT_EQ(c.GetLangText("UseSaveData"), "Continue?");
  EXPECT_EQ(c.GetLangText("a"), "");
  EXPECT_EQ(c.GetLangText("Twice"), "second");
  EXPECT_EQ(c.GetLangText("ratio"), "a:b");
  EXPECT_EQ(c.GetLangText("Missing"), "");
}

TEST(Config, BaseValuesAreRequired) {
  // The number tells which value was found missing: 1 for Brand, 2 for Version, 3 for language.
  // Values under another section do not count, so the fourth case fails at Brand just as the empty
  // text does.
  struct {
    const char* ini;
    const char* err;
  } cases[] = {{"[Setting]\nVersion=1\nlanguage=EN\n", "ReadBaseCfg err 1"},
               {"[Setting]\nBrand=A\nlanguage=EN\n", "ReadBaseCfg err 2"},
               {"[Setting]\nBrand=A\nVersion=1\n", "ReadBaseCfg err 3"},
               {"[Other]\nBrand=A\nVersion=1\nlanguage=EN\n", "ReadBaseCfg err 1"},
               {"", "ReadBaseCfg err 1"}};
  for (const auto& c : cases) {
    Config cfg;
    std::string err;
    EXPECT_FALSE(cfg.ReadBaseCfg(c.ini, err));
    EXPECT_EQ(err, c.err);
  }
}

// Gives each test a fresh directory holding only Base.dat. Recovery.dat does not exist until a
// test calls Write, and a later Write replaces the earlier archive.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("kestrun_cfg_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "Base.dat") << kBase;
  }
  void TearDown() override { fs::remove_all(dir); }
  Config::Integrity Write(std::vector<std::pair<std::string, std::vector<uint8_t>>> entries) {
    std::vector<uint8_t> zip = BuildZip(entries);
    ScrambleArchive(zip);
    std::ofstream(dir / "Recovery.dat", std::ios::binary).write(reinterpret_cast<const char*>(zip.data()),
                                                                 static_cast<std::streamsize>(zip.size()));
    // Length and digest are taken after scrambling, so they describe the bytes as they lie on
    // disk; taken before, the digest would not match the file.
    return {zip.size(), Md5Hex(zip)};
  }
  fs::path dir;
};

TEST_F(ArchiveTest, LoadsTheEditionAndItsPictures) {
  auto integrity = Write({{"Acme/VerCfg.txt", EncodeTextFile("Default-SaveDir:Saved\n")},
                          {"lang/en.TXT", EncodeTextFile("OK:Fine\n")},
                          {"Acme/Dlg/MainDlg.bmp", {'B', 'M', 1, 2}},
                          {"Acme/Dlg/MainDlg@2x.bmp", {'B', 'M', 3}},
                          {"Acme/Dlg/Stray@2x.bmp", {'B', 'M', 4}}});
  Config c;
  std::string err;
  ASSERT_TRUE(c.InitSoftCfgFrom(dir, integrity, err)) << err;
  EXPECT_EQ(c.GetSoftCfg("SaveDir"), "Saved");
  EXPECT_EQ(c.GetLangText("OK"), "Fine");  // entry names match without regard to case
  auto pic = c.GetSkinImage("dlg/MAINdlg.BMP");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->size(), 4u);
  auto twice = c.GetSkinImage("Dlg/MainDlg@2x.bmp");  // the twin for dense screens
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 3u);
  EXPECT_FALSE(c.GetSkinImage("Dlg/DlgCorner.bmp"));
  EXPECT_FALSE(c.GetSkinImage("Dlg/Stray@2x.bmp"));  // only twins of known pictures
}

TEST_F(ArchiveTest, EachFailureNamesItsStep) {
  Config c;
  std::string err;
  // No archive has been written yet, so this fails at opening it, before the made-up length and
  // digest matter.
  EXPECT_FALSE(c.InitSoftCfgFrom(dir, {1, "X"}, err));
  EXPECT_EQ(err, "GetSoftCfgFromFile err 1");

  auto integrity = Write({{"Acme/VerCfg.txt", EncodeTextFile("Default-SaveDir:Saved\n")}});
  Config::Integrity wrong = integrity;
  // Swaps the first digit for one that is sure to differ: 'A' becomes 'B', anything else becomes
  // 'A'.
  wrong.md5[0] = wrong.md5[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(c.InitSoftCfgFrom(dir, wrong, err));
  EXPECT_EQ(err, "GetSoftCfgFromFile err 3");
  EXPECT_FALSE(c.InitSoftCfgFrom(dir, {integrity.length + 1, integrity.md5}, err));
  EXPECT_EQ(err, "GetSoftCfgFromFile err 3");
  // The archive now passes its check but has no Lang/EN.txt, which is step 5. The next archive has
  // the language table but no VerCfg.txt, which is step 4.
  EXPECT_FALSE(c.InitSoftCfgFrom(dir, integrity, err));
  EXPECT_EQ(err, "GetSoftCfgFromFile err 5");

  integrity = Write({{"Lang/EN.txt", EncodeTextFile("OK:Fine\n")}});
  EXPECT_FALSE(c.InitSoftCfgFrom(dir, integrity, err));
  EXPECT_EQ(err, "GetSoftCfgFromFile err 4");
}

// Resource files that are not small regular files give the start-up error:
// never a wait on a FIFO, an exception from a folder or a read of gigabytes.
TEST_F(ArchiveTest, ResourceFilesThatAreNotSmallRegularFilesAreErrors) {
  const auto integrity = Write({{"Acme/VerCfg.txt", EncodeTextFile("Default-SaveDir:Saved\n")},
                                {"Lang/EN.txt", EncodeTextFile("OK:Fine\n")}});
  // Each case destroys the file it replaces, so an intact copy is kept to restore the archive
  // from.
  const fs::path good = dir / "Recovery.good";
  fs::copy_file(dir / "Recovery.dat", good);
  const struct {
    const char* file;
    const char* kind;
    const char* err;
  } cases[] = {
      {"Base.dat", "folder", "ReadBaseCfg err 1"},     {"Base.dat", "fifo", "ReadBaseCfg err 1"},
      {"Base.dat", "sparse", "ReadBaseCfg err 1"},     {"Base.dat", "zero", "ReadBaseCfg err 1"},
      {"Recovery.dat", "folder", "GetSoftCfgFromFile err 1"}, {"Recovery.dat", "fifo", "GetSoftCfgFromFile err 1"},
      {"Recovery.dat", "sparse", "GetSoftCfgFromFile err 3"}, {"Recovery.dat", "zero", "GetSoftCfgFromFile err 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.kind);
    const fs::path at = dir / c.file;
    fs::remove_all(at);
    const std::string kind = c.kind;
    if (kind == "folder") fs::create_directory(at);
    else if (kind == "fifo") ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
    else if (kind == "zero") fs::create_symlink("/dev/zero", at);
    else {
      // 6 GiB that take no room: its size alone says it is not the file.
      std::ofstream(at).put('[');
      fs::resize_file(at, uint64_t{6} << 30);
    }
    Config cfg;
    std::string err;
    EXPECT_FALSE(cfg.InitSoftCfgFrom(dir, integrity, err));
    EXPECT_EQ(err, c.err);
    fs::remove_all(at);
    if (std::string(c.file) == "Base.dat") std::ofstream(at) << kBase;
    else fs::copy_file(good, at);
    // Reuses the Config that has just failed, so a failed load must not spoil a later one.
    ASSERT_TRUE(cfg.InitSoftCfgFrom(dir, integrity, err)) << err;  // the real file loads again
  }
}

// The archive this build ships: it passes its built-in check and both
// interface languages have a text for every key the program asks for.
TEST(ShippedResources, EveryLanguageKeyHasATextInBothLanguages) {
  Config c;
  std::string err;
  ASSERT_TRUE(c.InitSoftCfgFrom(KESTRUN_BIN_DIR, Config::BuiltInIntegrity(), err)) << err;
  EXPECT_EQ(c.GetSoftCfg("SaveDir"), "Kestrun Recovered");
  EXPECT_TRUE(c.SwitchOn("ParseFileSys"));
  for (const std::string lang : {"EN", "CN"}) {
    std::ifstream in(fs::path(KESTRUN_SOURCE_DIR) / "resources" / "Lang" / (lang + ".txt"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A new Config for each language, so that a text loaded for EN cannot hide a gap in CN.
    Config l;
    l.LoadLanguageLines(*ReadTextLines(EncodeTextFile(text)));
    for (const auto& key : Config::LanguageKeys()) EXPECT_FALSE(l.GetLangText(key).empty()) << lang << " " << key;
  }
}

TEST(Fonts, RoleHeights) {
  EXPECT_EQ(GetFontHeight("Desc", true), 19);
  EXPECT_EQ(GetFontHeight("Desc", false), 15);
  EXPECT_EQ(GetFontHeight("Banner", false), 36);
  EXPECT_EQ(GetFontHeight("Other", false), 19);
}

TEST_F(ArchiveTest, LanguageOverridePicksItsTableAndFallsBackWhenMissing) {
  auto integrity = Write({{"Acme/VerCfg.txt", EncodeTextFile("Default-SaveDir:Saved\n")},
                          {"Lang/EN.txt", EncodeTextFile("OK:Fine\n")},
                          {"Lang/CN.txt", EncodeTextFile("OK:确定\n")}});
  struct Case {
    const char* code;
    const char* ok;
    const char* language;
  };
  // The base value "language" reports the table really used: CN replaces the EN of Base.dat, while
  // FR, which has no table here, and an empty override both end at EN.
  for (const Case& c : {Case{"CN", "确定", "CN"}, Case{"EN", "Fine", "EN"}, Case{"FR", "Fine", "EN"}, Case{"", "Fine", "EN"}}) {
    Config cfg;
    // The override has to be set before loading, because loading is what picks the language table.
    cfg.SetLanguageOverride(c.code);
    std::string err;
    ASSERT_TRUE(cfg.InitSoftCfgFrom(dir, integrity, err)) << err;
    EXPECT_EQ(cfg.GetLangText("OK"), c.ok) << c.code;
    EXPECT_EQ(cfg.GetBaseValue("language"), c.language) << c.code;
  }
}

TEST(LanguageChoiceTest, LocaleAndOption) {
  EXPECT_EQ(LanguageFromLocale(nullptr, nullptr, "zh_CN.UTF-8"), "CN");
  EXPECT_EQ(LanguageFromLocale("en_US.UTF-8", nullptr, "zh_CN.UTF-8"), "");  // LC_ALL decides first
  // An empty first value counts as unset and the next one decides, here a Chinese locale of
  // another region that also gives CN. Other locales give an empty code, which as an override
  // keeps the language of Base.dat.
  EXPECT_EQ(LanguageFromLocale("", "zh_TW.UTF-8", "en_GB"), "CN");
  EXPECT_EQ(LanguageFromLocale(nullptr, nullptr, nullptr), "");
  std::vector<std::string> args = {"kestrun", "--lang", "cn", "disk.img"};
  // The option is taken out of the list together with its value, so the remaining words can be
  // read as if it had not been given. The code comes back in upper case.
  EXPECT_EQ(TakeLanguageOption(args), "CN");
  EXPECT_EQ(args, (std::vector<std::string>{"kestrun", "disk.img"}));
  args = {"kestrun", "disk.img", "--lang=en"};
  EXPECT_EQ(TakeLanguageOption(args), "EN");
  EXPECT_EQ(args, (std::vector<std::string>{"kestrun", "disk.img"}));
  // With no word after it, the option yields an empty code instead of reading past the end of the
  // list.
  args = {"kestrun", "--lang"};
  EXPECT_EQ(TakeLanguageOption(args), "");
}

}  // namespace
}  // namespace kestrun
