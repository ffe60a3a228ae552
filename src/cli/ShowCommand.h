#pragma once

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "config/AppServices.h"

namespace kestrun::cli {

// kestrun-cli show SOURCE PATH [--hex|--text] [--partition N]
//                  [--thumbnail OUT.jpg]: what the preview window shows of
// one file of a partition (PATH as ls prints it): its text, its dump, or
// what picture it holds; or its thumbnail written as a JPEG file.
int RunShowCommand(AppServices& app, const Args& args, const CommonOptions& common);

}  // namespace kestrun::cli
