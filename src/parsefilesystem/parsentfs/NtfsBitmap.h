// Which chunks of an NTFS partition can hold deleted data: those with at
// least one free cluster in the volume's cluster bitmap ($Bitmap, record 6).
#pragma once

#include <cstdint>
#include <vector>

#include "io/SectorSource.h"

namespace kestrun {

// Reads the whole cluster bitmap of the NTFS partition whose boot sector is
// given (at partitionStart on the source). False when it cannot be read.
bool ReadNtfsClusterBitmap(SectorSource& source, const uint8_t* bootSector, uint64_t partitionStart,
                           std::vector<uint8_t>& bitmap);
// Chunk LBAs from scanFirst to scanLast (16384-sector steps) that overlap the
// partition [start, start + sectors) and contain a free cluster.
std::vector<uint64_t> ChunksWithFreeClusters(const std::vector<uint8_t>& bitmap, uint64_t start, uint64_t sectors,
                                             uint32_t sectorsPerCluster, uint64_t scanFirst, uint64_t scanLast);

}  // namespace kestrun
