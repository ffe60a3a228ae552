// Shared by the preview tests: a reader over bytes in memory that records
// what it was asked for, and the fixture files under tests/fixtures/preview.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "content/preview/Preview.h"

namespace kestrun::testing {

struct MemoryFile {
  std::vector<uint8_t> bytes;
  uint64_t served = UINT64_MAX;  // bytes the medium gives before it fails
  std::vector<uint64_t> asked;   // lengths asked for, in order

  PreviewReader Reader() {
    return [this](const PreviewRequest&, uint8_t* buffer, uint64_t length) -> uint64_t {
      asked.push_back(length);
      const uint64_t n = std::min({length, static_cast<uint64_t>(bytes.size()), served});
      if (n) std::memcpy(buffer, bytes.data(), static_cast<size_t>(n));
      return n;
    };
  }
};

inline std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

inline std::vector<uint8_t> ReadFixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(KESTRUN_SOURCE_DIR) / "tests/fixtures/preview" / name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline PreviewRequest Request(uint32_t type, uint64_t size, std::string name = "file", uint32_t kind = kPreviewFull) {
  return MakePreviewRequest(kind, 0, 1, 0, size, type, false, std::move(name));
}

}  // namespace kestrun::testing
