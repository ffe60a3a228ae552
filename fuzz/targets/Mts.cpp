// Fuzz entry for transport streams: the packet walker over the bytes as a
// medium fed in chunks (a chunk missing now and then), the joining of runs
// (those found, and records made up from the bytes, so long chains and
// odd counters are reached), and the carving walk of types 88 and 143.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "content/Carving.h"
#include "content/FileTypes.h"
#include "content/Mts.h"

using namespace kestrun;

int FuzzMtsWalker(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t chunkSectors = 1 + data[0] % 8;
  const bool gap = data[1] & 1;
  const std::vector<uint8_t> medium(data + 2, data + 2 + (size - 2) / 512 * 512);
  const uint64_t sectors = medium.size() / 512;

  MtsFragmentScanner scanner;
  std::vector<MtsFragment> found;
  for (const uint32_t packetSize : {192u, 188u}) {
    MtsWalker w(packetSize, 64);
    for (uint64_t lba = 0; lba < sectors; lba += chunkSectors) {
      const uint64_t n = std::min<uint64_t>(chunkSectors, sectors - lba);
      if (gap && lba == chunkSectors) {
        w.Gap();
        continue;
      }
      w.Feed(medium.data() + lba * 512, n * 512, lba);
    }
    w.Gap();
    found.insert(found.end(), w.Fragments().begin(), w.Fragments().end());
  }
  for (uint64_t lba = 0; lba < sectors; lba += chunkSectors)
    scanner.ScanChunk(medium.data() + lba * 512, std::min<uint64_t>(chunkSectors, sectors - lba) * 512, lba);
  scanner.Finish();
  scanner.BuildFiles(nullptr, nullptr);
  BuildMtsFiles(found, nullptr, nullptr);

  // Records straight from the bytes: 26 each, sizes in sectors scaled up.
  std::vector<MtsFragment> made;
  for (size_t at = 2; at + 26 <= size && made.size() < 512; at += 26) {
    const uint8_t* p = data + at;
    MtsFragment f;
    uint32_t lba, sectorsIn;
    std::memcpy(&lba, p, 4);
    std::memcpy(&sectorsIn, p + 4, 4);
    f.startPos = uint64_t(lba) * 512 + p[8] % 4 * 64;
    f.endPos = f.startPos + uint64_t(sectorsIn % 8192) * 512 + p[9];
    for (int i = 0; i < 4; ++i) {
      f.startCc[i] = static_cast<int8_t>(int(p[10 + i] % 18) - 1);
      f.endCc[i] = static_cast<int8_t>(int(p[14 + i] % 18) - 1);  // 16 is out of range: refused
    }
    f.startBare = p[18] & 0x1F;
    f.packetSize = p[19] & 1 ? 188 : 192;
    made.push_back(f);
  }
  BuildMtsFiles(made, nullptr, nullptr);

  // The carving walk, over the bytes as they are.
  std::vector<uint8_t> window(data + 1, data + size);
  for (const uint32_t type : {uint32_t(kTypeMts), uint32_t(kTypeM2t)}) {
    CarveContext c;
    c.type = type;
    CarveWindow w{window.data(), 0, window.size(), (window.size() + 511) / 512, nullptr};
    if (ValidateHit(c, w) == kCarveMore) ValidateHit(c, w);
  }
  return 0;
}
