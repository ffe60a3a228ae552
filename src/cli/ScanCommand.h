#pragma once

#include "cli/Args.h"
#include "config/AppServices.h"

namespace kestrun::cli {

struct CommonOptions {
  bool json = false;
  bool quiet = false;
  bool interactive = false;
  bool defaultYes = false;
};

// kestrun-cli scan SOURCE [--start LBA] [--count SECTORS] [--mode MODE]
int RunScanCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
