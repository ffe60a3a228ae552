/*
 * Answers questions about the machine, the program's location, the user's rights and what a path
 * names, by asking the kernel, /proc, /sys, the environment and the account database. The
 * functions keep no state between calls. Most failures come back as an empty value, false or
 * nullopt, while LookUpPath hands on the errno, which ErrorText can put into words. The disk
 * questions go from a stat device number through /sys/dev/block to the kernel's entry for that
 * device.
 */
#include "platform/SystemInfo.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/StrFormat.h"
#include "platform/DeviceInfo.h"

namespace kestrun::platform {
namespace fs = std::filesystem;

std::optional<MemoryStatus> ParseMemInfo(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  uint64_t totalKb = 0, availKb = 0;
  bool haveTotal = false, haveAvail = false;
  while (std::getline(in, line)) {
    unsigned long long v = 0;
    if (std::sscanf(line.c_str(), "MemTotal: %llu kB", &v) == 1) {
      totalKb = v;
      haveTotal = true;
    } else if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &v) == 1) {
      availKb = v;
      haveAvail = true;
    }
  }
  // Both lines are required, in either order. The shift by 10 turns kB into MiB: 16384000 kB
  // becomes 16000.
  if (!haveTotal || !haveAvail) return std::nullopt;
  return MemoryStatus{static_cast<uint32_t>(totalKb >> 10), static_cast<uint32_t>(availKb >> 10)};
}

std::optional<MemoryStatus> GetMemoryStatus() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMemInfo(ss.str());
}

std::optional<std::pair<uint32_t, uint32_t>> CpuIdLeaf1() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // EDX comes first in the pair, EAX second.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return std::make_pair(static_cast<uint32_t>(edx), static_cast<uint32_t>(eax));
#endif
  return std::nullopt;
}

void KernelVersion(unsigned& major, unsigned& minor, unsigned& bits) {
  major = minor = 0;
  // The program's own pointer size is the fallback; a 32-bit build on a 64-bit kernel is corrected
  // below by the machine name, such as "x86_64". If uname fails, the version stays 0.0.
  bits = sizeof(void*) == 8 ? 64 : 32;
  struct utsname u{};
  if (uname(&u) != 0) return;
  std::sscanf(u.release, "%u.%u", &major, &minor);
  if (std::string(u.machine).find("64") != std::string::npos) bits = 64;
}

std::string SerialOfDiskHolding(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return {};
  std::error_code ec;
  // The link resolves to the device's place in the sysfs tree, where a partition's folder lies
  // inside its disk's. For 8:1 that is typically .../sda/sda1; it has a "partition" entry, so the
  // parent gives /dev/sda. A file system with no block device behind it, such as tmpfs, has no
  // link here and yields an empty string.
  fs::path dev = fs::canonical(StrFormat("/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev)), ec);
  if (ec) return {};
  if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
  std::string node = "/dev/" + dev.filename().string();
  auto props = QueryDeviceProperties(node);
  return props ? props->serial : std::string();
}

std::string ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string ExecutableDir() {
  std::string exe = ExecutablePath();
  return exe.empty() ? std::string(".") : fs::path(exe).parent_path().string();
}

namespace {
std::string XdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  // A value that is not an absolute path is ignored, as if unset. Without HOME either, the config
  // folder becomes "/tmp/.config".
  if (v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + fallback;
}
}  // namespace

std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", "/.config"); }
std::string UserDataDir() { return XdgDir("XDG_DATA_HOME", "/.local/share"); }
bool StdinIsTerminal() { return isatty(0) == 1; }

std::string UserName() {
  passwd entry{};
  passwd* found = nullptr;
  char buf[4096];
  // The account database is asked first, by real user id; USER, which anyone can set, serves only
  // when that gives no name.
  if (getpwuid_r(getuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_name) return found->pw_name;
  const char* env = std::getenv("USER");
  return env ? env : "";
}

bool RunsAsRoot() { return geteuid() == 0; }

bool InGroup(const std::string& name) {
  group entry{};
  group* found = nullptr;
  char buf[8192];
  if (getgrnam_r(name.c_str(), &entry, buf, sizeof buf, &found) != 0 || !found) return false;
  // The effective group is tested separately because getgroups need not include it.
  if (getegid() == found->gr_gid) return true;
  // A size of 0 asks only for the number of groups, which sizes the vector for the second call.
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  // A failed second call returns -1, and the loop then does not run.
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == found->gr_gid) return true;
  return false;
}
bool StderrIsTerminal() { return isatty(2) == 1; }

}  // namespace kestrun::platform

namespace kestrun::platform {

PathFacts LookUpPath(const std::string& path) {
  PathFacts f;
  struct stat st{};
  // stat follows links, so the facts describe a link's destination, and a dangling link counts as
  // not existing.
  if (stat(path.c_str(), &st) != 0) {
    f.error = errno;
    return f;
  }
  f.exists = true;
  f.isFile = S_ISREG(st.st_mode);
  f.isBlockDevice = S_ISBLK(st.st_mode);
  f.isDirectory = S_ISDIR(st.st_mode);
  if (f.isFile) f.size = static_cast<uint64_t>(st.st_size);
  return f;
}

bool IsPartitionDevice(const std::string& devicePath) {
  struct stat st{};
  if (stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  std::error_code ec;
  // st_rdev is the device the node stands for; st_dev, used in SerialOfDiskHolding, would be the
  // file system the node lies on.
  fs::path dev = fs::canonical(StrFormat("/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev)), ec);
  return !ec && fs::exists(dev / "partition", ec);
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace kestrun::platform
