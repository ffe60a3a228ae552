// The command the permission advice names must be the user's own command,
// word for word, when a shell reads it back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/Privileges.h"

namespace {

// What /bin/sh makes of a command line: its words, NUL-separated.
std::string ShellSplit(const std::string& line) {
  const std::string script = "printf '%s\\0' " + line;
  std::string command = "sh -c " + kestrun::cli::ShellWord(script);
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(PrivilegesTest, AdviceNamesTheSameCommandThroughSudo) {
  const std::vector<std::vector<std::string>> commands = {
      {"kestrun-cli", "scan", "/dev/sdb", "--mode", "deep"},
      {"build/release/bin/kestrun-cli", "recover", "/dev/sdb1", "--to", "/home/ann/My rescued files"},
      {"kestrun-cli", "ls", "/dev/disk/by-id/usb-Card_It's_1-0:0", "--partition=2"},
      {"kestrun-cli", "scan", "/dev/sdc", "--types", "jpg,*.png;$(reboot)`id`", ""},
  };
  for (const auto& args : commands) {
    const std::string advice = kestrun::cli::PermissionAdvice(args, "ann", false, false);
    const size_t at = advice.find("\n  sudo ");
    ASSERT_NE(at, std::string::npos) << advice;
    const std::string line = advice.substr(at + 3, advice.find('\n', at + 3) - at - 3);
    std::string want = "sudo";
    want.push_back('\0');
    for (size_t i = 0; i < args.size(); ++i) {
      // Started through PATH: named as sudo finds it.
      want += i == 0 && args[0].find('/') == std::string::npos ? "kestrun-cli" : args[i];
      want.push_back('\0');
    }
    EXPECT_EQ(ShellSplit(line), want) << line;
    EXPECT_NE(advice.find("sudo usermod -aG disk ann"), std::string::npos) << advice;
  }
  // Root refused: no sudo to suggest.
  EXPECT_EQ(kestrun::cli::PermissionAdvice(commands[0], "root", true, false).find("sudo"), std::string::npos);
}

// Joining the group is advice only for who is not in it; a member refused
// still gets the command through sudo, word for word.
TEST(PrivilegesTest, MemberOfTheGroupIsNotToldToJoinIt) {
  const std::vector<std::string> args = {"kestrun-cli", "scan", "/dev/sdb"};
  const std::string member = kestrun::cli::PermissionAdvice(args, "ann", false, true);
  EXPECT_EQ(member.find("usermod"), std::string::npos) << member;
  EXPECT_NE(member.find("in the 'disk' group already"), std::string::npos) << member;
  EXPECT_NE(member.find("\n  sudo kestrun-cli scan /dev/sdb"), std::string::npos) << member;
  const std::string outsider = kestrun::cli::PermissionAdvice(args, "ann", false, false);
  EXPECT_NE(outsider.find("sudo usermod -aG disk ann"), std::string::npos) << outsider;
  // Root in the group: still only what was refused.
  EXPECT_EQ(kestrun::cli::PermissionAdvice(args, "root", true, true).find("sudo"), std::string::npos);
}

}  // namespace
