// Serves bytes in memory as a disk under a name, so parsers can be driven by
// fuzz inputs and tools through the ordinary sector source.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "io/PartInfo.h"
#include "io/SectorSource.h"
#include "platform/MemoryDevice.h"

namespace kestrun {

// After this, OpenSource on MemoryDiskRegion(name, ...) reads the bytes;
// every other path opens as before.
inline void ServeMemoryDisk(ReadContext& ctx, const std::string& name, std::shared_ptr<const std::vector<uint8_t>> bytes) {
  DeviceOpener previous = ctx.opener;
  ctx.opener = [name, bytes, previous](const std::string& path,
                                       int* error) -> std::shared_ptr<platform::BlockDevice> {
    if (path == name) return std::make_shared<platform::MemoryBlockDevice>(bytes);
    return previous ? previous(path, error) : nullptr;
  };
}

inline PartInfo MemoryDiskRegion(const std::string& name, uint64_t sizeBytes) {
  PartInfo p;
  p.devicePath = name;
  p.title = name;
  p.sourceKind = kSourceImageFile;
  p.scopePath = name;
  p.deviceSectors = sizeBytes / kSectorSize;
  p.sectorCount = p.deviceSectors;
  return p;
}

}  // namespace kestrun
