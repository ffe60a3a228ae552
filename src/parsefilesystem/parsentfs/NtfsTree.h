// The found-file tree of an NTFS partition whose boot sector is known: every
// record of its MFT, deleted ones included, becomes a node.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "io/SectorSource.h"
#include "parsefilesystem/parsentfs/NtfsFileRecord.h"

namespace kestrun {

struct NtfsTreeContext {
  const std::atomic<int32_t>* jobState = nullptr;  // 2: stop asked
  std::string lostFolderName = "FileLost";
  NtfsParseOptions options;
  std::vector<uint64_t>* indexBlockSectors = nullptr;  // collected for the index parser
  // Index entries whose data was located (after a deep scan): those that
  // belong to this volume join it as deleted files and leave the list.
  std::vector<FileNode>* indexEntries = nullptr;
  std::function<void(uint64_t done, uint64_t total)> progress;
};

// Builds the tree into `partition` (its bootSector and startLba set). False
// when the MFT cannot be read, yields no node, or the job was stopped.
bool RebuildDir(SectorSource& source, PartInfo& partition, const NtfsTreeContext& context);
// Tells the result store how NTFS file data is found (run lists, attribute
// lists, resident data). Every builder of NTFS partitions calls it.
void RegisterNtfsResolvers();

}  // namespace kestrun
