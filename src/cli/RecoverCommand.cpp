/*
 * Copies files from a disk or image into a folder, driven by one Session from opening the source
 * to the final report. The partitions come either from the partition tables or from a scan; the
 * session builds its results from them, and its writer then copies the selected files while this
 * thread polls for Ctrl-C. Arguments are checked before the source is opened, and nothing is
 * written until the selection is known not to be empty. The finished report is turned into JSON or
 * text and into the exit status.
 */
#include "cli/RecoverCommand.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/Session.h"
#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "cli/Interrupt.h"
#include "cli/Json.h"
#include "cli/TerminalPrompt.h"

namespace kestrun::cli {
namespace {

const char* OutcomeName(FileOutcome o) {
  return o == FileOutcome::kWhole ? "whole" : o == FileOutcome::kDamaged ? "damaged" : "notWritten";
}

// Builds the whole report as one object, so stdout gets a single JSON document. readErrors comes
// from the read statistics and not from the report.
std::string RecoveryReportJson(const RecoveryReport& r, uint32_t readErrors) {
  std::string problems = "[";
  for (const auto& f : r.problems) {
    std::string ranges = "[";
    // Each range is an offset and a length: 512 unreadable bytes at 4096 give [4096, 512]. The
    // opening bracket makes the size 1, so a size above 1 means a comma is due. The closing
    // bracket is in the format string below.
    for (const auto& b : f.unreadable)
      ranges += StrFormat("%s[%llu, %llu]", ranges.size() > 1 ? ", " : "", static_cast<unsigned long long>(b.offset),
                          static_cast<unsigned long long>(b.length));
    problems += StrFormat("%s{\"path\": %s, \"outcome\": \"%s\", \"reason\": %s, \"unreadable\": %s]}",
                          problems.size() > 1 ? ",\n  " : "\n  ", JsonString(f.path).c_str(), OutcomeName(f.outcome),
                          JsonString(f.reason).c_str(), ranges.c_str());
  }
  problems += "]";
  // files counts what reached the destination, damaged copies included: 5 whole, 2 damaged and 1
  // not written give 7. finished is true only if AllWhole() holds, so a run that went to its end
  // with damaged files still reports false.
  return StrFormat("{\"files\": %u, \"whole\": %u, \"damaged\": %u, \"notWritten\": %u, \"selected\": %u, "
                   "\"bytes\": %llu, \"readErrors\": %u, \"outputRoot\": %s, \"finished\": %s, \"stopped\": %s, "
                   "\"stopReason\": %s, \"problems\": %s}",
                   r.whole + r.damaged, r.whole, r.damaged, r.notWritten, r.selected,
                   static_cast<unsigned long long>(r.bytes), readErrors, JsonString(r.outputRoot).c_str(),
                   r.AllWhole() ? "true" : "false", r.stoppedByUser ? "true" : "false",
                   r.stopReason.empty() ? "null" : JsonString(r.stopReason).c_str(), problems.c_str());
}

void PrintRecoveryProblems(const RecoveryReport& r) {
  if (!r.stopReason.empty()) std::printf("The recovery stopped: %s.\n", r.stopReason.c_str());
  if (r.stoppedByUser) std::printf("The recovery was stopped by the user.\n");
  // The stop messages above are printed even when no file had a problem; the counts and the list
  // are not.
  if (r.damaged + r.notWritten == 0) return;
  std::printf("%u whole, %u damaged, %u not written:\n", r.whole, r.damaged, r.notWritten);
  for (const auto& f : r.problems) {
    std::string ranges;
    // Text output shows the first and last byte, both included, unlike the JSON: offset 4096 with
    // length 512 prints as 4096-4607.
    for (const auto& b : f.unreadable)
      ranges += StrFormat("%s%llu-%llu", ranges.empty() ? "; unreadable bytes " : ", ",
                          static_cast<unsigned long long>(b.offset),
                          static_cast<unsigned long long>(b.offset + b.length - 1));
    std::printf("  %-12s %s  (%s%s)\n", f.outcome == FileOutcome::kDamaged ? "damaged" : "not written", Printable(f.path).c_str(),
                f.reason.c_str(), ranges.c_str());
  }
}

// 0: every selected file whole; 3: some damaged or not written; 1: nothing
// reached the destination; 130: stopped by the user.
int RecoveryExitStatus(const RecoveryReport& r) {
  // The stop is tested first, so 130 wins over the other results whatever was copied by then.
  if (r.stoppedByUser) return 130;
  if (r.AllWhole()) return 0;
  return r.NothingWritten() ? 1 : 3;
}

}  // namespace

int RunRecoverCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  const auto to = args.value("to");
  if (args.positional().size() != 2 || !to) {
    std::fprintf(stderr, "usage: kestrun-cli recover SOURCE --to DIR [--deep] [--partition N] "
                         "[--only all|deleted|existing|carved] [--mode MODE] [--start LBA] [--count SECTORS] "
                         "[--types LIST] [--on-read-error empty|keep|zeros] [--json]\n");
    return 2;
  }
  const std::string only = args.value("only").value_or("all");
  const std::string onError = args.value("on-read-error").value_or("keep");
  if (only != "all" && only != "deleted" && only != "existing" && only != "carved") {
    std::fprintf(stderr, "kestrun-cli: --only takes all, deleted, existing or carved\n");
    return 2;
  }
  // An unknown word falls through to kKeepWrittenPart here, but the check that follows refuses it
  // before policy is used.
  const uint32_t policy = onError == "empty" ? kEmptyFailedFile : onError == "zeros" ? kZerosForUnreadable : kKeepWrittenPart;
  if (onError != "empty" && onError != "keep" && onError != "zeros") {
    std::fprintf(stderr, "kestrun-cli: --on-read-error takes empty, keep or zeros\n");
    return 2;
  }
  std::string err;
  // number() reports a bad value through err, and an option that was not given leaves wanted empty
  // without an error. Hence err is tested and not wanted.
  const auto wanted = args.number("partition", err);
  if (!err.empty()) {
    std::fprintf(stderr, "kestrun-cli: %s\n", err.c_str());
    return 2;
  }

  // The prompt is declared before the session that uses it, so it is destroyed after it.
  TerminalPrompt prompt(common.interactive, common.defaultYes);
  app.ConnectAccountant(&prompt);
  Session session(app, prompt);
  ApplySaveOptions(session, args);
  const std::string path = args.positional()[1];
  if (std::string why; !session.Open(path, why)) {
    std::fprintf(stderr, "kestrun-cli: %s\n", why.c_str());
    return 1;
  }
  // A scan runs when asked for, or when its options or carved files are.
  const bool scan = args.flag("deep") || args.flag("resume") || args.flag("save") || args.value("mode") || args.value("types") || args.value("start") ||
                    args.value("count") || only == "carved";
  PartInfo region = session.Region();
  // Without a scan the mode stays kModeDeep; BuildResults takes it in both cases.
  int mode = kModeDeep;
  if (scan)
    if (const int rc = ParseScanOptions(app, args, path, region, mode, session.catalogue())) return rc;
  session.KeepOnlySelectedTypes(args.value("types").has_value());

  // The partitions: read from the tables, or (with --deep) found by a scan of
  // the whole source, lost and formatted-over volumes included.
  std::vector<PartInfo> partitions;
  bool saveFailed = false;
  if (scan) {
    bool stopped = false;
    // The save is reported before the stop is looked at, so a scan cut short by Ctrl-C still gets
    // its save handled. A stopped scan then ends the command before any file is copied.
    if (!RunScanJob(session, region, mode, common, stopped)) return 1;
    // A save that failed does not hold up the rescue; the exit status tells.
    saveFailed = !ReportSave(session, args, common);
    if (stopped) return 130;
    partitions = session.ScanPartitions();
    // The summary goes to stdout and the progress to stderr; the flush keeps them in order when
    // both end up in one place.
    if (!common.quiet && !common.json) {
      PrintFoundSummary(partitions);
      std::fflush(stdout);
    }
  } else {
    std::vector<uint32_t> unreadable;
    uint32_t known = 0;
    // Partition numbers count from 1, and known is filled in by this call, so the range can be
    // checked only afterwards. With known at 3, both 0 and 4 are refused with status 2. A
    // partition that cannot be read only gives a warning, and the others are still used.
    partitions = session.ReadPartitions(wanted ? std::optional<uint32_t>(static_cast<uint32_t>(*wanted)) : std::nullopt,
                                        unreadable, &known);
    if (wanted && (*wanted == 0 || *wanted > known)) {
      std::fprintf(stderr, "kestrun-cli: %s has %u partitions with a known file system\n", path.c_str(), known);
      return 2;
    }
    for (uint32_t index : unreadable)
      std::fprintf(stderr, "kestrun-cli: the file system of partition %u cannot be read\n", index);
  }
  const Selection selection = only == "deleted"    ? Selection::kDeleted
                              : only == "existing" ? Selection::kExisting
                              : only == "carved"   ? Selection::kCarved
                                                   : Selection::kAll;
  if (session.BuildResults(partitions, mode, selection) == 0) {
    std::fprintf(stderr, "kestrun-cli: no partition with a readable file system on %s\n", path.c_str());
    return 1;
  }

  // A Ctrl-C while the results were built: nothing has been written yet.
  if (Interrupted()) {
    if (!common.quiet) std::fprintf(stderr, "Stopped before anything was written.\n");
    return 130;
  }
  RecoveryWriter& writer = session.writer();
  uint32_t files = 0;
  uint64_t bytes = 0;
  writer.CountSelected(files, bytes);
  // An empty selection is not a failure: the command ends with 0 and the destination is not
  // touched.
  if (files == 0) {
    std::fprintf(stderr, "kestrun-cli: nothing to recover\n");
    return 0;
  }
  if (!common.quiet && !common.json) std::fprintf(stderr, "Recovering %u files (%s)...\n", files, SizeText(bytes).c_str());
  // The writer judges the destination before it makes anything there.
  if (!session.StartRecovery(*to, policy)) {
    if (writer.LastRefusal().empty()) std::fprintf(stderr, "kestrun-cli: the recovery could not start\n");
    // A refusal still gives scripts a JSON object, with the writer's reason or, if it has none,
    // "not started".
    if (common.json)
      std::printf("{\"files\": 0, \"selected\": %u, \"finished\": false, \"refused\": %s}\n", files,
                  JsonString(writer.LastRefusal().empty() ? "not started" : writer.LastRefusal()).c_str());
    return 1;
  }
  // The first Ctrl-C lets the file being written finish; the second removes
  // it and ends the program, even while a read of it hangs on the device.
  CatchInterrupts(false);
  // Counts the interrupts already acted on, so each step is taken once although the loop looks
  // every 200 milliseconds.
  int handled = 0;
  while (!session.WaitRecovery(std::chrono::milliseconds(200))) {
    const int interrupts = InterruptCount();
    if (interrupts >= 1 && handled == 0) {
      handled = 1;
      writer.StopAfterCurrentFile();
      if (!common.quiet)
        std::fprintf(stderr, "\nStopping after the file being written (Ctrl-C again to stop at once)...\n");
    }
    // Not an else branch: if two Ctrl-C arrive within one wait, the step above sets handled to 1
    // and this one follows in the same pass.
    if (interrupts >= 2 && handled == 1) {
      handled = 2;
      session.StopRecovery();
      if (!common.quiet) std::fprintf(stderr, "Stopping now; the file being written is removed.\n");
      // A worker still waiting on the device is not waited for: the cut-short
      // copy is already gone.
      if (!session.WaitRecovery(std::chrono::seconds(2))) {
        // _Exit runs no destructors, which could wait for the stuck worker, and is not bound to
        // flush stdio, so stdout is flushed by hand first.
        std::fflush(stdout);
        std::_Exit(130);
      }
      break;
    }
  }
  // The report is a reference, so the session has to outlive its use below.
  const RecoveryReport& report = session.FinishRecovery();
  const std::string endText = writer.EndReport();
  const ReadPair other = session.engine().read.GetReadStats().other;
  if (common.json) {
    std::printf("%s\n", RecoveryReportJson(report, other.failed).c_str());
  } else {
    std::printf("%s\n%s\n", endText.c_str(), writer.LastOutputFolder().c_str());
    PrintRecoveryProblems(report);
  }
  const int status = RecoveryExitStatus(report);
  // A failed save changes only a status of 0, into 1. A status of 3 or 130 says more about the
  // files and is kept.
  return saveFailed && status == 0 ? 1 : status;
}

}  // namespace kestrun::cli
