// kestrun-cli: the recovery engine from a terminal or a script.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exit.h"
#include "base/Trace.h"
#include "base/Version.h"
#include "cli/Args.h"
#include "cli/DevicesCommand.h"
#include "cli/ImageCommand.h"
#include "cli/LsCommand.h"
#include "cli/PartsCommand.h"
#include "cli/Privileges.h"
#include "cli/RecoverCommand.h"
#include "cli/SavesCommand.h"
#include "cli/ScanCommand.h"
#include "cli/ShowCommand.h"
#include "config/AppServices.h"
#include "io/RegionForPath.h"
#include "platform/DeviceStack.h"
#include "platform/SystemInfo.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: kestrun-cli COMMAND [options]\n"
               "\n"
               "commands:\n"
               "  scan SOURCE [--start LBA] [--count SECTORS] [--mode deep|deleted|formatted|usb|recycle|lost|video]\n"
               "              [--video all|mp4|mov|mts]\n"
               "              [--types jpg,docx,...|photo,document,...] [--tree]\n"
               "              deep-scan the disk, partition or image SOURCE: partitions, lost and\n"
               "              formatted volumes, deleted files and files found by their signatures;\n"
               "              --mode video also puts camera clips back together from their pieces;\n"
               "              --save saves the scan at its end (also when stopped with Ctrl-C),\n"
               "              --resume continues the last saved scan of SOURCE in the same mode\n"
               "  saves [--json]  list the saved scans, newest first\n"
               "  saves delete N | saves move N --to DEVICE  delete one; give one to a device that\n"
               "              has a new name or path\n"
               "  resume N    continue saved scan N: only what was not read yet is read\n"
               "  devices [--mode MODE]  list the disks, volumes, partitions and free regions of this\n"
               "              machine (with a mode: those it scans)\n"
               "  parts SOURCE  list the partitions and free regions of a disk or image\n"
               "  ls SOURCE [--partition N]  list every file of a partition, deleted ones included\n"
               "  show SOURCE PATH [--hex|--text] [--partition N] [--thumbnail OUT.jpg]\n"
               "              look at one file before recovering it (PATH as ls prints it): its text,\n"
               "              a document's or an archive's contents, a dump of its first bytes, or\n"
               "              with --thumbnail a small JPEG picture of a photo\n"
               "  recover SOURCE --to DIR [--deep] [--partition N] [--only all|deleted|existing|carved]\n"
               "              [--mode MODE] [--start LBA] [--count SECTORS] [--types LIST]\n"
               "              [--on-read-error empty|keep|zeros] [--save] [--resume]  copy the files out\n"
               "  image SOURCE --to FILE [--size 0.5G|1G|4G|8G|16G] [--resume]\n"
               "              copy a failing disk or card into an image file once, then recover from\n"
               "              the image; FILE.map (a rescue map in ddrescue's format) lists what could\n"
               "              not be read, --resume reads only that again; exit status 0 when every\n"
               "              sector was read, 3 when unreadable areas remain, 130 when stopped, 1 on failure\n"
               "  version     print the version\n"
               "\n"
               "options for every command:\n"
               "  --json      machine-readable results on stdout\n"
               "  --quiet     no progress on stderr\n"
               "  --yes/--no  answer questions without asking (default when stdin is not a terminal: --no)\n"
               "  --trace     write trace lines to stderr\n");
}

// Results written to a full disk or a broken file are not a success:
// whatever the command did, its output did not arrive.
int OutputWritten(int rc) {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return rc;
  const int err = errno;
  std::fprintf(stderr, "kestrun-cli: the output could not be written: %s\n", std::strerror(err ? err : EIO));
  return rc == 0 ? 1 : rc;
}

int RunCommand(kestrun::AppServices& app, const kestrun::cli::Args& args, const kestrun::cli::CommonOptions& common,
               const std::string& command) {
  using namespace kestrun;
  if (command == "scan" || command == "resume") return cli::RunScanCommand(app, args, common);
  if (command == "saves") return cli::RunSavesCommand(app, args, common);
  if (command == "parts") return cli::RunPartsCommand(app, args, common);
  if (command == "devices") return cli::RunDevicesCommand(app, args, common);
  if (command == "ls") return cli::RunLsCommand(app, args, common);
  if (command == "show") return cli::RunShowCommand(app, args, common);
  if (command == "recover") return cli::RunRecoverCommand(app, args, common);
  if (command == "image") return cli::RunImageCommand(app, args, common);
  std::fprintf(stderr, "kestrun-cli: unknown command %s\n", command.c_str());
  Usage();
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrun;
  cli::Args args(argc, argv, {"start", "count", "mode", "partition", "to", "only", "on-read-error", "types", "video", "size", "thumbnail"}, {"json", "quiet", "yes", "no", "trace", "help", "deep", "tree", "save", "resume", "hex", "text"});
  if (!args.ok()) {
    std::fprintf(stderr, "kestrun-cli: %s\n", args.error().c_str());
    Usage();
    return 2;
  }
  if (args.flag("help") || args.positional().empty()) {
    Usage();
    return args.flag("help") ? 0 : 2;
  }
  if (args.flag("trace")) SetTraceSink([](const std::string& line) { std::fprintf(stderr, "trace: %s\n", line.c_str()); });
  const std::string command = args.positional()[0];
  // A disk refused for lack of rights: the message names this same command through sudo.
  SetPermissionAdvice(cli::PermissionAdvice(std::vector<std::string>(argv, argv + argc), platform::UserName(),
                                            platform::RunsAsRoot()));
  if (command == "version") {
    std::printf("kestrun-cli %s (build %u)\n", kVersionText, kBuildNumber);
    return OutputWritten(0);
  }
  AppServices app;
  std::string error;
  if (!app.Init(error)) {
    std::fprintf(stderr, "%s\n", AppServices::ConfigFailureMessage().c_str());
    // A failed start is not a success for scripts: exit non-zero.
    ExitWithReport(1, error);
  }
  // Commands that only read leave the settings file alone (the run number
  // is counted, not stored). The others never write it when it lies on the
  // medium they read.
  const bool readOnlyCommand = command == "devices" || command == "parts" || command == "ls" || command == "show" || command == "scan" ||
                               command == "resume" || command == "saves" || command == "image";
  if (app.settings && (readOnlyCommand || (args.positional().size() >= 2 &&
                                           platform::DestinationOverlapsSource(args.positional()[1], app.settings->path()))))
    app.settings->SetReadOnly(true);
  app.StartReport();
  cli::CommonOptions common;
  common.json = args.flag("json");
  common.quiet = args.flag("quiet");
  common.interactive = platform::StdinIsTerminal() && !args.flag("yes") && !args.flag("no");
  common.defaultYes = args.flag("yes");
  return OutputWritten(RunCommand(app, args, common, command));
}
