#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/Settings.h"

namespace kestrun {
namespace {
namespace fs = std::filesystem;

TEST(Settings, ValuesSurviveAndDriveTheRunCounters) {
  fs::path dir = fs::temp_directory_path() / ("kestrun_set_" + std::to_string(getpid()));
  fs::remove_all(dir);
  Settings s((dir / "Acme" / "Acme" / "settings").string());
  EXPECT_FALSE(s.ReadValue("RunNum"));
  EXPECT_EQ(NextRunNumber(s), 1u);
  EXPECT_EQ(NextRunNumber(s), 2u);
  Settings again(s.path());
  EXPECT_EQ(NextRunNumber(again), 3u);

  std::string code = GetServiceCode(s);
  ASSERT_EQ(code.size(), 9u);
  int sum = 0;
  for (int i : {0, 1, 2, 3, 5, 6, 7}) sum += code[static_cast<size_t>(i)] - '0';
  EXPECT_EQ(code[8] - '0', sum % 10);
  EXPECT_EQ(GetServiceCode(s), code);  // made once
  ASSERT_TRUE(s.WriteValue("ServeCode", "12345"));
  EXPECT_NE(GetServiceCode(s), "12345");

  EXPECT_EQ(GetDetailCode(s), "0");
  ASSERT_TRUE(s.WriteValue("Detail", "AB12"));
  EXPECT_EQ(GetDetailCode(s), "AB12");
  EXPECT_FALSE(s.WriteValue("Bad\nName", "x"));
  EXPECT_FALSE(ImproveJoined(s));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrun
