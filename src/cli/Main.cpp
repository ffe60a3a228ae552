// kestrun-cli: the recovery engine from a terminal or a script.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/Exit.h"
#include "base/Trace.h"
#include "base/Version.h"
#include "cli/Args.h"
#include "cli/DevicesCommand.h"
#include "cli/ImageCommand.h"
#include "cli/Json.h"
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
#include "platform/ImageFile.h"
#include "platform/SystemInfo.h"

namespace {

// The resource file a failed start could not use, and why: the line under
// the fixed message, so the user knows what to put back.
std::string ConfigFailureDetail(const std::string& error) {
  const std::vector<std::string> dirs = kestrun::Config::ResourceDirs();
  // When no folder holds Base.dat, the first one searched is named, so the message still points to
  // a definite place.
  std::string dir = dirs.empty() ? std::string(".") : dirs.front();
  for (const auto& d : dirs)
    if (kestrun::platform::FileExists(d + "/Base.dat")) {
      dir = d;
      break;
    }
  // The failing reader is recognised by its name in the error text; any other error is put down to
  // Recovery.dat. Changing that text in the config code would change which file is blamed here.
  const bool base = error.find("ReadBaseCfg") != std::string::npos;
  const std::string file = dir + (base ? "/Base.dat" : "/Recovery.dat");
  const int e = kestrun::platform::FileReadError(file);
  // With no read error the file could be read, so its contents are at fault and the reason depends
  // on which file it is.
  const std::string why = e      ? kestrun::platform::ErrorText(e)
                          : base ? "its [Setting] section lacks the brand, version or language"
                                 : "it is not the one this program was built with";
  return file + " cannot be used: " + why + ". Install the program again, or put that file back.";
}

// Each command's own options (besides those of every command) and its lines
// of the usage text. An option a command does not take is refused, never
// ignored: a run that silently did something else is worse than none.
struct CommandSpec {
  const char* name;
  // The options in values are followed by an argument, those in flags stand alone. Since main
  // merges the sets of all commands for parsing, a name has to be of the same kind in every
  // command that takes it.
  std::set<std::string> values, flags;
  // Printed as it stands, so each text carries its own indentation and ends with a line break.
  const char* usage;
};

// The table is built on the first call and never changes, so pointers and references into it hold
// until the program ends. A new command needs an entry here and a branch in RunCommand; without
// the entry its options are not checked.
const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {"scan", {"start", "count", "mode", "video", "types"}, {"tree", "save", "resume"},
       "  scan SOURCE [--start LBA] [--count SECTORS] [--mode deep|deleted|formatted|usb|recycle|lost|video]\n"
       "              [--video all|mp4|mov|mts]\n"
       "              [--types jpg,docx,...|photo,document,...] [--tree] [--save] [--resume]\n"
       "              deep-scan the disk, partition or image SOURCE: partitions, lost and\n"
       "              formatted volumes, deleted files and files found by their signatures;\n"
       "              --mode video also puts camera clips back together from their pieces;\n"
       "              --save saves the scan at its end (also when stopped with Ctrl-C),\n"
       "              --resume continues the last saved scan of SOURCE in the same mode\n"},
      {"saves", {"to"}, {},
       "  saves [--json]  list the saved scans, newest first\n"
       "  saves delete N | saves move N --to DEVICE  delete one; give one to a device that\n"
       "              has a new name or path\n"},
      {"resume", {}, {"tree"}, "  resume N [--tree]  continue saved scan N: only what was not read yet is read\n"},
      {"devices", {"mode"}, {},
       "  devices [--mode MODE]  list the disks, volumes, partitions and free regions of this\n"
       "              machine (with a mode: those it scans)\n"},
      {"parts", {}, {},
       "  parts SOURCE  list the partitions and free regions of a disk or image; partitions are\n"
       "              numbered as --partition counts them\n"},
      {"ls", {"partition"}, {}, "  ls SOURCE [--partition N]  list every file of a partition, deleted ones included\n"},
      {"show", {"partition", "thumbnail"}, {"hex", "text"},
       "  show SOURCE PATH [--hex|--text] [--partition N] [--thumbnail OUT.jpg]\n"
       "              look at one file before recovering it (PATH as ls prints it): its text,\n"
       "              a document's or an archive's contents, a dump of its first bytes, or\n"
       "              with --thumbnail a small JPEG picture of a photo\n"},
      {"recover", {"to", "partition", "only", "on-read-error", "mode", "start", "count", "types", "video"},
       {"deep", "save", "resume"},
       "  recover SOURCE --to DIR [--deep] [--partition N] [--only all|deleted|existing|carved]\n"
       "              [--mode MODE] [--start LBA] [--count SECTORS] [--types LIST]\n"
       "              [--on-read-error empty|keep|zeros] [--save] [--resume]  copy the files out;\n"
       "              with --deep and --partition N only partition N is scanned\n"},
      {"image", {"to", "size"}, {"resume"},
       "  image SOURCE --to FILE [--size 0.5G|1G|4G|8G|16G] [--resume]\n"
       "              copy a failing disk or card into an image file once, then recover from\n"
       "              the image; FILE.map (a rescue map in ddrescue's format) lists what could\n"
       "              not be read, --resume reads only that again; exit status 0 when every\n"
       "              sector was read, 3 when unreadable areas remain, 130 when stopped, 1 on failure\n"},
      {"version", {}, {}, "  version     print the version\n"},
  };
  return commands;
}

const char kCommonOptions[] =
    "options for every command:\n"
    "  --json      machine-readable results on stdout\n"
    "  --quiet     no progress on stderr\n"
    "  --yes/--no  answer questions without asking (default when stdin is not a terminal: --no)\n"
    "  --trace     write trace lines to stderr\n"
    "  --help      this text (after a command: that command's)\n";
// Accepted with every command without appearing in its table; the help text above lists the same
// names and has to be kept in step by hand.
const std::set<std::string> kCommonFlags = {"json", "quiet", "yes", "no", "trace", "help"};

// Gives null for an unknown word, including the empty string that main passes when no command was
// found.
const CommandSpec* FindCommand(const std::string& name) {
  for (const auto& c : Commands())
    if (name == c.name) return &c;
  return nullptr;
}

// The full text goes to stderr, whether it was asked for or follows a mistake.
void Usage() {
  std::fprintf(stderr, "usage: kestrun-cli COMMAND [options]\n\ncommands:\n");
  for (const auto& c : Commands()) std::fputs(c.usage, stderr);
  std::fprintf(stderr, "\n%s", kCommonOptions);
}

// Help for one command was asked for, so it goes to stdout, and main checks that it was written.
void CommandUsage(const CommandSpec& c) {
  std::fprintf(stdout, "usage:\n%s\n%s", c.usage, kCommonOptions);
}

// Results written to a full disk or a broken file are not a success:
// whatever the command did, its output did not arrive.
int OutputWritten(int rc) {
  // Output is buffered, so a full disk may show up only at the flush; ferror adds the writes that
  // failed earlier, while the command was running.
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  if (!failed) return rc;
  // Read before any other call can change it. It may be 0 when no cause was left behind, and EIO
  // then stands in so that the message does not report success.
  const int err = errno;
  std::fprintf(stderr, "kestrun-cli: the output could not be written: %s\n", std::strerror(err ? err : EIO));
  // A command's own failure status is kept: 130 stays 130, and only 0 turns into 1.
  return rc == 0 ? 1 : rc;
}

// Hands over to the command's own function, whose result becomes the exit status. Options were
// checked in main against the command table.
int RunCommand(kestrun::AppServices& app, const kestrun::cli::Args& args, const kestrun::cli::CommonOptions& common,
               const std::string& command) {
  using namespace kestrun;
  // Both words share one function, which gets the whole command line and so can tell them apart.
  if (command == "scan" || command == "resume") return cli::RunScanCommand(app, args, common);
  if (command == "saves") return cli::RunSavesCommand(app, args, common);
  if (command == "parts") return cli::RunPartsCommand(app, args, common);
  if (command == "devices") return cli::RunDevicesCommand(app, args, common);
  if (command == "ls") return cli::RunLsCommand(app, args, common);
  if (command == "show") return cli::RunShowCommand(app, args, common);
  if (command == "recover") return cli::RunRecoverCommand(app, args, common);
  if (command == "image") return cli::RunImageCommand(app, args, common);
  // An unknown word arrives here because main checks options only for commands it finds in the
  // table.
  std::fprintf(stderr, "kestrun-cli: unknown command %s\n", command.c_str());
  Usage();
  return 2;
}

}  // namespace

// The order matters: the command line is judged first, so mistakes and help need no configuration;
// tracing and the advice on permissions are set before anything opens a device; then the services
// start, the settings file is locked where needed, and the command runs. Status 2 stands for a
// wrong command line.
int main(int argc, char** argv) {
  using namespace kestrun;
  // Every option any command knows, so that the command word is found
  // wherever the options stand; each command's own table judges after.
  std::set<std::string> allValues, allFlags = kCommonFlags;
  for (const auto& c : Commands()) {
    // The parser must know which options take a value before it knows the command. In "--to x.img
    // image /dev/sdb" it would otherwise take x.img for the command word.
    allValues.insert(c.values.begin(), c.values.end());
    allFlags.insert(c.flags.begin(), c.flags.end());
  }
  cli::Args args(argc, argv, allValues, allFlags);
  // A wrong command line is an error object too, for a script that asked for JSON.
  const bool json = std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strcmp(a, "--json") == 0; });
  // The message goes to stderr for people and, with --json, also to stdout as an object; the hint
  // is left out of the JSON. It returns the status for main to pass on.
  auto wrong = [&](const std::string& message, const std::string& hint) {
    std::fprintf(stderr, "kestrun-cli: %s\n%s\n", message.c_str(), hint.c_str());
    if (json) std::printf("{\"error\": %s}\n", cli::JsonString(message).c_str());
    return 2;
  };
  if (!args.ok()) {
    // Whatever words were read before the error are used to choose the closer hint; without one,
    // the general help is named.
    const std::string command = args.positional().empty() ? "" : args.positional()[0];
    return wrong(args.error(), FindCommand(command) ? "kestrun-cli " + command + " --help lists its options"
                                                    : std::string("kestrun-cli --help lists the commands"));
  }
  if (args.positional().empty()) {
    // Asking for help is a success, while giving no command at all is a usage error with the same
    // text.
    if (args.flag("help")) {
      Usage();
      return 0;
    }
    Usage();
    return 2;
  }
  if (const CommandSpec* spec = FindCommand(args.positional()[0])) {
    // The parser accepts an option that any command knows, so "ls --tree" gets through it and is
    // refused here with status 2.
    for (const auto& name : args.given())
      if (!kCommonFlags.count(name) && !spec->values.count(name) && !spec->flags.count(name))
        return wrong(std::string(spec->name) + " does not take --" + name,
                     "kestrun-cli " + std::string(spec->name) + " --help lists its options");
    // Comes after the check above, so a wrong option is reported even when --help is given with
    // it.
    if (args.flag("help")) {
      CommandUsage(*spec);
      return OutputWritten(0);
    }
  }
  // Set before the services start, so that trace lines from the start itself are seen too.
  if (args.flag("trace")) SetTraceSink([](const std::string& line) { std::fprintf(stderr, "trace: %s\n", line.c_str()); });
  const std::string command = args.positional()[0];
  // A disk refused for lack of rights: the message names this same command through sudo.
  SetPermissionAdvice(cli::PermissionAdvice(std::vector<std::string>(argv, argv + argc), platform::UserName(),
                                            platform::RunsAsRoot(), platform::InGroup("disk")));
  // Answered before Init, so the version can be printed even when the resource files are missing
  // or unusable.
  if (command == "version") {
    std::printf("kestrun-cli %s (build %u)\n", kVersionText, kBuildNumber);
    return OutputWritten(0);
  }
  AppServices app;
  std::string error;
  if (!app.Init(error)) {
    std::fprintf(stderr, "%s\n%s\n", AppServices::ConfigFailureMessage().c_str(), ConfigFailureDetail(error).c_str());
    // A failed start is not a success for scripts: exit non-zero.
    ExitWithReport(1, error);
  }
  // Commands that only read leave the settings file alone (the run number
  // is counted, not stored). The others never write it when it lies on the
  // medium they read.
  const bool readOnlyCommand = command == "devices" || command == "parts" || command == "ls" || command == "show" || command == "scan" ||
                               command == "resume" || command == "saves" || command == "image";
  // In practice this leaves recover as the command that may write settings, unless its SOURCE is
  // the medium they lie on: writing there could destroy the deleted files it is meant to bring
  // back. It is set before the report starts and the command runs.
  if (app.settings && (readOnlyCommand || (args.positional().size() >= 2 &&
                                           platform::DestinationOverlapsSource(args.positional()[1], app.settings->path()))))
    app.settings->SetReadOnly(true);
  app.StartReport();
  cli::CommonOptions common;
  common.json = args.flag("json");
  common.quiet = args.flag("quiet");
  // Either --yes or --no turns questions off, even on a terminal.
  common.interactive = platform::StdinIsTerminal() && !args.flag("yes") && !args.flag("no");
  // Without a terminal and without either option this is false, so questions are answered with no.
  // If both are given, yes wins.
  common.defaultYes = args.flag("yes");
  // The command's status passes through OutputWritten, so a script does not see 0 when the results
  // never reached their file or pipe.
  return OutputWritten(RunCommand(app, args, common, command));
}
