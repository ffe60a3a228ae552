#pragma once

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "config/AppServices.h"
#include "io/RegionForPath.h"

namespace kestrun::cli {

// The files of a parsed partition as a JSON array, folders first, then by name.
std::string TreeJson(PartInfo& part);

// Opens SOURCE, picks its partition --partition N (from 1) and reads its
// file system; -1 when done, else the exit status (the reason was printed).
// The region keeps the device open: it lives as long as the source is read
// (letting go of a device can wait for a read that hangs).
int OpenListedPartition(AppServices& app, const Args& args, const std::string& path, RegionResult& region,
                        SectorSource& source, PartInfo& part, uint64_t& wanted);
// The id of the file at a path as ls prints it ("/DCIM/IMG_0001.JPG"); a
// file in use before a deleted one of the same path; 0 when none.
uint32_t FindListedPath(PartInfo& part, const std::string& path, bool* deleted = nullptr);

// kestrun-cli ls SOURCE [--partition N] [--json]: the whole tree of one
// partition, files in use and deleted alike.
int RunLsCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
