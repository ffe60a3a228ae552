#pragma once

#include "cli/Args.h"
#include "cli/ScanCommand.h"
#include "config/AppServices.h"

namespace kestrun::cli {

// Exit statuses of `image`, beside 0 (every sector read), 1 (failed: the
// image could not be made or written) and 2 (usage).
constexpr int kImageBadAreasLeft = 3;  // image written; sectors that could not be read are in the map
constexpr int kImageStopped = 130;     // stopped by Ctrl-C; --resume continues

// kestrun-cli image SOURCE --to FILE [--size 0.5G|1G|4G|8G|16G] [--resume]
int RunImageCommand(AppServices& app, const Args& args, const CommonOptions& common);
// The size choice a --size value stands for (0 whole device); -1 when unknown.
int ImageSizeChoiceByName(const std::string& name);

}  // namespace kestrun::cli
