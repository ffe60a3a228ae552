// Directory index blocks ("INDX", 4096 bytes): their live entries and the
// remains of entries in their slack name files whose FILE records may be
// gone. Such entries become candidate nodes, kept when their data can be
// located later.
//
// Index block: 0 "INDX"; 24 u32 offset of the first entry, counted from 24.
// Entry: 0 u32 low MFT reference; 8 u16 entry length; 12 u16 flags (0 or 1);
// 16.. $FILE_NAME key: 16 u32 parent, 24 u64 created, 32 u64 modified,
// 56 u64 allocated, 64 u64 real size, 72 u32 attributes (0x10000000 folder),
// 80 u8 name length, 81 u8 namespace, 82 UTF-16 name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteView.h"
#include "results/NodeTable.h"

namespace kestrun {

constexpr size_t kIndexBlockBytes = 4096;

// The update-sequence repair of an index block read from the disk: the last
// two bytes of each 512-byte piece come from the array named at 4 (offset)
// and 6 (count). False, with the block unchanged, when the array does not
// fit the block; a piece whose check word differs is repaired all the same
// (its bytes are still the best there are).
bool ApplyIndexFixups(uint8_t* block, size_t bytes);
// Appends the index-entry nodes of one block (live entries after the live
// walk stopped, and remains in the slack) to `out`. Returns the parent they
// all share, 0 when the block yields nothing.
uint32_t ParseIndexBlock(ByteView block, std::vector<FileNode>& out);
// The MFT references of a block's entries (for locating a folder's first block).
std::vector<uint32_t> IndexBlockReferences(ByteView block);
// Adds the located index entries that belong to the partition: not a
// duplicate of an existing node, created within the partition's time span.
// Used entries are removed from `entries`. Returns the number added.
uint32_t AddIndexFiles(PartInfo& partition, std::vector<FileNode>& entries);
// The pseudo-partition of the located index entries that no partition took:
// deleted files under folders named after their parent records.
PartInfo BuildIndexEntryPartition(std::vector<FileNode> entries, const std::string& title,
                                  const std::string& devicePath, const std::string& lostFolderName);

}  // namespace kestrun
