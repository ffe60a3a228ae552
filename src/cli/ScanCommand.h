#pragma once

#include "app/Session.h"
#include "cli/Args.h"
#include "config/AppServices.h"
#include "content/FileTypes.h"
#include "engine/Engine.h"
#include "engine/ScanJob.h"
#include "engine/pipeline/ScanPipeline.h"

#include <functional>
#include <optional>
#include <string>

namespace kestrun::cli {

struct CommonOptions {
  bool json = false;
  bool quiet = false;
  bool interactive = false;
  bool defaultYes = false;
};

// Runs a scan of the region with the progress bar on stderr, with what was
// found so far (Ctrl-C stops it); false when it could not start or run.
// figures, when given, receives what the scan really read.
bool RunScanJob(Session& session, const PartInfo& region, int mode, const CommonOptions& common, bool& stopped,
                ScanJob::ReadFigures* figures = nullptr);

// The scan options shared by scan and recover: --start, --count, --mode and
// --types (type names such as jpg or docx, category names such as photo, or
// type ids, separated by commas). Narrows the region, sets the mode and the
// catalogue's selection. Returns 0, or the exit code after printing the error.
// A mode that the region's kind does not suit (--mode usb on a disk that is
// not on USB) is refused with the reason.
int ParseScanOptions(const AppServices& app, const Args& args, const std::string& path, PartInfo& region, int& mode,
                     FileTypeCatalogue& catalogue);
// The mode a --mode name stands for (deep, deleted, formatted, usb, recycle, lost).
std::optional<int> ModeByName(const std::string& name);
// One line per partition found (files, deleted files), and the carved files by type.
void PrintFoundSummary(const std::vector<PartInfo>& partitions);
// What the scan found so far, from its progress record, as the progress line shows it.
std::string FoundCounters(const ScanProgress& record);

// kestrun-cli scan SOURCE [--start LBA] [--count SECTORS] [--mode MODE] [--types LIST] [--json [--tree]]
int RunScanCommand(AppServices& app, const Args& args, const CommonOptions& common);
// --save and --resume for the session's scans; the save's outcome on stderr
// (false when --save was asked for and the save failed).
void ApplySaveOptions(Session& session, const Args& args);
bool ReportSave(Session& session, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
