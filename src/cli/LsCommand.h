#pragma once

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "config/AppServices.h"

namespace kestrun::cli {

// kestrun-cli ls SOURCE [--partition N] [--json]: the whole tree of one
// partition, files in use and deleted alike.
int RunLsCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
