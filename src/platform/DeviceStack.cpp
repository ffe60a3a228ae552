#include "platform/DeviceStack.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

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

void DisksOfFileSystem(dev_t dev, std::set<std::string>& out, int depth);

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The block device's own name in /sys/class/block, or empty.
std::string BlockName(dev_t dev) {
  std::error_code ec;
  const fs::path sys = fs::canonical(StrFormat("/sys/dev/block/%u:%u", major(dev), minor(dev)), ec);
  return ec ? std::string{} : sys.filename().string();
}

void DisksOfBlock(const std::string& name, std::set<std::string>& out, int depth) {
  if (name.empty() || depth > kMaxDepth) return;
  std::error_code ec;
  fs::path sys = fs::canonical(fs::path("/sys/class/block") / name, ec);
  if (ec) return;
  // A partition belongs to its disk.
  if (fs::exists(sys / "partition", ec)) sys = sys.parent_path();
  const std::string disk = sys.filename().string();
  bool below = false;
  for (const auto& slave : fs::directory_iterator(sys / "slaves", ec)) {
    below = true;
    DisksOfBlock(slave.path().filename().string(), out, depth + 1);
  }
  // A loop device lives on the disks that hold its backing file.
  const std::string backing = ReadLine(sys / "loop" / "backing_file");
  if (!backing.empty()) {
    struct stat st{};
    // "(deleted)" follows a backing file that is gone: nothing to resolve.
    if (stat(backing.c_str(), &st) == 0) {
      below = true;
      DisksOfFileSystem(st.st_dev, out, depth + 1);
    }
  }
  if (!below) out.insert(disk);
}

struct Mount {
  std::string majorMinor, fsType, source;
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
    m.majorMinor = mm;
    f >> m.fsType >> m.source;
    out.push_back(std::move(m));
  }
  return out;
}

// File systems without a block device of their own in st_dev (btrfs gives an
// anonymous number): the mount table names the device, btrfs lists its members.
void DisksOfAnonymous(dev_t dev, std::set<std::string>& out, int depth) {
  const std::string mm = StrFormat("%u:%u", major(dev), minor(dev));
  for (const auto& m : ReadMounts()) {
    if (m.majorMinor != mm || m.source.rfind("/dev/", 0) != 0) continue;
    struct stat st{};
    if (stat(m.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    const std::string name = BlockName(st.st_rdev);
    DisksOfBlock(name, out, depth + 1);
    if (m.fsType != "btrfs") return;
    std::error_code ec;
    for (const auto& fsid : fs::directory_iterator("/sys/fs/btrfs", ec)) {
      std::error_code e2;
      if (!fs::exists(fsid.path() / "devices" / name, e2)) continue;
      for (const auto& member : fs::directory_iterator(fsid.path() / "devices", e2))
        DisksOfBlock(member.path().filename().string(), out, depth + 1);
    }
    return;
  }
}

void DisksOfFileSystem(dev_t dev, std::set<std::string>& out, int depth) {
  if (depth > kMaxDepth) return;
  if (major(dev) != 0)
    DisksOfBlock(BlockName(dev), out, depth);
  else
    DisksOfAnonymous(dev, out, depth);
}

}  // namespace

std::set<std::string> DisksUnderDeviceNode(const std::string& devicePath) {
  std::set<std::string> out;
  struct stat st{};
  if (stat(devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) DisksOfBlock(BlockName(st.st_rdev), out, 0);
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

std::set<std::string> DisksUnderPath(const std::string& path) {
  std::set<std::string> out;
  struct stat st{};
  if (stat(NearestExistingPath(path).c_str(), &st) == 0) DisksOfFileSystem(st.st_dev, out, 0);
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
  if (S_ISBLK(st.st_mode)) {
    const std::set<std::string> source = DisksUnderDeviceNode(sourcePath);
    for (const std::string& disk : DisksUnderPath(destination))
      if (source.count(disk)) return true;
    return false;
  }
  return PathIsInside(destination, sourcePath);
}

}  // namespace kestrun::platform
