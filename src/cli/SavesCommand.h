// kestrun-cli saves: the saved scans, newest first; deleting one, moving one
// to a device whose name or path changed. kestrun-cli resume N continues one.
#pragma once

#include <optional>
#include <vector>

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "scansave/ScanSave.h"

namespace kestrun {
struct AppServices;
}

namespace kestrun::cli {

// The saves as listed: newest first, numbered from 1.
std::vector<ScanSaveRecord> ListedSaves(const ScanSaves& saves);
// True, with the reason on stderr, when the index of saves exists and cannot
// be read: the saves it lists are still there, so "none" would be false.
bool ReportUnreadableIndex(const ScanSaves& saves);
// Save N of the list, or nullopt with a message on stderr.
std::optional<ScanSaveRecord> SaveByNumber(const ScanSaves& saves, const std::string& number);
// The mode's name as the list shows it: "deep", "video (MOV)".
std::string SaveModeName(uint32_t mode, uint32_t videoKind);

int RunSavesCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
