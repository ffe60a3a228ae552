// Fuzz entry: the input is a whole disk; walk its partition tables and
// confirm the boot sectors it holds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/MemoryDisk.h"
#include "parsefilesystem/PartitionTable.h"

int FuzzPartitions(const uint8_t* data, size_t size) {
  using namespace kestrun;
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  ReadContext ctx;
  ctx.smallReadTimeoutMs = ctx.largeReadTimeoutMs = 10000;
  ServeMemoryDisk(ctx, "fuzz", bytes);
  PartInfo disk = MemoryDiskRegion("fuzz", size);
  // Pretend the disk is large so tables may point far; reads there fail.
  disk.deviceSectors = disk.sectorCount = 1ull << 32;
  SectorSource source(ctx);
  if (!OpenSource(disk, source)) return 0;
  ListPartitions(disk, source);
  for (uint64_t lba = 0; lba * 512 + 512 <= size && lba < 64; ++lba) {
    PartInfo p;
    BuildFromBootSector(source, data + lba * 512, lba, p);
  }
  return 0;
}
