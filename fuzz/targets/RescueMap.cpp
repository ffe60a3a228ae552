// Fuzz entry: the rescue map reader over arbitrary text, for an image whose
// size comes from the first bytes; what it accepts must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/imaging/RescueMap.h"

int FuzzRescueMap(const uint8_t* data, size_t size) {
  using namespace kestrun;
  uint64_t imageBytes = 1u << 20;
  if (size >= 2) {
    imageBytes = (static_cast<uint64_t>(data[0]) << 8 | data[1]) * 512;
    data += 2;
    size -= 2;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RescueMap map;
  std::string error;
  if (!RescueMap::Parse(text, imageBytes, map, error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // Blocks cover the image exactly, in order, and the counts agree.
  uint64_t at = 0, counted = 0;
  for (const MapBlock& b : map.Blocks()) {
    if (b.pos != at || b.size == 0) std::abort();
    at += b.size;
  }
  for (char c : std::string_view("?*/-+")) counted += map.Bytes(c);
  if (at != map.size() || counted != map.size()) std::abort();
  RescueMap back;
  if (!RescueMap::Parse(map.Format("fuzz"), imageBytes, back, error) || back.Blocks() != map.Blocks()) std::abort();
  return 0;
}
