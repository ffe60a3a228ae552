// FAT32 volumes rebuilt from what a deep scan found when their boot sector
// (or the tables around it) is gone: directory sectors become runs, runs that
// lie in a known FAT32 partition join it, and the data start and cluster size
// of lost volumes are voted from the "." entries of their subdirectories.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "io/SectorSource.h"
#include "results/NodeTable.h"

namespace kestrun {

struct FatDirDigest {
  uint32_t sectorForm = 3;  // 1 root start (label first), 2 subdirectory start (".", ".."), 3 other
  uint32_t entryTime = 0;
  uint32_t dotCluster = 0;
  uint32_t dotdotCluster = 0;
  uint32_t maxCluster = 0;
  uint8_t shortCount = 0, longCount = 0, dirCount = 0;
};
// False when the sector is rejected.
bool MakeFatDirDigest(const uint8_t* sector, FatDirDigest& out);

enum class TableMeasure { kNeedMore = 3, kMeasured = 4, kNotATable = 5 };
// A FAT32 table from its first sector on; length in bytes when measured.
TableMeasure MeasureFatTable(const uint8_t* bytes, size_t count, uint64_t& length);

// What the deep scan found, in LBA order.
struct FatHit {
  uint64_t lba = 0;
  uint32_t kind = 0;  // 229 directory sector, 228 FAT32 table start
  FatDirDigest digest;
  TableMeasure status = TableMeasure::kNotATable;
  uint64_t length = 0;
};
// Finds FAT directory sectors and FAT32 tables in [first, first + count).
void CollectFatStructures(SectorSource& source, uint64_t first, uint64_t count, std::vector<FatHit>& hits);

struct DirRun {
  uint64_t first = 0;
  uint32_t length = 0;
  FatDirDigest digest;
};
struct RootVote {
  uint64_t votes = 0;
  uint64_t dataStart = 0;
  uint32_t clusterSectors = 0;
};
struct FatTableCandidate {
  uint64_t first = 0;
  std::vector<uint8_t> bytes;
};

std::vector<DirRun> GatherDirRuns(const std::vector<FatHit>& hits, const std::set<uint64_t>& visited);
std::vector<RootVote> VoteDataStarts(const std::vector<DirRun>& runs);
// The FAT candidate that agrees with the tree of a root at `rootLba`, or none.
std::optional<size_t> MatchFatTable(SectorSource& source, uint64_t rootLba, uint32_t clusterSectors,
                                    const std::vector<FatTableCandidate>& tables);

struct FatRebuildContext {
  std::string devicePath;
  std::string lostFolderName = "FileLost";
  std::set<uint64_t>* visited = nullptr;
};
// The whole pass: adopts runs into known FAT32 partitions and appends the
// rebuilt ones (fsType 15) to `partitions`.
void FatRebuildPass(SectorSource& source, const std::vector<FatHit>& hits, std::vector<PartInfo>& partitions,
                    const FatRebuildContext& context);

}  // namespace kestrun
