// The program's persistent values ("RunNum", "ServeCode", "Detail",
// "JoinImproveSoft", "RunInfo"), kept as "name=value" lines in a settings
// file in the user's config folder: <config>/<Company>/<LocalName>/settings.
// Values are strings; a read finds only a value that exists and is not
// empty. Writes replace the file atomically, and only when the value
// changes. Thread-safe.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace kestrun {

class Config;

class Settings {
 public:
  explicit Settings(std::string filePath) : path_(std::move(filePath)) {}
  // <userConfigDir>/<Company>/<LocalName>/settings from the configuration.
  static std::string DefaultPath(const Config& config, const std::string& userConfigDir);

  std::optional<std::string> ReadValue(const std::string& name) const;
  bool WriteValue(const std::string& name, const std::string& value);
  const std::string& path() const { return path_; }
  // While set, nothing is written (the settings file lies on the medium
  // being recovered); reads go on.
  void SetReadOnly(bool readOnly) { readOnly_ = readOnly; }

 private:
  std::string path_;
  mutable std::mutex lock_;
  std::atomic<bool> readOnly_{false};
};

uint32_t NextRunNumber(Settings& settings);
std::string GetServiceCode(Settings& settings);
std::string GetDetailCode(const Settings& settings);
bool ImproveJoined(const Settings& settings);

}  // namespace kestrun
