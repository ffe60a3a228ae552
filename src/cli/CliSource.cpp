/*
 * Turns the configuration and a SOURCE path into what the reading code needs: language and code
 * page, tree options and an opened sector source, with failures told on stderr.
 */
#include "cli/CliSource.h"

#include <cstdio>

namespace kestrun::cli {

void PrepareReadContext(const AppServices& app, ReadContext& ctx) {
  // Holds app by reference, so app must outlive ctx.
  ctx.langText = [&app](const std::string& k) { return app.config.GetLangText(k); };
  ctx.chineseCodePage = app.config.GetBaseValue("language") == "CN";
}

VolumeTreeOptions TreeOptions(const AppServices& app, bool chineseCodePage) {
  VolumeTreeOptions o;
  o.lostFolderName = app.config.GetLangText("FileLost");
  // An empty translation would leave the folder without a name.
  if (o.lostFolderName.empty()) o.lostFolderName = "FileLost";
  o.chineseCodePage = chineseCodePage;
  o.recycleFolderName = app.config.GetLangText("RecycleBin");
  if (o.recycleFolderName.empty()) o.recycleFolderName = "Recycle bin";
  o.keepRecycleFolderName = app.config.SwitchOn("NoFixRecycle");
  return o;
}

bool OpenCliSource(const std::string& path, RegionResult& region, SectorSource& source) {
  region = RegionForPath(path);
  // Judged first, because OpenSource() works from the region found here.
  if (region.error != RegionError::kNone) {
    std::fprintf(stderr, "kestrun-cli: %s\n", region.message.c_str());
    return false;
  }
  if (!OpenSource(region.region, source)) {
    std::fprintf(stderr, "kestrun-cli: cannot open %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace kestrun::cli
