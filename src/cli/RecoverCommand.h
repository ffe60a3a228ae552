#pragma once

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "config/AppServices.h"

namespace kestrun::cli {

// kestrun-cli recover SOURCE --to DIR [--deep] [--partition N] [--only all|deleted|existing]
//                     [--on-read-error empty|keep|zeros] [--json]
// Reads the file systems of the source's partitions (with --deep, of every
// volume a scan of the whole source finds, formatted-over and lost ones
// included) and copies their files, in use and deleted, into DIR.
int RunRecoverCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
