#include "config/Settings.h"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include "base/Identity.h"
#include "config/Config.h"
#include "platform/ImageFile.h"
#include "platform/SafeFile.h"

namespace kestrun {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxSettingsBytes = 1 << 20;

// Folder names from the configuration never steer the path elsewhere.
std::string SafeComponent(std::string s) {
  for (auto& c : s)
    if (c == '/' || c == '\0') c = '_';
  // An empty name would drop a folder level, and ".." would climb one.
  if (s.empty() || s == "." || s == "..") s = "Kestrun";
  return s;
}

std::vector<std::pair<std::string, std::string>> Parse(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  // Only a regular file of sane size is read: a FIFO or a device in its
  // place reads as no settings, never as a wait or an endless read.
  std::string text;
  int error = 0;
  if (!platform::ReadSmallFile(path, kMaxSettingsBytes, text, &error)) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

}  // namespace

std::string Settings::DefaultPath(const Config& config, const std::string& userConfigDir) {
  return (fs::path(userConfigDir) / SafeComponent(config.GetSoftCfg("Company")) /
          SafeComponent(config.GetSoftCfg("LocalName")) / "settings")
      .string();
}

std::optional<std::string> Settings::ReadValue(const std::string& name) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& [k, v] : Parse(path_))
    if (k == name && !v.empty()) return v;
  return std::nullopt;
}

bool Settings::WriteValue(const std::string& name, const std::string& value) {
  if (readOnly_ || name.find_first_of("=\n") != std::string::npos || value.find('\n') != std::string::npos) return false;
  std::lock_guard<std::mutex> lock(lock_);
  auto entries = Parse(path_);
  bool replaced = false, changed = false;
  for (auto& e : entries)
    if (e.first == name) {
      changed = changed || e.second != value;
      e.second = value;
      replaced = true;
    }
  // The file is touched only when a value changes: it may lie on a disk
  // that should see as few writes as possible.
  if (replaced && !changed) return true;
  if (!replaced) entries.emplace_back(name, value);
  std::error_code ec;
  fs::create_directories(fs::path(path_).parent_path(), ec);
  // Replaced whole, and never through a link or over a device or FIFO.
  std::string text;
  for (const auto& [k, v] : entries) text += k + '=' + v + '\n';
  platform::SafeFileWriter out(path_);
  return out.Open() && out.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()) && out.Commit();
}

uint32_t NextRunNumber(Settings& settings) {
  std::string store;
  uint32_t n = NextRunNumberFrom(settings.ReadValue("RunNum"), store);
  // The result is ignored: in read-only mode the number is still returned but not stored.
  settings.WriteValue("RunNum", store);
  return n;
}

std::string GetServiceCode(Settings& settings) {
  auto stored = settings.ReadValue("ServeCode");
  // A usable stored code is returned as it is; otherwise ten-way random digits feed a new one,
  // which is then stored.
  if (IsStoredServiceCodeUsable(stored)) return *stored;
  std::random_device rd;
  std::mt19937 gen(rd());
  std::string code = MakeServiceCode([&] { return static_cast<unsigned>(gen() % 10); });
  settings.WriteValue("ServeCode", code);
  return code;
}

std::string GetDetailCode(const Settings& settings) { return DetailCodeFrom(settings.ReadValue("Detail")); }

bool ImproveJoined(const Settings& settings) { return settings.ReadValue("JoinImproveSoft").value_or("") == "1"; }

}  // namespace kestrun
