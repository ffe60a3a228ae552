#include "cli/RecoverCommand.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/Session.h"
#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "cli/Interrupt.h"
#include "cli/Json.h"
#include "cli/PartInfoJson.h"
#include "cli/TerminalPrompt.h"
#include "platform/DeviceStack.h"
#include "platform/OutputDir.h"
#include "platform/SystemInfo.h"

namespace kestrun::cli {
namespace {

// The writer's refusal of a destination as a sentence; a folder that cannot
// be used says what the system said of it.
std::string RefusalText(const std::string& key, const std::string& to, Engine& engine) {
  if (key.empty()) return "the recovery could not start";
  if (key == "SaveDirErr") {
    const std::string at = platform::NearestExistingPath(to);
    int error = 0;
    if (at.empty()) return "the destination folder cannot be used: nothing on the path " + to + " exists";
    if (platform::OutputDir::OpenRoot(at, &error) == nullptr)
      return "the destination folder cannot be used: " + at + ": " + platform::ErrorText(error) +
             (error == ENOTDIR ? " (it is a file; choose a folder)" : "");
  }
  return engine.Lang(key);
}

const char* OutcomeName(FileOutcome o) {
  return o == FileOutcome::kWhole ? "whole" : o == FileOutcome::kDamaged ? "damaged" : "notWritten";
}

// The result object of --json, printed however the run ended: the
// recovery's report (zeros when it did not run), the verdict of the scan
// when one ran, the table sectors that could not be read, and the error
// that ended the run. "finished" only when all of it went right.
struct RunResult {
  const ScanVerdict* scan = nullptr;
  std::vector<LbaRun> tableDamage;
  std::vector<uint32_t> unreadPartitions;  // numbered as parts numbers them
  std::string error;
  std::string saveError;  // the scan's save was asked for and failed
};

std::string ScanVerdictJson(const ScanVerdict* v) {
  if (!v) return "null";
  const auto& f = v->figures;
  return StrFormat("{\"finished\": %s, \"stopped\": %s, \"gaveUp\": %s, "
                   "\"sectors\": {\"toRead\": %llu, \"read\": %llu, \"unreadable\": %llu}}",
                   v->Finished() ? "true" : "false", v->stopped ? "true" : "false", f.gaveUp ? "true" : "false",
                   static_cast<unsigned long long>(f.sectorsToRead), static_cast<unsigned long long>(f.sectorsRead),
                   static_cast<unsigned long long>(f.sectorsUnreadable));
}

// Whether everything around the files went right: the scan read its range,
// every table and partition read.
bool RunSound(const RunResult& run) {
  return run.error.empty() && run.saveError.empty() && (!run.scan || run.scan->Finished()) && run.tableDamage.empty() &&
         run.unreadPartitions.empty();
}

std::string RecoveryReportJson(const RecoveryReport& r, uint32_t readErrors, const RunResult& run) {
  std::string problems = "[";
  for (const auto& f : r.problems) {
    std::string ranges = "[";
    for (const auto& b : f.unreadable)
      ranges += StrFormat("%s[%llu, %llu]", ranges.size() > 1 ? ", " : "", static_cast<unsigned long long>(b.offset),
                          static_cast<unsigned long long>(b.length));
    problems += StrFormat("%s{\"path\": %s, \"outcome\": \"%s\", \"reason\": %s, \"unreadable\": %s], "
                          "\"inDoubt\": %s, \"contentCheck\": %s}",
                          problems.size() > 1 ? ",\n  " : "\n  ", JsonString(f.path).c_str(), OutcomeName(f.outcome),
                          JsonString(f.reason).c_str(), ranges.c_str(), f.inDoubt ? "true" : "false",
                          f.content == ContentVerdict::kPassed   ? "\"passed\""
                          : f.content == ContentVerdict::kFailed ? "\"failed\""
                                                                 : "null");
  }
  problems += "]";
  std::string unread = "[";
  for (uint32_t n : run.unreadPartitions) unread += (unread.size() > 1 ? ", " : "") + std::to_string(n);
  unread += "]";
  return StrFormat("{\"files\": %u, \"whole\": %u, \"damaged\": %u, \"notWritten\": %u, \"selected\": %u, "
                   "\"bytes\": %llu, \"readErrors\": %u, \"outputRoot\": %s, \"finished\": %s, \"stopped\": %s, "
                   "\"stopReason\": %s, \"problems\": %s, \"scan\": %s, \"tableDamage\": %s, "
                   "\"unreadablePartitions\": %s, \"error\": %s, \"saveError\": %s}",
                   r.whole + r.damaged, r.whole, r.damaged, r.notWritten, r.selected,
                   static_cast<unsigned long long>(r.bytes), readErrors, JsonString(r.outputRoot).c_str(),
                   r.AllWhole() && RunSound(run) && r.selected ? "true" : "false", r.stoppedByUser ? "true" : "false",
                   r.stopReason.empty() ? "null" : JsonString(r.stopReason).c_str(), problems.c_str(),
                   ScanVerdictJson(run.scan).c_str(), DamageJson(run.tableDamage).c_str(), unread.c_str(),
                   run.error.empty() ? "null" : JsonString(run.error).c_str(),
                   run.saveError.empty() ? "null" : JsonString(run.saveError).c_str());
}

void PrintRecoveryProblems(const RecoveryReport& r) {
  if (!r.stopReason.empty()) std::printf("The recovery stopped: %s.\n", r.stopReason.c_str());
  if (r.stoppedByUser) std::printf("The recovery was stopped by the user.\n");
  if (r.damaged + r.notWritten == 0) return;
  std::printf("%u whole, %u damaged, %u not written:\n", r.whole, r.damaged, r.notWritten);
  for (const auto& f : r.problems) {
    std::string ranges;
    for (const auto& b : f.unreadable)
      ranges += StrFormat("%s%llu-%llu", !ranges.empty() ? ", " : f.inDoubt ? "; bytes in doubt " : "; unreadable bytes ",
                          static_cast<unsigned long long>(b.offset),
                          static_cast<unsigned long long>(b.offset + b.length - 1));
    std::printf("  %-12s %s  (%s%s)\n", f.outcome == FileOutcome::kDamaged ? "damaged" : "not written", Printable(f.path).c_str(),
                f.reason.c_str(), ranges.c_str());
  }
}

// 0: every selected file whole and the run sound; 3: some damaged or not
// written, or what was recovered came from a scan that did not read its
// whole range or a disk whose tables did not all read; 1: nothing reached
// the destination; 130: stopped by the user.
int RecoveryExitStatus(const RecoveryReport& r, const RunResult& run) {
  if (r.stoppedByUser) return 130;
  if (r.AllWhole()) return RunSound(run) ? 0 : 3;
  return r.NothingWritten() ? 1 : 3;
}

}  // namespace

int RunRecoverCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  RunResult run;
  const RecoveryReport none;
  uint32_t readErrors = 0;
  // Every end goes through here: the reason on stderr, and with --json the
  // result object on stdout whatever happened.
  auto end = [&](int rc, const std::string& why, const RecoveryReport& report) {
    if (!why.empty()) std::fprintf(stderr, "kestrun-cli: %s\n", why.c_str());
    if (rc != 0 && rc != 3 && run.error.empty())
      run.error = !why.empty() ? why : rc == 2 ? "the command line is wrong" : rc == 130 ? "stopped" : "the run failed";
    if (common.json) std::printf("%s\n", RecoveryReportJson(report, readErrors, run).c_str());
    return rc;
  };
  auto fail = [&](int rc, const std::string& why) { return end(rc, why, none); };
  const auto to = args.value("to");
  if (args.positional().size() != 2 || !to) {
    std::fprintf(stderr, "usage: kestrun-cli recover SOURCE --to DIR [--deep] [--partition N] "
                         "[--only all|deleted|existing|carved] [--mode MODE] [--start LBA] [--count SECTORS] "
                         "[--types LIST] [--on-read-error empty|keep|zeros] [--json]\n");
    run.error = "usage: recover SOURCE --to DIR";
    return fail(2, "");
  }
  const std::string only = args.value("only").value_or("all");
  const std::string onError = args.value("on-read-error").value_or("keep");
  if (only != "all" && only != "deleted" && only != "existing" && only != "carved")
    return fail(2, "--only takes all, deleted, existing or carved");
  const uint32_t policy = onError == "empty" ? kEmptyFailedFile : onError == "zeros" ? kZerosForUnreadable : kKeepWrittenPart;
  if (onError != "empty" && onError != "keep" && onError != "zeros")
    return fail(2, "--on-read-error takes empty, keep or zeros");
  std::string err;
  const auto wanted = args.number("partition", err);
  if (!err.empty()) return fail(2, err);
  if (wanted && *wanted == 0) return fail(2, "--partition counts from 1, as kestrun-cli parts numbers them");
  if (wanted && (args.value("start") || args.value("count")))
    return fail(2, "--partition and --start/--count both name the range; give one of them");

  TerminalPrompt prompt(common.interactive, common.defaultYes);
  app.ConnectAccountant(&prompt);
  Session session(app, prompt);
  ApplySaveOptions(session, args);
  const std::string path = args.positional()[1];
  if (std::string why; !session.Open(path, why)) return fail(1, why);
  // A scan runs when asked for, or when its options or carved files are.
  const bool scan = args.flag("deep") || args.flag("resume") || args.flag("save") || args.value("mode") || args.value("types") || args.value("start") ||
                    args.value("count") || only == "carved";
  PartInfo region = session.Region();
  int mode = kModeDeep;
  if (scan)
    if (const int rc = ParseScanOptions(app, args, path, region, mode, session.catalogue())) return fail(rc, "");
  session.KeepOnlySelectedTypes(args.value("types").has_value());

  // --partition N: the Nth partition that parts lists; with a scan, the
  // scan reads that partition's sectors only.
  const std::vector<PartInfo> rows = session.PartitionRows();
  run.tableDamage = session.TableDamage();
  PrintTableDamage(run.tableDamage);
  std::optional<PartInfo> chosen;
  if (wanted) {
    uint32_t number = 0;
    for (const auto& p : rows)
      if (IsNumberedPartition(p) && ++number == *wanted) chosen = p;
    if (!chosen)
      return fail(2, StrFormat("%s has %u partitions (kestrun-cli parts lists them)", path.c_str(), number));
  }

  // The partitions: read from the tables, or (with --deep) found by a scan of
  // the whole source, lost and formatted-over volumes included.
  std::vector<PartInfo> partitions;
  if (scan) {
    if (chosen) {
      region.startLba = chosen->startLba;
      region.sectorCount = std::min(chosen->RegionSectors(), region.deviceSectors - std::min(region.deviceSectors, chosen->startLba));
    }
    bool stopped = false;
    if (!RunScanJob(session, region, mode, common, stopped)) return fail(1, "the scan could not run");
    run.scan = &session.LastScan();
    // A save that failed does not hold up the rescue; the verdict tells.
    if (!ReportSave(session, args, common))
      run.saveError = session.LastSaveError().empty() ? "the scan could not be saved" : session.LastSaveError();
    if (stopped) {
      run.error = "the scan was stopped";
      return fail(130, "");
    }
    if (!run.scan->Finished())
      std::fprintf(stderr, "kestrun-cli: the scan did not read the whole source (%llu sectors could not be read%s); "
                           "files may be missing\n",
                   static_cast<unsigned long long>(run.scan->figures.sectorsUnreadable),
                   run.scan->figures.gaveUp ? ", reading given up" : "");
    for (auto& p : session.ScanPartitions()) {
      // Only what lies in the chosen partition.
      if (chosen && p.fsType != kFsCarved &&
          (p.startLba < region.startLba || p.startLba >= region.startLba + region.sectorCount))
        continue;
      partitions.push_back(p);
    }
    if (!common.quiet && !common.json) {
      PrintFoundSummary(partitions);
      std::fflush(stdout);
    }
  } else {
    partitions = session.ReadPartitions(wanted ? std::optional<uint32_t>(static_cast<uint32_t>(*wanted)) : std::nullopt,
                                        run.unreadPartitions);
    // A partition of a file system that is not read is told; one whose file
    // system is known and does not read is a failure of the run.
    std::vector<uint32_t> failed;
    uint32_t number = 0;
    for (const auto& p : rows) {
      if (!IsNumberedPartition(p)) continue;
      ++number;
      if (std::find(run.unreadPartitions.begin(), run.unreadPartitions.end(), number) == run.unreadPartitions.end())
        continue;
      if (p.fsType == kFsNone) {
        std::fprintf(stderr, "kestrun-cli: partition %u holds %s, which is not read\n", number,
                     Printable(NotReadName(p)).c_str());
      } else {
        std::fprintf(stderr, "kestrun-cli: the file system of partition %u cannot be read\n", number);
        failed.push_back(number);
      }
    }
    run.unreadPartitions = failed;
  }
  const Selection selection = only == "deleted"    ? Selection::kDeleted
                              : only == "existing" ? Selection::kExisting
                              : only == "carved"   ? Selection::kCarved
                                                   : Selection::kAll;
  const std::string deeper = scan ? "" : "; --deep also scans the whole source for formatted, lost and deleted volumes and files "
                                         "known by their signatures";
  if (session.BuildResults(partitions, mode, selection) == 0)
    return fail(1, (chosen && !scan ? StrFormat("partition %llu of %s cannot be read", static_cast<unsigned long long>(*wanted), path.c_str())
                                    : "no partition with a readable file system on " + path) + deeper);

  // A Ctrl-C while the results were built: nothing has been written yet.
  if (Interrupted()) {
    if (!common.quiet) std::fprintf(stderr, "Stopped before anything was written.\n");
    run.error = "stopped before anything was written";
    return fail(130, "");
  }
  RecoveryWriter& writer = session.writer();
  uint32_t files = 0;
  uint64_t bytes = 0;
  writer.CountSelected(files, bytes);
  if (files == 0) {
    // Nothing found is not a success: say what else may find something.
    const std::string narrowed = args.value("types")   ? " of the types asked for"
                                 : only == "deleted"  ? " deleted"
                                 : only == "existing" ? " in use"
                                                      : "";
    return fail(1, StrFormat("nothing to recover: no file%s found on %s", narrowed.c_str(), path.c_str()) + deeper);
  }
  if (!common.quiet && !common.json) std::fprintf(stderr, "Recovering %u files (%s)...\n", files, SizeText(bytes).c_str());
  // The writer judges the destination before it makes anything there.
  if (!session.StartRecovery(*to, policy)) {
    RecoveryReport refused;
    refused.selected = files;
    return end(1, RefusalText(writer.LastRefusal(), *to, session.engine()), refused);
  }
  // The first Ctrl-C lets the file being written finish; the second removes
  // it and ends the program, even while a read of it hangs on the device.
  CatchInterrupts(false);
  int handled = 0;
  while (!session.WaitRecovery(std::chrono::milliseconds(200))) {
    const int interrupts = InterruptCount();
    if (interrupts >= 1 && handled == 0) {
      handled = 1;
      writer.StopAfterCurrentFile();
      if (!common.quiet)
        std::fprintf(stderr, "\nStopping after the file being written (Ctrl-C again to stop at once)...\n");
    }
    if (interrupts >= 2 && handled == 1) {
      handled = 2;
      session.StopRecovery();
      if (!common.quiet) std::fprintf(stderr, "Stopping now; the file being written is removed.\n");
      // A worker still waiting on the device is not waited for: the cut-short
      // copy is already gone.
      if (!session.WaitRecovery(std::chrono::seconds(2))) {
        std::fflush(stdout);
        std::_Exit(130);
      }
      break;
    }
  }
  const RecoveryReport& report = session.FinishRecovery();
  const std::string endText = writer.EndReport();
  readErrors = session.engine().read.GetReadStats().other.failed;
  const int status = RecoveryExitStatus(report, run);
  if (!common.json) {
    std::printf("%s\n%s\n", endText.c_str(), writer.LastOutputFolder().c_str());
    PrintRecoveryProblems(report);
  }
  return end(status, "", report);
}

}  // namespace kestrun::cli
