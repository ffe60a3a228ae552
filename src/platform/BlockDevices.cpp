/*
 * Lists disks, partitions and mounted volumes by walking sysfs and the mount table. A device node
 * is tied to its sysfs folder by its major:minor number rather than its path, so a link to the
 * node gives the same answer as the node itself. A partition's folder lies inside its disk's
 * folder, so code that needs the disk's name or queue attributes steps up to the parent. No
 * listing is kept between calls: each result is a snapshot, and devices may come or go right after
 * it.
 */
#include "platform/BlockDevices.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "base/StrFormat.h"
#include "platform/DeviceInfo.h"

namespace kestrun::platform {
namespace fs = std::filesystem;
namespace {

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// need no separate existence check.
std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The result 0 covers a missing or non-numeric attribute as well as a real 0; callers cannot tell
// these apart.
uint64_t ReadNumber(const fs::path& p) {
  const std::string s = ReadLine(p);
  return s.empty() ? 0 : std::strtoull(s.c_str(), nullptr, 10);
}

// The whole name has to match, which keeps partitions and stacked devices out: "sda" and "nvme0n1"
// pass, while "sda1", "nvme0n1p1" and "dm-0" do not.
bool IsDiskName(const std::string& n) {
  static const std::regex re(R"((sd[a-z]+|vd[a-z]+|hd[a-z]+|xvd[a-z]+|nvme\d+n\d+|mmcblk\d+|loop\d+))");
  return std::regex_match(n, re);
}

// "\040" and "\x20" style escapes of mountinfo and by-label names.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)));
      // Together with the loop's own step this passes the four characters of the escape: in
      // "a\040b" the backslash is at i = 1, "040" gives 32, a blank, and the loop goes on with "b"
      // at i = 5.
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The entries are links named after the label, so the map is keyed by the resolved node: a link
// "CARD" to /dev/sdb1 is stored as "/dev/sdb1" -> "CARD".
std::map<std::string, std::string> LabelsByDevice() {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/dev/disk/by-label", ec)) {
    fs::path target = fs::canonical(e.path(), ec);
    if (!ec) out[target.string()] = Unescape(e.path().filename().string());
  }
  return out;
}

}  // namespace

std::vector<DiskFacts> ListDisks() {
  std::vector<DiskFacts> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename().string();
    if (!IsDiskName(name)) continue;
    DiskFacts d;
    d.name = name;
    d.devicePath = "/dev/" + name;
    // sysfs counts "size" in 512-byte units whatever the logical sector size, so this number must
    // not be multiplied by logicalSectorSize.
    d.sectors = ReadNumber(e.path() / "size");
    if (name.rfind("loop", 0) == 0) {
      d.backingFile = ReadLine(e.path() / "loop" / "backing_file");
      if (d.backingFile.empty()) continue;  // an unused loop device
    }
    if (d.sectors == 0) continue;
    // A missing or odd value leaves the default of 512 in place; 4096, for example, passes all
    // three tests.
    if (const uint64_t ls = ReadNumber(e.path() / "queue" / "logical_block_size"); ls >= 512 && ls % 512 == 0 && ls <= 65536)
      d.logicalSectorSize = static_cast<uint32_t>(ls);
    if (auto props = QueryDeviceProperties(d.devicePath)) {
      d.usb = props->usb;
      d.rotational = props->rotational;
      const std::string n = DeviceDisplayName(*props);
      d.displayName = n == " " ? std::string() : n;
    } else {
      // Without a usable node in /dev, the bus and rotation are still taken from sysfs; the name
      // stays empty here and becomes the device path below.
      const fs::path real = fs::canonical(e.path(), ec);
      d.usb = real.string().find("/usb") != std::string::npos;
      d.rotational = ReadLine(e.path() / "queue" / "rotational") == "1";
    }
    if (!d.backingFile.empty()) d.displayName = "Loop " + d.backingFile;
    if (d.displayName.empty()) d.displayName = d.devicePath;
    out.push_back(d);
  }
  // Names sort as text, so "sdaa" comes before "sdb" and "nvme10n1" before "nvme2n1".
  std::sort(out.begin(), out.end(), [](const DiskFacts& a, const DiskFacts& b) { return a.name < b.name; });
  return out;
}

std::vector<PartitionFacts> ListPartitionsOf(const std::string& diskName) {
  std::vector<PartitionFacts> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path("/sys/block") / diskName, ec)) {
    // The disk's folder also holds subfolders such as "queue"; a file named "partition" marks
    // those that are partitions.
    if (!fs::exists(e.path() / "partition", ec)) continue;
    PartitionFacts p;
    p.devicePath = "/dev/" + e.path().filename().string();
    p.startSector = ReadNumber(e.path() / "start");
    p.sectors = ReadNumber(e.path() / "size");
    out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const PartitionFacts& a, const PartitionFacts& b) { return a.startSector < b.startSector; });
  return out;
}

namespace {

// The sysfs folder of a block device node, or empty.
fs::path SysfsOfNode(const std::string& devicePath) {
  struct stat st{};
  if (stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  std::error_code ec;
  // Resolving the major:minor link gives the real folder, whose last component is the kernel's
  // name for the device and whose parent, for a partition, is the disk.
  fs::path sys = fs::canonical(StrFormat("/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev)), ec);
  return ec ? fs::path{} : sys;
}

}  // namespace

std::vector<PartitionFacts> KernelPartitionsOf(const std::string& devicePath) {
  const fs::path sys = SysfsOfNode(devicePath);
  std::error_code ec;
  if (sys.empty() || fs::exists(sys / "partition", ec)) return {};
  return ListPartitionsOf(sys.filename().string());
}

uint32_t LogicalSectorSize(const std::string& devicePath) {
  fs::path sys = SysfsOfNode(devicePath);
  if (sys.empty()) return 0;
  std::error_code ec;
  // The "queue" folder exists for the disk alone, so a partition has to go up one level first.
  if (fs::exists(sys / "partition", ec)) sys = sys.parent_path();
  const uint64_t n = ReadNumber(sys / "queue" / "logical_block_size");
  return n >= 512 && n % 512 == 0 && n <= 65536 ? static_cast<uint32_t>(n) : 0;
}

std::optional<VolumeFacts> MountedVolumeOf(const std::string& devicePath) {
  struct stat want{};
  if (stat(devicePath.c_str(), &want) != 0 || !S_ISBLK(want.st_mode)) return std::nullopt;
  for (auto& v : ListMountedVolumes()) {
    struct stat st{};
    if (stat(v.devicePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == want.st_rdev) return v;
  }
  return std::nullopt;
}

// Fields are split at blanks before unescaping, because a blank inside a path is still written as
// \040 then. The optional fields vary in number, so type and source are found from the "-": in "36
// 25 8:17 / /media/card rw shared:1 - vfat /dev/sdb1 rw" the mount point is f[4], the dash f[7],
// the type f[8] and the source f[9].
bool ParseMountInfoLine(const std::string& line, std::string& mountPoint, std::string& fsType, std::string& source) {
  // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
  std::istringstream in(line);
  std::vector<std::string> f;
  std::string w;
  while (in >> w) f.push_back(w);
  auto dash = std::find(f.begin(), f.end(), "-");
  if (f.size() < 5 || dash == f.end() || std::distance(dash, f.end()) < 3) return false;
  mountPoint = Unescape(f[4]);
  fsType = *(dash + 1);
  source = Unescape(*(dash + 2));
  return true;
}

std::vector<VolumeFacts> ListMountedVolumes() {
  std::vector<VolumeFacts> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  const auto labels = LabelsByDevice();
  while (std::getline(in, line)) {
    VolumeFacts v;
    std::string source;
    if (!ParseMountInfoLine(line, v.mountPoint, v.fsTypeName, source) || source.rfind("/dev/", 0) != 0) continue;
    struct stat st{};
    if (stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    // Later mounts of the same source, bind mounts included, are dropped, so the first one listed
    // supplies the mount point.
    if (std::any_of(out.begin(), out.end(), [&](const VolumeFacts& o) { return o.devicePath == source; })) continue;
    std::error_code ec;
    fs::path sys = fs::canonical(StrFormat("/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev)), ec);
    if (ec) continue;
    // A file system placed directly on a whole disk has no "start" file, and its startSector stays
    // 0.
    if (fs::exists(sys / "partition", ec)) {
      v.diskName = sys.parent_path().filename().string();
      v.startSector = ReadNumber(sys / "start");
    } else {
      v.diskName = sys.filename().string();
    }
    if (!IsDiskName(v.diskName)) continue;  // device-mapper and other stacked devices
    v.devicePath = source;
    v.sectors = ReadNumber(sys / "size");
    struct statvfs sv{};
    if (statvfs(v.mountPoint.c_str(), &sv) == 0) {
      v.totalBytes = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
      // f_bavail leaves out blocks reserved for root, so free and used bytes need not add up to
      // the total.
      v.freeBytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    }
    // If the path cannot be resolved, the lookup key is empty, matches no entry and leaves the
    // label empty.
    if (auto it = labels.find(fs::canonical(source, ec).string()); it != labels.end()) v.label = it->second;
    out.push_back(v);
  }
  return out;
}

}  // namespace kestrun::platform
