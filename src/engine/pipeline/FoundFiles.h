// The carved-files partition: the signature hits that survived validation,
// each a file under its category and type folder, named by its LBA and type
// (with camera, author or artist texts where the validator found them).
#pragma once

#include <string>
#include <vector>

#include "content/VideoFiles.h"

#include "content/Carving.h"
#include "io/PartInfo.h"
#include "results/NodeTable.h"

namespace kestrun {

class FileTypeCatalogue;

struct FoundFilesSettings {
  std::string title = "FindFile";
  std::string devicePath;
  uint64_t deviceSectors = 0;
  uint64_t regionEnd = 0;        // one past the scanned region's last sector
  bool dropDuplicates = true;    // hits that a file system already names are left out
};

// Gives hits without a measured size the distance to the next hit or
// structure (structureLbas, sorted), capped at 1800 MiB; the last one runs
// to the end of the region. Sizes never run past the medium.
void SizeCarvedFiles(std::vector<FileTag>& tags, const std::vector<uint64_t>& structureLbas, const FoundFilesSettings& s);

// The clusters of the volume scanned in the deleted-files modes: where its
// data area starts, its cluster size, and for NTFS which clusters are in use.
struct VolumeClusters {
  uint64_t firstDataLba = 0;   // the sector of the first cluster
  uint32_t clusterSectors = 0; // 0: unknown, nothing is filtered
  std::vector<uint8_t> inUse;  // NTFS cluster bitmap; empty when not read
};

// Files deleted from a volume start on a cluster: hits elsewhere (pictures
// embedded in other files, copies inside archives) are dropped.
void KeepClusterAligned(std::vector<FileTag>& tags, const VolumeClusters& v);

// A carved file inside [rangeStart, rangeEnd) ends where the first cluster
// in use after its first one begins: what follows belongs to a live file. A
// file whose first cluster is in use keeps its size.
void TrimToFreeClusters(std::vector<FileTag>& tags, const VolumeClusters& v, uint64_t rangeStart, uint64_t rangeEnd);

// tags: finished (FinishTags) and sized. partitions: those found, for the
// duplicate check. Returns the partition (fsType 14), with no files when
// nothing was carved.
PartInfo FindFile(const std::vector<FileTag>& tags, const MetaStore& metas, const FileTypeCatalogue& catalogue,
                  const std::vector<PartInfo>& partitions, const FoundFilesSettings& s);

// The partition of rebuilt videos (fsType 14, fsName kVideoFsName): each
// video a file at the root made of its pieces; none when the list is empty.
inline constexpr const char* kVideoFsName = "Videos";
PartInfo BuildVideoPartition(const std::vector<VideoFile>& videos, const std::string& title,
                             const std::string& devicePath, uint64_t deviceSectors);

// Index entries of NTFS folders (files whose records may be gone) take the
// place of a carved file of the same type family and exactly their size;
// entries without one are dropped, as are repeats of an entry.
std::vector<FileNode> LocateIndexEntries(const std::vector<FileNode>& entries, const std::vector<FileTag>& tags);

}  // namespace kestrun
