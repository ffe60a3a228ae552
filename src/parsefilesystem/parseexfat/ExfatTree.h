// The found-file tree of an exFAT partition: the FAT and the allocation
// bitmap loaded, the directories walked from the root, every entry set (in
// use or deleted) a node, and file extents by FAT chain or, for files stored
// without a chain, as consecutive clusters.
//
// Entries (32 bytes; bit 0x80 of the type is clear when deleted):
//   0x85/0x05 file: 1 secondary count, 4 attributes (0x10 folder),
//             8 created, 12 modified (timestamps: 2-second units, minute,
//             hour, day, month, year - 1980 from bit 0 up)
//   0xC0/0x40 stream: 1 flags (0x01 allocated, 0x02 no FAT chain), 3 name
//             length, 8 valid data length, 20 first cluster
//   0xC1/0x41 name: 2.. 15 UTF-16 characters
//   0x81 allocation bitmap: 20 first cluster, 24 length
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "io/SectorSource.h"
#include "results/ResultStore.h"

namespace kestrun {

class ClusterMarks;

struct ExfatLayout {
  uint64_t start = 0;
  uint32_t fatOffset = 0, fatLength = 0, heapOffset = 0, clusterCount = 0, rootCluster = 0;
  uint32_t clusterSectors = 0;
  uint64_t ClusterLba(uint64_t k) const { return start + heapOffset + (k - 2) * clusterSectors; }
};
ExfatLayout ExfatLayoutOf(const PartInfo& partition);

struct ExfatTreeContext {
  const std::atomic<int32_t>* jobState = nullptr;
  std::string lostFolderName = "FileLost";
  std::set<uint64_t>* visited = nullptr;
};

bool ParseExfatPartition(SectorSource& source, PartInfo& partition, const ExfatTreeContext& context);
// Adds the entry sets of a directory buffer under `parent`; the folders found
// are returned for walking.
struct ExfatDirRef {
  uint32_t id;
  uint32_t firstCluster;
  uint64_t length;
  bool noFatChain;
};
void ParseEntrySets(PartInfo& partition, const uint8_t* buffer, size_t length, uint32_t parent, bool check,
                    std::vector<ExfatDirRef>& folders);
bool ExfatFileFrags(const PartInfo& partition, const FileNode& node, std::vector<FileFrag>& out);
// The same, and the first byte whose place is a guess (~0 when none): a
// deleted file over clusters the allocation bitmap gives to another file
// (skipped where its chain is gone, read where it was stored in one piece),
// a file in use read on past the end of its chain over free clusters. A
// file in use whose chain ends before its size and is followed by another
// file's cluster ends there: where the rest lies is unknown.
// `marks`, when given, is reused from one walk to the next.
bool ExfatFilePlacement(const PartInfo& partition, const FileNode& node, std::vector<FileFrag>& out,
                        uint64_t& guessedFrom, ClusterMarks* marks = nullptr);
// Files whose place is partly a guess get their extents written out with
// the guess mark at that byte.
void MarkGuessedExfatPlacements(PartInfo& partition);
// Reads and parses folders (and the folders below them) from the given starts.
bool WalkExfatDirectories(SectorSource& source, PartInfo& partition, std::vector<ExfatDirRef> starts,
                          std::set<uint64_t>& visited, const ExfatTreeContext& context);

}  // namespace kestrun
