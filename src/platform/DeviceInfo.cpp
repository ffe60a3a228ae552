/*
 * Finds a device's sysfs folder from its node and reads its identity and bus from there;
 * attributes that are absent come back as empty strings.
 */
#include "platform/DeviceInfo.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>

#include "base/StrFormat.h"

namespace kestrun::platform {
namespace fs = std::filesystem;
namespace {

std::string ReadTrimmed(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

}  // namespace

std::optional<DeviceProperties> QueryDeviceProperties(const std::string& devicePath) {
  struct stat st{};
  if (stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  // Going by device number makes links to a node work too; the resolved path also spells out the
  // buses above the device, which the "/usb" test below relies on.
  fs::path dev = fs::canonical(StrFormat("/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev)), ec);
  if (ec) return std::nullopt;
  // A partition's sysfs folder sits inside its disk's folder.
  if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
  DeviceProperties p;
  p.sysfsDir = dev.string();
  p.vendor = ReadTrimmed(dev / "device" / "vendor");
  p.model = ReadTrimmed(dev / "device" / "model");
  if (p.model.empty()) p.model = ReadTrimmed(dev / "device" / "name");  // mmc cards
  p.serial = ReadTrimmed(dev / "device" / "serial");
  // Some drivers, such as virtio block, put the serial in the disk's own folder.
  if (p.serial.empty()) p.serial = ReadTrimmed(dev / "serial");
  p.usb = dev.string().find("/usb") != std::string::npos;
  p.rotational = ReadTrimmed(dev / "queue" / "rotational") == "1";
  return p;
}

std::string DeviceDisplayName(const DeviceProperties& p) {
  if (p.model.empty()) return {};  // a vendor id alone names nothing
  // An empty vendor adds no leading blank.
  std::string name = p.vendor.empty() ? p.model : p.vendor + " " + p.model;
  if (name.size() > 4095) name.resize(4095);
  return name;
}

}  // namespace kestrun::platform
