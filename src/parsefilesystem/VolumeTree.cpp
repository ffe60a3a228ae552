/*
 * Picks the tree reader that fits the volume's fsType, hands it the options that reader takes, and
 * once it reports success runs three passes over the same volume, whose order matters.
 */
#include "parsefilesystem/VolumeTree.h"

#include "parsefilesystem/parseexfat/ExfatTree.h"
#include "parsefilesystem/parsefat/FatTree.h"
#include "parsefilesystem/parsentfs/NtfsTree.h"
#include "parsefilesystem/recycle/RecycleBin.h"
#include "results/NodeTable.h"

namespace kestrun {

// Keep these types in step with the cases of ParseTree: one added only here would be announced as
// readable, then end in the default case and return false.
bool HasTreeReader(uint32_t fsType) {
  return fsType == kFsNtfs || fsType == kFsFat16 || fsType == kFsFat32 || fsType == kFsExfat;
}

namespace {

bool ParseTree(SectorSource& source, PartInfo& volume, const VolumeTreeOptions& options) {
  switch (volume.fsType) {
    case kFsNtfs: {
      NtfsTreeContext c;
      c.lostFolderName = options.lostFolderName;
      c.indexEntries = options.indexEntries;
      return RebuildDir(source, volume, c);
    }
    case kFsFat16:
    case kFsFat32: {
      FatTreeContext c;
      c.lostFolderName = options.lostFolderName;
      c.chineseCodePage = options.chineseCodePage;
      // The set belongs to the caller and is null unless given; the same set passed for several
      // volumes carries over between calls.
      c.visited = options.visited;
      c.relocateDeleted = options.relocateDeletedFat32;
      return ParseFatPartition(source, volume, c);
    }
    case kFsExfat: {
      ExfatTreeContext c;
      c.lostFolderName = options.lostFolderName;
      c.visited = options.visited;
      return ParseExfatPartition(source, volume, c);
    }
    default:
      return false;
  }
}

}  // namespace

bool ParseVolumeTree(SectorSource& source, PartInfo& volume, const VolumeTreeOptions& options) {
  // A failed read, or a type without a reader such as kFsNone, returns here, so the passes below
  // never run on it.
  if (!ParseTree(source, volume, options)) return false;
  MergeDuplicateDirs(volume);  // before the recycle-bin folder takes its shown name
  FixRecycleBin(source, volume, {options.recycleFolderName, options.keepRecycleFolderName});
  SplitLostFolder(volume);  // the same folders whichever command reads the volume
  return true;
}

}  // namespace kestrun
