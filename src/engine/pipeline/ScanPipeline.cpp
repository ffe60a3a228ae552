#include "engine/pipeline/ScanPipeline.h"

#include <cstring>
#include <set>

#include "engine/ScanJob.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/parsefat/FatTree.h"
#include "parsefilesystem/parsentfs/NtfsBitmap.h"

namespace kestrun {

bool ScanPipeline::SelectDeletedDataChunks(ScanJob& job, const PartInfo& region, std::vector<uint64_t>& chunkLbas) {
  SectorSource source(job.engine().read);
  uint8_t boot[512];
  if (!OpenSource(region, source) || !ReadSectors(source, region.startLba, 1, boot)) return false;
  if (IsNtfsBootSector(boot)) {
    std::vector<uint8_t> bitmap;
    if (!ReadNtfsClusterBitmap(source, boot, region.startLba, bitmap)) return false;
    const uint64_t first = region.startLba / 16384 * 16384;
    const uint64_t last = (region.startLba + region.sectorCount) / 16384 * 16384;
    chunkLbas = ChunksWithFreeClusters(bitmap, region.startLba, region.sectorCount, boot[13], first, last);
    return true;
  }
  if (IsFat16BootSector(boot) || IsFat32BootSector(boot)) {
    PartInfo fat = region;
    std::memcpy(fat.bootSector.data(), boot, 512);
    std::set<uint64_t> visited;
    if (!ReadFat(source, fat, visited)) return false;
    const uint64_t first = region.startLba / 16384 * 16384;
    const uint64_t last = (region.startLba + region.sectorCount) / 16384 * 16384;
    chunkLbas = ChunksWithFreeFatClusters(fat, first, last);
    return true;
  }
  return false;  // exFAT and the rest: every chunk qualifies
}

}  // namespace kestrun
