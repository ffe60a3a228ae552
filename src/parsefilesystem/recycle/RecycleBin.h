// The recycle bin of a volume: "$RECYCLE.BIN" at its root holds, per user,
// pairs of a $R item (the deleted file or folder under a made-up name) and a
// $I file (its former path). The pass names the folder in the user's
// language and shows every $R item again under its former name, in folders
// that repeat its former path, both inside the recycle-bin folder and from
// the root of the volume; the $R and $I entries stay where they are.
#pragma once

#include <string>

#include "io/PartInfo.h"
#include "io/SectorSource.h"

namespace kestrun {

struct RecycleOptions {
  std::string folderName = "Recycle bin";  // the language text of "RecycleBin"
  bool keepFolderName = false;             // "NoFixRecycle"
};

// The former folder path (from the drive, "C:\Users\...") and name held by a
// $I file's data; false without a drive path.
bool ReadFormerPath(const uint8_t* data, size_t size, std::u16string& folder, std::u16string& name);

// NTFS, FAT32 and exFAT volumes (parsed or rebuilt) with at least six nodes.
// Returns the number of items shown under their former names.
uint32_t FixRecycleBin(SectorSource& source, PartInfo& volume, const RecycleOptions& options);

// The view of the emptied-recycle-bin mode: the recycle-bin folder and the
// lost-files folder with everything below them; false (no view) when they
// hold no file.
bool RecycleBinView(const PartInfo& volume, const std::string& folderName, PartInfo& view);

// exFAT volumes: one folder reached through two entries (a folder moved to
// the recycle bin keeps its cluster under a "$R..." name; a deleted entry and
// a live one may share a cluster). The files found under one entry are shown
// under the other too when that one is empty. Returns the folders merged.
uint32_t MergeDuplicateDirs(PartInfo& volume);

}  // namespace kestrun
