#pragma once

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "config/AppServices.h"

namespace kestrun::cli {

// kestrun-cli parts SOURCE [--json]: the partitions and free regions found
// by walking the partition tables of an image or a disk.
int RunPartsCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
