/*
 * Opens an image or disk, walks its partition tables and prints the result as a table or as a JSON
 * array. The source and its region come from OpenSourcePath, and ListPartitions fills both the
 * rows and the list of unreadable table sectors. That damage list decides the exit status in
 * either output form, while the rows only shape what is printed. Usage and open errors return
 * before anything reaches stdout, even with --json.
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
  ReadContext ctx;
  PrepareReadContext(app, ctx);
  SectorSource source(ctx);
  RegionResult rr;
  if (std::string why; !OpenSourcePath(path, rr, source, why)) {
    std::fprintf(stderr, "kestrun-cli: %s\n", why.c_str());
    return 1;
  }
  std::vector<LbaRun> damage;
  std::vector<PartInfo> parts = ListPartitions(rr.region, source, KnownPartitions(rr.region), &damage);
  // A table that could not be read is not a disk without partitions.
  const int status = damage.empty() ? 0 : 3;
  // Goes to stderr, so the JSON on stdout stays parseable even when sectors are missing.
  PrintTableDamage(damage);
  if (common.json) {
    // Each entry with its number, the one --partition takes (null: free space).
    std::string o = "[";
    // Advances only for numbered rows, because the increment sits in the branch that free space
    // does not take.
    uint32_t number = 0;
    for (const auto& p : parts)
      o += (o.size() > 1 ? ",\n " : "") +
           PartInfoJson(p, IsNumberedPartition(p) ? StrFormat("\"number\": %u, ", ++number) : "\"number\": null, ");
    std::printf("%s\n", (o + "]").c_str());
    return status;
  }
  std::printf("%s: %llu sectors (%s)\n", path.c_str(), static_cast<unsigned long long>(rr.region.deviceSectors),
              SectorSizeText(rr.region.deviceSectors).c_str());
  std::printf("%-3s %12s %12s %12s  %-7s %12s %-12s %s\n", "#", "start", "sectors", "size", "fs", "fs sectors",
              "free", "label / title");
  // Partitions are numbered as --partition counts them; free space is not.
  int i = 0;
  for (const auto& p : parts) {
    const bool numbered = IsNumberedPartition(p);
    // For a partition, a free region and another partition this gives "1", "-" and "2", the same
    // numbers as the JSON branch.
    const std::string number = numbered ? std::to_string(++i) : "-";
    const std::string fs = p.fsType ? FsTypeName(p.fsType) : numbered ? "?" : "-";
    const std::string free = p.fsType ? SectorSizeText(p.freeSectors) : "";
    const std::string fsSectors = p.fsType ? std::to_string(p.sectorCount) : "";
    // Three cases: a file system that was read shows its title, a numbered partition without one
    // shows what it seems to hold, and the rest is free space.
    const std::string title = p.fsType ? p.title : numbered ? NotReadName(p) + " (not read)" : "free space";
    std::printf("%-3s %12llu %12llu %12s  %-7s %12s %-12s %s\n", number.c_str(), static_cast<unsigned long long>(p.startLba),
                static_cast<unsigned long long>(p.RegionSectors()), SectorSizeText(p.RegionSectors()).c_str(),
                fs.c_str(), fsSectors.c_str(), free.c_str(), Printable(title).c_str());
  }
  if (parts.empty()) std::printf(damage.empty() ? "no partitions found\n" : "no partitions found: the table could not be read\n");
  return status;
}

}  // namespace kestrun::cli
