// FILE records to found-file nodes: the full parse used when a whole MFT is
// read, the short summary kept for records met one by one by a deep scan,
// and the resolution of attribute lists. Pure over the record bytes, except
// where a source is passed in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/SectorSource.h"
#include "parsefilesystem/parsentfs/NtfsRecord.h"
#include "results/NodeTable.h"
#include "results/ResultStore.h"

namespace kestrun {

struct NtfsParseOptions {
  bool skipMetaFiles = false;  // "NoNtfsMateFile": records below 128 named "$..."
};

struct ParsedRecord {
  FileNode node;
  uint16_t sequence = 0;        // the record's own sequence number
  uint16_t parentSequence = 0;  // from the chosen $FILE_NAME's parent reference
  std::vector<uint64_t> indexBlockSectors;  // first sector of each cluster of small index extents
  uint64_t initialized = ~0ull;  // bytes of non-resident data that were written; the rest reads as zeros
};

// A repaired 1024-byte record (recordLba: where it was read). False when the
// record is not usable (no signature, no name and not an extension record).
// With `more`, an attribute list is followed into the extension records it
// names (names, data runs and index blocks kept there); an extension record
// itself comes back marked removed, its base record as parent.
bool ParseFileRecord(const PartInfo& partition, ByteView record, uint64_t recordLba, const NtfsParseOptions& options,
                     ParsedRecord& out, const RecordSource* more = nullptr);

struct FileRecordSummary {
  uint32_t recordNumber = 0;
  uint32_t parentNumber = 0;
  uint32_t created = 0;
  uint32_t modified = 0;
  std::string name;
  std::vector<uint8_t> runList;
  uint64_t size = 0;
  uint64_t allocated = 0;
  uint8_t flags = 0;  // bits 0-1 in use / directory; 2 resident data; 3 has $INDEX_ALLOCATION; 4 compressed
};
bool SummariseFileRecord(ByteView record, FileRecordSummary& out);
// A summary of a record found at recordLba to a node of `partition`.
bool NodeFromSummary(const PartInfo& partition, const FileRecordSummary& s, uint64_t recordLba, FileNode& node);
// A one-run list covering [firstLba, firstLba + size); false when it cannot be made.
bool MakeSingleRunList(uint32_t sectorsPerCluster, uint64_t partitionStart, FileNode& node);
// Drops the extension records from the table, after a whole MFT was read.
void ResolveAttributeLists(PartInfo& partition);

}  // namespace kestrun
