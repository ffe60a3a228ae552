// Sizes read from an NTFS boot sector, in the 512-byte sectors that the rest
// of the program counts in. Pure functions over the sector's bytes.
//
//   off  size  field
//   11   2     bytes per sector: 512, 1024, 2048 or 4096
//   13   1     sectors per cluster: 1-128 as a count; 0xF4-0xFF (read as a
//              signed byte, -12 to -1) mean 2^12 .. 2^1 sectors, which is how
//              clusters above 64 KiB (up to 2 MiB) are written
//   40   8     total sectors (of the volume's own size)
//   64   1     FILE record size: a positive value counts clusters, a negative
//              one n gives 2^-n bytes (0xF6 = 1024)
//   68   1     index block size, encoded as the record size
//
// Records and index blocks are 1,024 to 4,096 bytes in practice; clusters
// 512 bytes to 2 MiB. A volume with 4,096-byte sectors is read in eight
// 512-byte sectors per volume sector.
#pragma once

#include <cstdint>

namespace kestrun {

constexpr uint32_t kMaxNtfsClusterBytes = 2u << 20;

// Bytes per volume sector; a made-up boot sector (bytes 11-12 zero) counts 512.
uint32_t NtfsBytesPerSector(const uint8_t* boot);
// Cluster size in bytes; 0 when the fields do not give a power of two up to 2 MiB.
uint32_t NtfsClusterBytes(const uint8_t* boot);
// 512-byte sectors per cluster; 0 when invalid.
uint32_t NtfsClusterSectors(const uint8_t* boot);
// FILE record and index block sizes in bytes; 0 unless a power of two from
// 1,024 to 65,536.
uint32_t NtfsRecordBytes(const uint8_t* boot);
uint32_t NtfsIndexBlockBytes(const uint8_t* boot);
// The volume's length in 512-byte sectors (saturating).
uint64_t NtfsVolumeSectors(const uint8_t* boot);
// Sector size, cluster size and record size all usable.
bool NtfsSizesOk(const uint8_t* boot);
// Writes a cluster size of `sectors` 512-byte sectors (a power of two) into a
// made-up boot sector with 512-byte sectors.
void PutNtfsClusterSectors(uint8_t* boot, uint32_t sectors);

}  // namespace kestrun
