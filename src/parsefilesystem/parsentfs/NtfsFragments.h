// Rebuilding NTFS partitions whose boot sector and MFT location are gone
// (a quick format, a wiped start) from FILE records and index blocks that a
// deep scan met one by one: back-to-back records form pieces of an old MFT,
// and the partition's cluster size and start are inferred from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/SectorSource.h"
#include "parsefilesystem/parsentfs/NtfsFileRecord.h"

namespace kestrun {

struct FoundFileRecord {
  uint64_t lba = 0;
  bool usable = false;  // the summary could be made
  FileRecordSummary summary;
};

struct FoundIndexBlock {
  uint64_t lba = 0;
  uint32_t owner = 0;  // record number of the folder the block belongs to
};

// Finds FILE records and index blocks in [first, first + count), as the
// sector classifier of a deep scan would. Sorted by LBA.
void CollectNtfsStructures(SectorSource& source, uint64_t first, uint64_t count, std::vector<FoundFileRecord>& records,
                           std::vector<FoundIndexBlock>& indexBlocks);

struct MftFragment {
  size_t begin = 0, end = 0;  // [begin, end) into the records
  size_t size() const { return end - begin; }
};
// The next run of more than 50 back-to-back records at or after cursor.
std::optional<MftFragment> FindMftFragment(const std::vector<FoundFileRecord>& records, size_t& cursor);
// 512-byte sectors per cluster: what the allocated sizes and run lists of
// the fragment's records state, else what the slack at the end of files
// suggests; 0 when nothing tells.
uint32_t GuessClusterSize(const std::vector<FoundFileRecord>& records, const MftFragment& f);
// Where the fragment's volume starts: from the MFT's own record 0 (any of
// `records`) when its runs place the fragment, which may also correct the
// cluster size; else from the index blocks of the fragment's folders, each
// at the place its number has in the folder's index allocation.
// What the inference looks up for every fragment, gathered once.
struct FragmentEvidence {
  std::vector<size_t> mftRecords;                         // records numbered 0 and named "$MFT"
  std::unordered_multimap<uint32_t, uint64_t> blocksOf;  // folder record -> its index blocks
};
FragmentEvidence GatherFragmentEvidence(const std::vector<FoundFileRecord>& records,
                                        const std::vector<FoundIndexBlock>& indexBlocks);
std::optional<uint64_t> GuessPartitionStart(SectorSource& source, const std::vector<FoundFileRecord>& records,
                                            const MftFragment& f, const FragmentEvidence& evidence,
                                            uint32_t& sectorsPerCluster);
// indexEntries: located index entries; those the partition takes leave the list.
PartInfo BuildPartFromFragment(const std::vector<FoundFileRecord>& records, const MftFragment& f, uint64_t start,
                               uint32_t sectorsPerCluster, const std::string& devicePath, const std::string& lostName,
                               std::vector<FileNode>* indexEntries = nullptr);
// Appends the partitions rebuilt from the fragments to `partitions`. A
// fragment whose start is inferred is taken at any size from 51 records; one
// placed by the default layout alone must be large.
void FindFileByFragFileSys(SectorSource& source, const std::string& devicePath, std::vector<PartInfo>& partitions,
                           const std::vector<FoundFileRecord>& records, const std::vector<FoundIndexBlock>& indexBlocks,
                           const std::string& lostName, std::vector<FileNode>* indexEntries = nullptr);

}  // namespace kestrun
