// exFAT volumes rebuilt from directory sectors a deep scan found, when the
// boot region is gone: each directory hit carries a short summary; after the
// scan, groups of hits join the exFAT partitions they lie in, and the rest
// are sorted into volumes whose cluster size and heap start are voted from
// their subdirectories.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "io/SectorSource.h"
#include "results/NodeTable.h"

namespace kestrun {

struct ExfatDirItem {
  uint8_t type = 0;  // 231 for a subdirectory, else a file type id
  uint32_t firstCluster = 0;
  uint32_t length = 0;
  uint32_t created = 0;
};

struct ExfatDirSummary {
  uint32_t kind = 0;  // 1 a root directory's start, 2 the start of entry sets, 0 other
  uint64_t sector = 0;
  uint32_t sectorSpan = 0;
  uint32_t earliestCreated = 0;
  uint32_t lowestCluster = 0;
  uint32_t highestCluster = 0;
  uint32_t dirLength = 0;
  uint32_t dirLengthCount = 0;
  std::vector<ExfatDirItem> items;  // at most 24
};

ExfatDirSummary MakeExfatDirSummary(const uint8_t* bytes, size_t length, uint64_t sector);
// Finds exFAT directory sectors in [first, first + count) as the deep scan's
// recogniser would, each measured and summarised. In LBA order.
void CollectExfatStructures(SectorSource& source, uint64_t first, uint64_t count, std::vector<ExfatDirSummary>& out);

struct ExfatRebuildContext {
  std::string devicePath;
  std::string lostFolderName = "FileLost";
  std::set<uint64_t>* visited = nullptr;
};
// Attaches groups to known exFAT partitions and appends rebuilt volumes
// (fsType 16) to `partitions`.
void GetExfatPartInfo(SectorSource& source, const std::vector<ExfatDirSummary>& groups, std::vector<PartInfo>& partitions,
                      const ExfatRebuildContext& context);

}  // namespace kestrun
