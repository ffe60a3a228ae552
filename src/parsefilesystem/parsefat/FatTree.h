// The found-file tree of a FAT16 or FAT32 partition: the FAT read into
// memory, every directory walked from the root (deleted ones included), each
// entry a node, and the extents of a file from its cluster chain (or, for a
// deleted file, its clusters taken as consecutive).
//
// Directory entry (32 bytes): 0 name (0x00 end, 0xE5 deleted), 8 extension,
// 11 attributes (0x08 label, 0x10 folder, 0x0F long-name part), 13 long-name
// checksum, 14 created time, 16 created date, 20 first cluster high half,
// 22 modified time, 24 modified date, 26 first cluster low half, 28 size.
// Long-name part: 0 sequence (0x40 on the last, which comes first),
// characters at 1-10, 14-25, 28-31 (UTF-16).
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "io/SectorSource.h"
#include "results/ResultStore.h"

namespace kestrun {

class ClusterMarks;

struct FatLayout {
  uint64_t start = 0;
  uint32_t reserved = 0, fatCount = 0, sectorsPerFat = 0, rootEntries = 0, clusterSectors = 0;
  uint64_t totalSectors = 0;
  uint64_t dataStart = 0;  // sector of cluster 2
  uint64_t clusters = 0;   // valid clusters are 2 .. clusters + 1
  uint32_t rootCluster = 0;
  bool fat32 = false;
  uint64_t ClusterLba(uint64_t k) const { return dataStart + (k - 2) * clusterSectors; }
  bool ValidCluster(uint64_t k) const { return k >= 2 && k <= clusters + 1; }
};
FatLayout FatLayoutOf(const PartInfo& partition);

// Deleted long names cut where a directory cluster ends. A folder that grew
// while files were written to it has clusters scattered over the volume;
// deleting it clears its chain, so only its first cluster is known, and a
// name's entries begun at the end of one cluster end in the next. Long-name
// entries are stored last part first, so the end of a cluster leaves a tail
// (the name's last characters, no short entry yet) and the start of the next
// leaves a head (the name's first characters, or only the short entry). A
// head and a tail that match make one name, and the head's cluster belongs
// to the tail's folder.
struct FatNameSeams {
  struct Tail {
    uint8_t sum = 0;
    std::u16string end;  // the name's last characters
    uint32_t folder = 0;
    bool used = false;
  };
  struct Head {
    uint8_t sum = 0;
    std::u16string start;  // the name's first characters (empty: only the short entry)
    uint8_t shortName[11] = {};
    uint32_t node = 0;
  };
  std::vector<Tail> tails;
  std::vector<Head> heads;
  // Found-directory folders made from clusters that continue a folder (no
  // "." entries): the folder they continue is unknown.
  std::vector<uint32_t> continuations;
  // Relocation of deleted FAT32 files: folders whose deleted entries kept
  // the high half of their first cluster (their entries are taken as they
  // stand), nodes already treated, and nodes moved away from their entry's
  // cluster.
  std::set<uint32_t> highHalfKept;
  std::set<uint32_t> relocationTreated;
  std::set<uint32_t> moved;
};
// Joins heads and tails that match (checksum, short name and extension);
// renames the files and moves found-directory folders that continue a
// folder into it. A continuation without a cut name goes to the deleted
// folder whose file names it clearly shares (a longer common beginning than
// with any other folder's). Returns the number of names joined.
uint32_t JoinCutLongNames(PartInfo& partition);

struct FatTreeContext {
  const std::atomic<int32_t>* jobState = nullptr;
  std::string lostFolderName = "FileLost";
  std::set<uint64_t>* visited = nullptr;  // directory sectors read in this post-scan run
  bool chineseCodePage = false;
  // The type the signature recogniser gives a sector (234: none); without
  // one, the relocation of deleted files runs a recogniser of its own.
  std::function<uint32_t(const uint8_t* sector)> classifySector;
  // Off: deleted FAT32 files stay at the cluster their entry records.
  bool relocateDeleted = true;
};

bool ReadFat(SectorSource& source, PartInfo& partition, std::set<uint64_t>& visited);
// The classifier's test: do these bytes hold FAT directory entries?
bool IsFatDirectorySector(const uint8_t* bytes, size_t length);
// Adds the entries of a directory buffer as nodes under `parent`.
void ParseDirectoryEntries(PartInfo& partition, const uint8_t* buffer, size_t length, uint32_t parent, bool link,
                           bool chineseCodePage);
// Walks folders (cluster 0: the root) under the given node ids.
bool WalkFatDirectories(SectorSource& source, PartInfo& partition, std::vector<std::pair<uint64_t, uint32_t>> starts,
                        std::set<uint64_t>& visited, const FatTreeContext& context);
// The whole build; false when it cannot run (no cluster size, no device, stopped).
bool ParseFatPartition(SectorSource& source, PartInfo& partition, const FatTreeContext& context);
// The extents of a FAT file (registered for the found-file tree's GetFileFrags).
bool FatFileFrags(const PartInfo& partition, const FileNode& node, std::vector<FileFrag>& out);
// The same, and the first byte whose place is a guess (~0 when none): a
// deleted file that had to skip clusters other files own from there on, or
// whose first cluster another file owns (0); a file in use read on past the
// end of its chain.
// `marks`, when given, is reused from one walk to the next.
bool FatFilePlacement(const PartInfo& partition, const FileNode& node, std::vector<FileFrag>& out,
                      uint64_t& guessedFrom, ClusterMarks* marks = nullptr);
// Files whose place is partly a guess (above, or moved by the relocation)
// get their extents written out with the guess mark at that byte, so every
// reader and the recovery writer see the same place and the same doubt.
void MarkGuessedFatPlacements(PartInfo& partition);
// Chunk LBAs from scanFirst to scanLast that overlap the data area and hold
// at least one free cluster (a FAT entry of 0). The FAT must be loaded.
std::vector<uint64_t> ChunksWithFreeFatClusters(const PartInfo& partition, uint64_t scanFirst, uint64_t scanLast);
// FAT32 keeps only the low half of a deleted file's first cluster reliably:
// moves deleted nodes in [firstId, endId) to the cluster their type or their
// neighbours point to.
void RelocateDeletedFiles(SectorSource& source, PartInfo& partition, uint32_t firstId, uint32_t endId, bool files,
                          const FatTreeContext& context);
// The first cluster of a FAT node (as recorded, or as the relocation set it).
uint32_t FatFirstCluster(const PartInfo& partition, const FileNode& node);

}  // namespace kestrun
