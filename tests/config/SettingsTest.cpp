#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "config/Settings.h"

namespace kestrun {
namespace {
namespace fs = std::filesystem;

TEST(Settings, ValuesSurviveAndDriveTheRunCounters) {
  fs::path dir = fs::temp_directory_path() / ("kestrun_set_" + std::to_string(getpid()));
  fs::remove_all(dir);
  // None of these nested directories exist yet; the first stored value has to create them.
  Settings s((dir / "Acme" / "Acme" / "settings").string());
  EXPECT_FALSE(s.ReadValue("RunNum"));
  EXPECT_EQ(NextRunNumber(s), 1u);
  EXPECT_EQ(NextRunNumber(s), 2u);
  Settings again(s.path());
  EXPECT_EQ(NextRunNumber(again), 3u);

  std::string code = GetServiceCode(s);
  ASSERT_EQ(code.size(), 9u);
  int sum = 0;
  // Index 4 is the hyphen and index 8 the check digit, so neither belongs to the sum.
  for (int i : {0, 1, 2, 3, 5, 6, 7}) sum += code[static_cast<size_t>(i)] - '0';
  EXPECT_EQ(code[8] - '0', sum % 10);
  EXPECT_EQ(GetServiceCode(s), code);  // made once
  // A stored code of the wrong form is not returned; the next request makes a new one.
  ASSERT_TRUE(s.WriteValue("ServeCode", "12345"));
  EXPECT_NE(GetServiceCode(s), "12345");

  EXPECT_EQ(GetDetailCode(s), "0");
  ASSERT_TRUE(s.WriteValue("Detail", "AB12"));
  EXPECT_EQ(GetDetailCode(s), "AB12");
  // A line break in a name is refused.
  EXPECT_FALSE(s.WriteValue("Bad\nName", "x"));
  EXPECT_FALSE(ImproveJoined(s));
  fs::remove_all(dir);
}

// A write replaces the file (a new inode); an unchanged value or a read-only
// run must leave the file as it was, and a read-only run creates none.
TEST(Settings, WritesOnlyWhatChanges) {
  fs::path dir = fs::temp_directory_path() / ("kestrun_set_ro_" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path file = dir / "settings";
  // Returns 0 when the file does not exist, which the check after the first write relies on.
  auto inode = [&] {
    struct stat st{};
    return stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  Settings readOnly(file.string());
  readOnly.SetReadOnly(true);
  EXPECT_EQ(NextRunNumber(readOnly), 1u);
  // Still 1, because the first call could not store its count.
  EXPECT_EQ(NextRunNumber(readOnly), 1u);
  EXPECT_FALSE(fs::exists(dir));

  Settings s(file.string());
  ASSERT_TRUE(s.WriteValue("Detail", "AB12"));
  const auto first = inode();
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(s.WriteValue("Detail", "AB12"));
  EXPECT_EQ(inode(), first);
  // Whichever call runs first makes and stores the code; the other reads it back.
  EXPECT_EQ(GetServiceCode(s), GetServiceCode(s));
  const auto withCode = inode();
  EXPECT_NE(withCode, first);
  GetServiceCode(s);
  EXPECT_EQ(inode(), withCode);
  Settings again(file.string());
  again.SetReadOnly(true);
  EXPECT_EQ(NextRunNumber(again), 1u);  // counted from the stored value, not stored
  EXPECT_EQ(inode(), withCode);
  EXPECT_TRUE(s.WriteValue("Detail", "CD34"));
  EXPECT_NE(inode(), withCode);
  EXPECT_EQ(GetDetailCode(s), "CD34");
  fs::remove_all(dir);
}

// A FIFO, a folder or a link in the settings file's place is neither waited
// on nor replaced, and a link's target is not written through it.
TEST(Settings, WhatIsNotARegularFileIsLeftAlone) {
  const fs::path dir = fs::temp_directory_path() / ("kestrun_set_odd_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "settings", target = dir / "elsewhere";
  { std::FILE* f = std::fopen(target.c_str(), "w"); std::fputs("RunNum=7\n", f); std::fclose(f); }
  for (const char* kind : {"fifo", "folder", "link"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(file);
    const std::string k = kind;
    if (k == "fifo") ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    else if (k == "folder") fs::create_directory(file);
    else fs::create_symlink(target, file);
    Settings s(file.string());
    if (k != "link") EXPECT_FALSE(s.ReadValue("RunNum"));
    EXPECT_FALSE(s.WriteValue("Detail", "AB12"));
    const auto status = fs::symlink_status(file).type();
    EXPECT_EQ(status, k == "fifo" ? fs::file_type::fifo : k == "folder" ? fs::file_type::directory : fs::file_type::symlink);
  }
  EXPECT_EQ(fs::file_size(target), 9u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrun
