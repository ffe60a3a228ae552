/*
 * Opens a disk or image, lists its partitions and free regions from the partition tables, and
 * prints them as JSON or as a table. A wrong argument count ends with 2, a source that cannot be
 * opened with 1, and a source without partitions still counts as success.
 */
#include "cli/PartsCommand.h"

#include <cstdio>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "app/Session.h"
#include "cli/Json.h"
#include "cli/PartInfoJson.h"
#include "io/RegionForPath.h"
#include "io/SectorSource.h"
#include "parsefilesystem/PartitionTable.h"

namespace kestrun::cli {

int RunPartsCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  if (args.positional().size() != 2) {
    std::fprintf(stderr, "usage: kestrun-cli parts SOURCE [--json]\n");
    return 2;
  }
  const std::string path = args.positional()[1];
  // The context is prepared before the source is built on it, and being declared first it is also
  // destroyed after it.
  ReadContext ctx;
  PrepareReadContext(app, ctx);
  SectorSource source(ctx);
  RegionResult rr;
  if (std::string why; !OpenSourcePath(path, rr, source, why)) {
    std::fprintf(stderr, "kestrun-cli: %s\n", why.c_str());
    return 1;
  }
  std::vector<PartInfo> parts = ListPartitions(rr.region, source, KnownPartitions(rr.region));
  if (common.json) {
    std::printf("%s\n", PartListJson(parts).c_str());
    return 0;
  }
  std::printf("%s: %llu sectors (%s)\n", path.c_str(), static_cast<unsigned long long>(rr.region.deviceSectors),
              SectorSizeText(rr.region.deviceSectors).c_str());
  std::printf("%-3s %12s %12s %12s  %-7s %12s %-12s %s\n", "#", "start", "sectors", "size", "fs", "fs sectors",
              "free", "label / title");
  int i = 0;
  for (const auto& p : parts) {
    // An fsType of 0 means no known file system: free regions show a dash, other entries a
    // question mark. The free and fs sectors columns stay blank for both, since their values
    // describe a file system.
    const std::string fs = p.fsType ? FsTypeName(p.fsType) : (p.sourceKind == kSourceUnknownFs ? "-" : "?");
    const std::string free = p.fsType ? SectorSizeText(p.freeSectors) : "";
    const std::string fsSectors = p.fsType ? std::to_string(p.sectorCount) : "";
    // The sectors and size columns give the extent of the region, while fs sectors gives
    // sectorCount, so the two can differ in one row. Numbering starts at 1 and counts free regions
    // too.
    std::printf("%-3d %12llu %12llu %12s  %-7s %12s %-12s %s\n", ++i, static_cast<unsigned long long>(p.startLba),
                static_cast<unsigned long long>(p.RegionSectors()), SectorSizeText(p.RegionSectors()).c_str(),
                fs.c_str(), fsSectors.c_str(), free.c_str(), Printable(p.fsType ? p.title : (p.sourceKind == kSourceUnknownFs ? "free space" : p.title)).c_str());
  }
  if (parts.empty()) std::printf("no partitions found\n");
  return 0;
}

}  // namespace kestrun::cli
