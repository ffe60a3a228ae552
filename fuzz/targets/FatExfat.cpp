// Fuzz entries for FAT and exFAT: directory buffers, and whole volumes served
// from memory (chains that loop, folders that contain themselves, sizes past
// the end).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/MemoryDisk.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/parseexfat/ExfatEntrySet.h"
#include "parsefilesystem/parseexfat/ExfatRebuild.h"
#include "parsefilesystem/parseexfat/ExfatTree.h"
#include "parsefilesystem/parsefat/FatTree.h"

using namespace kestrun;

int FuzzFatDirectory(const uint8_t* data, size_t size) {
  IsFatDirectorySector(data, size);
  PartInfo p;
  p.fsType = kFsFat32;
  // Offset 13 of a FAT boot sector holds the sectors per cluster; here a cluster is one sector.
  p.bootSector[13] = 1;
  // The root has to be in the table first, because the entries parsed next are given kRootId as
  // their parent.
  AddRootAndLost(p, "Lost");
  ParseDirectoryEntries(p, data, size, kRootId, true, false);
  return 0;
}

int FuzzExfatEntrySets(const uint8_t* data, size_t size) {
  std::vector<uint8_t> sector(512, 0);
  // At most one sector is taken: a 700-byte input gives its first 512 bytes, a 10-byte input
  // leaves 502 zeros behind it.
  std::copy(data, data + std::min<size_t>(size, 512), sector.begin());
  IsValidEntrySetSector(sector.data(), 0);
  IsValidEntrySetSector(sector.data(), 3);
  LooksLikeExfatRootSector(sector.data());
  PartInfo p;
  p.fsType = kFsExfat;
  // In an exFAT boot sector this byte is a shift, not a count: 3 means 1 << 3 = 8 sectors per
  // cluster.
  p.bootSector[109] = 3;
  AddRootAndLost(p, "Lost");
  std::vector<ExfatDirRef> folders;
  // The raw input goes in here, not the padded sector, so sets longer than 512 bytes and buffers
  // cut short are reached too.
  ParseEntrySets(p, data, size, kRootId, true, folders);
  MakeExfatDirSummary(data, size, 100);
  return 0;
}

// The input is a volume image starting with its boot sector.
int FuzzFatVolume(const uint8_t* data, size_t size) {
  // The boot sector tests and the copy into p.bootSector read a full 512 bytes.
  if (size < 512) return 0;
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  ReadContext ctx;
  ServeMemoryDisk(ctx, "vol", bytes);
  PartInfo disk = MemoryDiskRegion("vol", size);
  SectorSource s(ctx);
  if (!OpenSource(disk, s)) return 0;
  PartInfo p = disk;
  std::copy(data, data + 512, p.bootSector.begin());
  if (IsFat16BootSector(data) || IsFat32BootSector(data)) {
    // A sector that passes both FAT tests is taken as FAT32.
    p.fsType = IsFat32BootSector(data) ? kFsFat32 : kFsFat16;
    // Only ids 6 to 63 are asked for their extents, at most 58 calls, so a volume with a large
    // node table stays quick.
    if (ParseFatPartition(s, p, FatTreeContext{}))
      for (uint32_t id = 6; id < p.nodeCount && id < 64; ++id) GetFileFrags(p, id);
  } else if (IsExfatBootSector(data)) {
    p.fsType = kFsExfat;
    if (ParseExfatPartition(s, p, ExfatTreeContext{}))
      for (uint32_t id = 6; id < p.nodeCount && id < 64; ++id) GetFileFrags(p, id);
  }
  return 0;
}

#include "parsefilesystem/parsefat/FatRebuild.h"

int FuzzFatDirDigest(const uint8_t* data, size_t size) {
  std::vector<uint8_t> sector(512, 0);
  std::copy(data, data + std::min<size_t>(size, 512), sector.begin());
  FatDirDigest d;
  MakeFatDirDigest(sector.data(), d);
  uint64_t length = 0;
  // The table measurement gets the input at its true length, while the digest above needs exactly
  // one sector.
  MeasureFatTable(data, size, length);
  return 0;
}
