/*
 * Turns the size fields of an NTFS boot sector into bytes and 512-byte sectors, and writes a
 * cluster size back in the same encoding. The sector size feeds the cluster size, which feeds
 * record sizes counted in clusters. An unusable sector or cluster field gives 0, and that 0
 * carries through to the sizes built on it.
 */
#include "parsefilesystem/parsentfs/NtfsGeometry.h"

#include <bit>

namespace kestrun {
namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Record and index sizes: clusters when positive, 2^-n bytes when negative.
uint32_t RecordSize(const uint8_t* boot, int at) {
  const int8_t v = static_cast<int8_t>(boot[at]);
  uint64_t bytes = 0;
  if (v > 0) {
    bytes = static_cast<uint64_t>(v) * NtfsClusterBytes(boot);
  } else if (v < 0 && v >= -31) {
    bytes = 1ull << -v;
  }
  return bytes >= 1024 && bytes <= 65536 && std::has_single_bit(bytes) ? static_cast<uint32_t>(bytes) : 0;
}

}  // namespace

uint32_t NtfsBytesPerSector(const uint8_t* boot) {
  const uint16_t b = U16(boot + 11);
  return b == 0 ? 512 : b;
}

uint32_t NtfsClusterBytes(const uint8_t* boot) {
  const uint32_t bps = NtfsBytesPerSector(boot);
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) return 0;
  const uint8_t c = boot[13];
  // Stays 0 for a field of 0 or 0x81 to 0xF3, so the product below is 0 and the size is refused.
  uint64_t sectors = 0;
  if (c >= 1 && c <= 0x80) {
    if (!std::has_single_bit(c)) return 0;
    sectors = c;
  } else if (c >= 0xF4) {
    sectors = 1ull << (256 - c);
  }
  const uint64_t bytes = sectors * bps;
  return bytes != 0 && bytes <= kMaxNtfsClusterBytes ? static_cast<uint32_t>(bytes) : 0;
}

uint32_t NtfsClusterSectors(const uint8_t* boot) { return NtfsClusterBytes(boot) / 512; }

uint32_t NtfsRecordBytes(const uint8_t* boot) { return RecordSize(boot, 64); }
uint32_t NtfsIndexBlockBytes(const uint8_t* boot) { return RecordSize(boot, 68); }

uint64_t NtfsVolumeSectors(const uint8_t* boot) {
  uint64_t total = 0;
  for (int i = 7; i >= 0; --i) total = (total << 8) | boot[40 + i];
  const uint64_t scale = NtfsBytesPerSector(boot) / 512;
  // A sector size under 512 scales to 0, which the next line would divide by.
  if (scale == 0) return 0;
  return total > UINT64_MAX / scale ? UINT64_MAX : total * scale;
}

bool NtfsSizesOk(const uint8_t* boot) { return NtfsClusterBytes(boot) != 0 && NtfsRecordBytes(boot) != 0; }

void PutNtfsClusterSectors(uint8_t* boot, uint32_t sectors) {
  boot[11] = 0x00;
  boot[12] = 0x02;
  if (sectors <= 0x80) {
    boot[13] = static_cast<uint8_t>(sectors);
  } else {
    // For 256 sectors the exponent is 8 and the byte 248 (0xF8), which NtfsClusterBytes reads back
    // as 2^8.
    boot[13] = static_cast<uint8_t>(256 - std::countr_zero(sectors));
  }
}

}  // namespace kestrun
