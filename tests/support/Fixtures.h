// Fixture images for tests: decompressed once from tests/fixtures/*.img.xz
// into the build tree (safe when several test processes ask at once).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kestrun::test {

// xz -dc into a file whose all-zero blocks are left as holes: table
// fixtures are mostly zeros over a large disk.
inline bool DecompressSparse(const std::string& xz, const std::string& out) {
  FILE* in = popen(("xz -dc '" + xz + "'").c_str(), "r");
  if (!in) return false;
  FILE* f = std::fopen(out.c_str(), "wb");
  std::vector<char> block(1 << 16);
  const std::vector<char> zeros(block.size(), 0);
  off_t size = 0;
  bool ok = f != nullptr;
  for (size_t n; ok && (n = std::fread(block.data(), 1, block.size(), in)) > 0; size += static_cast<off_t>(n)) {
    if (n == block.size() && std::memcmp(block.data(), zeros.data(), n) == 0)
      ok = std::fseek(f, static_cast<long>(n), SEEK_CUR) == 0;
    else
      ok = std::fwrite(block.data(), 1, n, f) == n;
  }
  ok = pclose(in) == 0 && ok;
  if (f) ok = std::fflush(f) == 0 && ftruncate(fileno(f), size) == 0 && std::fclose(f) == 0 && ok;
  return ok;
}

inline std::string FixtureImage(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KESTRUN_BIN_DIR) / ".." / "fixtures";
  const fs::path img = dir / (name + ".img");
  const fs::path xz = fs::path(KESTRUN_SOURCE_DIR) / "tests" / "fixtures" / (name + ".img.xz");
  std::error_code ec;
  if (!fs::exists(img, ec) || fs::last_write_time(img, ec) < fs::last_write_time(xz, ec)) {
    fs::create_directories(dir, ec);
    const fs::path tmp = dir / (name + ".img." + std::to_string(getpid()));
    if (!DecompressSparse(xz.string(), tmp.string())) return {};
    fs::rename(tmp, img, ec);
  }
  return img.string();
}

inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kestrun::test
