#pragma once

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "config/AppServices.h"

namespace kestrun::cli {

// The files of a parsed partition as a JSON array, folders first, then by name.
std::string TreeJson(PartInfo& part);

// kestrun-cli ls SOURCE [--partition N] [--json]: the whole tree of one
// partition, files in use and deleted alike.
int RunLsCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
