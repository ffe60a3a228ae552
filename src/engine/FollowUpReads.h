// Follow-up reads of a large whole-disk scan: where a boot sector found at
// LBA L suggests that more of its file system (the backup boot sector, the
// volume's end, an earlier start) lies, so those chunks are read first.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrun {

enum class BootKind { kNtfs, kFat };

// totalSectors: NTFS total sectors (u64 at boot-sector offset 40) or the FAT
// 32-bit total (offset 32). Results are chunk LBAs to queue, in order.
inline void AppendBootFollowUps(BootKind kind, uint64_t lba, uint64_t totalSectors, std::vector<uint64_t>& out) {
  constexpr uint64_t kChunk = 16384;
  constexpr uint64_t kLimit = 1ULL << 48;  // beyond: "nowhere"
  if (lba > kChunk) out.push_back(lba - kChunk);
  if (totalSectors == 0 || totalSectors >= kLimit) return;
  out.push_back(lba + totalSectors);
  out.push_back(lba + totalSectors + kChunk);
  if (kind == BootKind::kNtfs && lba > totalSectors) {
    out.push_back(lba - totalSectors);
    if (lba - totalSectors >= kChunk) out.push_back(lba - totalSectors - kChunk);
  }
}

}  // namespace kestrun
