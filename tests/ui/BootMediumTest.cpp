// The boot medium gets a folder the program runs from, whether it runs from a
// build folder or was installed under a prefix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ui/BootMedium.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

TEST(BootMediumTest, CopiesAnInstalledProgramAsOneFolder) {
  const fs::path root = fs::temp_directory_path() / ("kestrun_installed_" + std::to_string(getpid()));
  fs::remove_all(root);
  struct Case {
    const char* name;
    bool installed;
    std::set<std::string> expected;
  } cases[] = {
      // /usr/bin holds other programs: only ours go to the medium, beside their resources.
      {"installed", true, {"kestrun", "kestrun-cli", "Base.dat", "Recovery.dat"}},
      // A build or copied folder goes as it is.
      {"folder", false, {"kestrun", "kestrun-cli", "Base.dat", "Recovery.dat", "other-tool"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path prefix = root / c.name / "usr", bin = prefix / "bin";
    const fs::path res = c.installed ? prefix / "share" / "kestrun" : bin;
    fs::create_directories(bin);
    fs::create_directories(res);
    for (const char* f : {"kestrun", "kestrun-cli", "other-tool"}) std::ofstream(bin / f) << f;
    fs::permissions(bin / "kestrun-cli", fs::perms::owner_all);
    for (const char* f : {"Base.dat", "Recovery.dat"}) std::ofstream(res / f) << f;
    const fs::path medium = root / c.name / "medium" / "Kestrun";
    fs::create_directories(medium.parent_path());
    std::string failed;
    ASSERT_TRUE(kestrun::ui::CopyProgram(bin, medium, nullptr, failed)) << failed;
    EXPECT_EQ(Names(medium), c.expected);
    EXPECT_EQ(fs::status(medium / "kestrun-cli").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Never onto the folder it runs from.
    EXPECT_FALSE(kestrun::ui::CopyProgram(bin, bin, nullptr, failed));
  }
  fs::remove_all(root);
}

}  // namespace
