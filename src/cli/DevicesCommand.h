#pragma once

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "config/AppServices.h"

namespace kestrun::cli {

// kestrun-cli devices [--json]: disks, mounted volumes, partitions and free
// regions, as the device page lists them.
int RunDevicesCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
