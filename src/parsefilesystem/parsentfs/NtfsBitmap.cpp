/*
 * Finds an NTFS volume's free space in two steps that share only the bitmap bytes. The first
 * locates the MFT from the boot sector, reads record 6 and takes its $DATA value. The second reads
 * no disk: it turns each chunk into a cluster range and keeps the chunk at its first clear bit.
 */
#include "parsefilesystem/parsentfs/NtfsBitmap.h"

#include "parsefilesystem/parsentfs/NtfsRecord.h"

namespace kestrun {

bool ReadNtfsClusterBitmap(SectorSource& source, const uint8_t* boot, uint64_t start, std::vector<uint8_t>& bitmap) {
  const NtfsGeometry g = ReadNtfsGeometry(boot, start);
  std::vector<SectorExtent> mft;
  if (g.sectorsPerCluster == 0 || !LocateMft(source, g, mft)) return false;
  const auto pieces = MftRecordPieces(mft, 6, g.RecordSectors());
  std::vector<uint8_t> rec;
  if (pieces.empty() || !ReadRecordPieces(source, pieces, rec, g.recordBytes)) return false;
  ByteView r(rec.data(), rec.size());
  // One bit per cluster: the size follows from the volume, with a hard cap.
  const uint64_t clusters = g.totalSectors / g.sectorsPerCluster + 1;
  const size_t limit = static_cast<size_t>(std::min<uint64_t>((clusters + 7) / 8, 512ull << 20));
  return r.startsWith("FILE") && ReadAttributeValue(source, g, r, kAttrData, limit, bitmap) && !bitmap.empty();
}

std::vector<uint64_t> ChunksWithFreeClusters(const std::vector<uint8_t>& bitmap, uint64_t start, uint64_t sectors,
                                             uint32_t c, uint64_t scanFirst, uint64_t scanLast) {
  std::vector<uint64_t> out;
  if (c == 0 || sectors == 0) return out;
  const uint64_t end = start + sectors;  // one past the partition's last sector
  auto isFree = [&](uint64_t cluster) {
    const uint64_t byte = cluster / 8;
    // Clusters past the bitmap's end count as free, so a short bitmap keeps chunks rather than
    // dropping them.
    return byte >= bitmap.size() || !(bitmap[byte] & (1u << (cluster % 8)));
  };
  for (uint64_t lba = scanFirst; lba <= scanLast; lba += 16384) {
    const uint64_t chunkEnd = lba + 16384;
    if (chunkEnd <= start || lba >= end) continue;  // wholly outside the partition
    // Rounded up: with start 63 and 8-sector clusters, chunk 16384 begins at cluster 2041, because
    // cluster 2040 starts at sector 16383, in the chunk before.
    const uint64_t firstCluster = lba <= start ? 0 : (lba - start + c - 1) / c;
    const uint64_t lastCluster = (std::min(chunkEnd, end) - 1 - start) / c;
    bool free = false;
    for (uint64_t k = firstCluster; k <= lastCluster && !free;) {
      // Needs all eight clusters inside the range; otherwise a neighbouring chunk's bits would
      // decide.
      if (k % 8 == 0 && k + 7 <= lastCluster) {  // a whole byte at a time
        free = k / 8 >= bitmap.size() || bitmap[k / 8] != 0xFF;
        k += 8;
      } else {
        free = isFree(k);
        ++k;
      }
    }
    if (free) out.push_back(lba);
  }
  return out;
}

}  // namespace kestrun
