#pragma once

#include "cli/Args.h"
#include "config/AppServices.h"
#include "engine/Engine.h"

namespace kestrun::cli {

struct CommonOptions {
  bool json = false;
  bool quiet = false;
  bool interactive = false;
  bool defaultYes = false;
};

// Runs a scan of the region with the progress bar on stderr (Ctrl-C stops
// it); false when it could not start.
bool RunScanJob(Engine& engine, const PartInfo& region, int mode, const CommonOptions& common, bool& stopped);

// kestrun-cli scan SOURCE [--start LBA] [--count SECTORS] [--mode MODE]
int RunScanCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
