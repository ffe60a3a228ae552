// Fixture images for tests: decompressed once from tests/fixtures/*.img.xz
// into the build tree (safe when several test processes ask at once).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrun::test {

inline std::string FixtureImage(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KESTRUN_BIN_DIR) / ".." / "fixtures";
  const fs::path img = dir / (name + ".img");
  const fs::path xz = fs::path(KESTRUN_SOURCE_DIR) / "tests" / "fixtures" / (name + ".img.xz");
  std::error_code ec;
  if (!fs::exists(img, ec) || fs::last_write_time(img, ec) < fs::last_write_time(xz, ec)) {
    fs::create_directories(dir, ec);
    const fs::path tmp = dir / (name + ".img." + std::to_string(getpid()));
    const std::string cmd = "xz -dc '" + xz.string() + "' > '" + tmp.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    fs::rename(tmp, img, ec);
  }
  return img.string();
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kestrun::test
