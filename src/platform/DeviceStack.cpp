#include "platform/DeviceStack.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/StrFormat.h"

namespace kestrun::platform {
namespace fs = std::filesystem;

namespace {

// Stacks are shallow in practice; the bound stops a loop device that backs
// itself through a file on itself.
constexpr int kMaxDepth = 16;

void DevicesOfPath(const std::string& path, std::set<std::string>& out, int depth);

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The identity of a file (an image, a loop device's backing file).
std::string FileIdentity(const struct stat& st) {
  return StrFormat("file:%u:%u:%llu", major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

// The block device's own name in /sys/class/block, or empty.
std::string BlockName(dev_t dev) {
  std::error_code ec;
  const fs::path sys = fs::canonical(StrFormat("/sys/dev/block/%u:%u", major(dev), minor(dev)), ec);
  return ec ? std::string{} : sys.filename().string();
}

// Every device of the stack under a block device: itself, the disk of a
// partition, the members of device-mapper and md devices, and for a loop
// device its backing file and whatever holds that file.
void DevicesOfBlock(const std::string& name, std::set<std::string>& out, int depth) {
  if (name.empty() || depth > kMaxDepth) return;
  std::error_code ec;
  fs::path sys = fs::canonical(fs::path("/sys/class/block") / name, ec);
  if (ec) return;
  out.insert(sys.filename().string());
  // A partition belongs to its disk.
  if (fs::exists(sys / "partition", ec)) sys = sys.parent_path();
  if (!out.insert(sys.filename().string()).second && depth > 0) return;
  for (const auto& slave : fs::directory_iterator(sys / "slaves", ec))
    DevicesOfBlock(slave.path().filename().string(), out, depth + 1);
  const std::string backing = ReadLine(sys / "loop" / "backing_file");
  if (!backing.empty()) {
    struct stat st{};
    // "(deleted)" follows a backing file that is gone: nothing to resolve.
    if (stat(backing.c_str(), &st) == 0) {
      out.insert(FileIdentity(st));
      DevicesOfPath(backing, out, depth + 1);
    }
  }
}

std::string Unescape(const std::string& s) {
  // mountinfo writes blanks, tabs, newlines and backslashes as octal escapes.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Mount {
  std::string point, fsType, source;
};

std::vector<Mount> ReadMounts() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, mm, root, point, options, field;
    f >> id >> parent >> mm >> root >> point >> options;
    while (f >> field && field != "-") {
    }
    Mount m;
    m.point = Unescape(point);
    f >> m.fsType >> m.source;
    m.source = Unescape(m.source);
    out.push_back(std::move(m));
  }
  return out;
}

// The devices of the file system holding path. Its mount is found by path
// (the deepest mount point above it), since st_dev of btrfs and other file
// systems without a block device of their own is a number of no device.
void DevicesOfPath(const std::string& path, std::set<std::string>& out, int depth) {
  if (depth > kMaxDepth) return;
  std::error_code ec;
  const std::string where = fs::weakly_canonical(fs::absolute(NearestExistingPath(path)), ec).string();
  if (ec) return;
  struct stat st{};
  if (stat(where.c_str(), &st) == 0 && major(st.st_dev) != 0) DevicesOfBlock(BlockName(st.st_dev), out, depth);
  const Mount* best = nullptr;
  const std::vector<Mount> mounts = ReadMounts();
  for (const auto& m : mounts)
    if (PathIsInside(where, m.point) && (!best || m.point.size() >= best->point.size())) best = &m;
  if (!best || best->source.rfind("/dev/", 0) != 0) return;
  struct stat dev{};
  if (stat(best->source.c_str(), &dev) != 0 || !S_ISBLK(dev.st_mode)) return;
  const std::string name = BlockName(dev.st_rdev);
  DevicesOfBlock(name, out, depth + 1);
  if (best->fsType != "btrfs") return;
  // Every member of a multi-device btrfs holds part of its files.
  for (const auto& fsid : fs::directory_iterator("/sys/fs/btrfs", ec)) {
    std::error_code e2;
    if (!fs::exists(fsid.path() / "devices" / name, e2)) continue;
    for (const auto& member : fs::directory_iterator(fsid.path() / "devices", e2))
      DevicesOfBlock(member.path().filename().string(), out, depth + 1);
  }
}

}  // namespace

std::set<std::string> DevicesUnderNode(const std::string& devicePath) {
  std::set<std::string> out;
  struct stat st{};
  if (stat(devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) DevicesOfBlock(BlockName(st.st_rdev), out, 0);
  return out;
}

std::string NearestExistingPath(const std::string& path) {
  fs::path p = fs::absolute(path);
  std::error_code ec;
  while (!p.empty() && !fs::exists(p, ec)) {
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  return p.string();
}

std::set<std::string> DevicesUnderPath(const std::string& path) {
  std::set<std::string> out;
  DevicesOfPath(path, out, 0);
  return out;
}

bool PathIsInside(const std::string& path, const std::string& folder) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return false;
  const fs::path f = fs::weakly_canonical(fs::absolute(folder), ec);
  if (ec || f.empty()) return false;
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

bool DestinationOverlapsSource(const std::string& sourcePath, const std::string& destination) {
  if (sourcePath.empty()) return false;
  struct stat st{};
  if (stat(sourcePath.c_str(), &st) != 0) return false;
  const std::set<std::string> under = DevicesUnderPath(destination);
  if (S_ISBLK(st.st_mode)) {
    for (const std::string& d : DevicesUnderNode(sourcePath))
      if (under.count(d)) return true;
    return false;
  }
  // An image file: the destination is the image, lies in it (a folder being
  // read), or sits on a file system mounted from it through a loop device.
  return PathIsInside(destination, sourcePath) || under.count(FileIdentity(st)) != 0;
}

}  // namespace kestrun::platform
