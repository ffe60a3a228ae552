#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "io/PartInfo.h"
#include "io/SectorSource.h"
#include "results/NodeTable.h"

namespace kestrun {

struct VolumeTreeOptions {
  std::string lostFolderName;
  bool chineseCodePage = false;
  std::set<uint64_t>* visited = nullptr;  // FAT/exFAT directory sectors already read in this run
  std::string recycleFolderName = "Recycle bin";  // the language text of "RecycleBin"
  bool keepRecycleFolderName = false;             // "NoFixRecycle"
  // NTFS: located index entries; those a volume takes leave the list.
  std::vector<FileNode>* indexEntries = nullptr;
  // FAT32: look for the right cluster of deleted files whose entry lost its
  // high half. A count of what a volume holds (the scan's live results)
  // needs no places, and the volume's final reading reads them once.
  bool relocateDeletedFat32 = true;
};

// Whether ParseVolumeTree reads volumes of this file-system type.
bool HasTreeReader(uint32_t fsType);

// Reads the whole tree of an NTFS, FAT16/FAT32 or exFAT volume, deleted
// entries included, into the volume's node table, with the recycle bin's
// items shown under their former names. False for other types and for a
// volume whose file system cannot be read.
bool ParseVolumeTree(SectorSource& source, PartInfo& volume, const VolumeTreeOptions& options);

}  // namespace kestrun
