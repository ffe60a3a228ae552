/*
 * Lists the disks, partitions and volumes found on the machine, as a table or as JSON. The mode
 * name is checked first and turned into a region filter; a local engine then collects the regions,
 * which are narrowed to the listed ones when the filter is not 0. Exit codes are 2 for bad usage,
 * 1 when nothing is left to show and 0 otherwise.
 */
#include "cli/DevicesCommand.h"

#include <unistd.h>

#include <cstdio>

#include "base/TextFormat.h"
#include "app/Session.h"
#include "cli/PartInfoJson.h"
#include "cli/ScanCommand.h"
#include "engine/devices/DeviceEnumeration.h"
#include "parsefilesystem/PartitionTable.h"
#include "platform/SystemInfo.h"

namespace kestrun::cli {
namespace {

const char* KindText(const PartInfo& p) {
  switch (p.sourceKind) {
    case kSourceVolume: return "volume";
    case kSourcePartition: return "partition";
    case kSourceDevice: return "disk";
    // A region of unknown file system is the whole disk when it starts at sector 0 and spans all
    // the device's sectors; on a 1000-sector disk, one starting at 200 is "free".
    case kSourceUnknownFs: return p.startLba == 0 && p.sectorCount == p.deviceSectors ? "whole disk" : "free";
    default: return "?";
  }
}

}  // namespace

int RunDevicesCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  // The one positional word expected is the command name itself, so any extra word is refused.
  if (args.positional().size() != 1) {
    std::fprintf(stderr, "usage: kestrun-cli devices [--mode MODE] [--json]\n");
    return 2;
  }
  // With a mode, what the device page offers for it.
  int mode = kModeDeep;
  if (const auto name = args.value("mode")) {
    const auto m = ModeByName(*name);
    if (!m) {
      std::fprintf(stderr, "kestrun-cli: unknown --mode %s (deep, deleted, formatted, usb, recycle, lost)\n",
                   name->c_str());
      return 2;
    }
    mode = *m;
  }
  const int filter = RegionFilterForMode(app, mode);
  Engine engine;
  // The lambda holds app by reference, which is fine because the engine ends with this function.
  engine.SetLanguage([&app](const std::string& k) { return app.config.GetLangText(k); });
  engine.read.chineseCodePage = app.config.GetBaseValue("language") == "CN";
  DeviceLists lists;
  std::vector<PartInfo> all;
  ListRegions(engine, lists, filter, mode, all);
  // Every region shows the disks too; a narrower list only what it offers.
  if (filter != 0) std::erase_if(all, [](const PartInfo& p) { return !p.listed; });
  // JSON output returns here, before the note on unreadable disks; an empty list is still printed,
  // with code 1.
  if (common.json) {
    std::printf("%s\n", PartListJson(all).c_str());
    return all.empty() ? 1 : 0;
  }
  if (all.empty()) {
    std::printf(filter != 0 ? "Nothing that --mode %s scans was found.\n" : "No disks found.\n",
                args.value("mode").value_or("").c_str());
    return 1;
  }
  std::printf("%-10s %-4s %-16s %12s %12s %12s  %-6s %-4s %-4s %s\n", "kind", "disk", "device", "start", "sectors", "size",
              "fs", "usb", "rot", "title");
  for (const auto& p : all) {
    // A volume's start is its place on the disk, taken from diskStartLba; other kinds print
    // startLba. Without a known fsType, a volume falls back to its fsName and the rest show "-".
    std::printf("%-10s %-4u %-16s %12llu %12llu %12s  %-6s %-4s %-4s %s\n", KindText(p), p.diskNumber,
                p.devicePath.c_str(), static_cast<unsigned long long>(p.sourceKind == kSourceVolume ? p.diskStartLba : p.startLba),
                static_cast<unsigned long long>(p.sectorCount), SectorSizeText(p.sectorCount).c_str(),
                p.fsType ? FsTypeName(p.fsType) : (p.sourceKind == kSourceVolume ? p.fsName.c_str() : "-"),
                p.removable ? "yes" : "no", p.seekPenalty ? "yes" : "no", p.title.c_str());
  }
  // One refusing disk is enough for the note. It goes to stderr, so the table on stdout stays
  // unmixed, and the exit code remains 0.
  bool rawReadable = true;
  for (const auto& d : lists.DeviceList)
    if (access(d.devicePath.c_str(), R_OK) != 0) rawReadable = false;
  if (!rawReadable)
    std::fprintf(stderr, platform::InGroup("disk")
                             ? "Note: some disks refuse this account, though it is in the 'disk' group; partition tables "
                               "were not read. Run the command as root to read them.\n"
                             : "Note: reading disks needs root or membership of the 'disk' group; partition tables were "
                               "not read.\n");
  return 0;
}

}  // namespace kestrun::cli
