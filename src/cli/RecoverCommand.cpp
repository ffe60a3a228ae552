#include "cli/RecoverCommand.h"

#include <cstdio>
#include <filesystem>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "cli/CliSource.h"
#include "cli/Json.h"
#include "cli/TerminalPrompt.h"
#include "content/FileTypes.h"
#include "engine/Engine.h"
#include "engine/pipeline/ScanPipeline.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/VolumeTree.h"
#include "parsefilesystem/recycle/RecycleBin.h"
#include "results/RecoveryWriter.h"

namespace kestrun::cli {
namespace {

const char* OutcomeName(FileOutcome o) {
  return o == FileOutcome::kWhole ? "whole" : o == FileOutcome::kDamaged ? "damaged" : "notWritten";
}

std::string RecoveryReportJson(const RecoveryReport& r, uint32_t readErrors) {
  std::string problems = "[";
  for (const auto& f : r.problems) {
    std::string ranges = "[";
    for (const auto& b : f.unreadable)
      ranges += StrFormat("%s[%llu, %llu]", ranges.size() > 1 ? ", " : "", static_cast<unsigned long long>(b.offset),
                          static_cast<unsigned long long>(b.length));
    problems += StrFormat("%s{\"path\": %s, \"outcome\": \"%s\", \"reason\": %s, \"unreadable\": %s]}",
                          problems.size() > 1 ? ",\n  " : "\n  ", JsonString(f.path).c_str(), OutcomeName(f.outcome),
                          JsonString(f.reason).c_str(), ranges.c_str());
  }
  problems += "]";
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
  if (r.damaged + r.notWritten == 0) return;
  std::printf("%u whole, %u damaged, %u not written:\n", r.whole, r.damaged, r.notWritten);
  for (const auto& f : r.problems) {
    std::string ranges;
    for (const auto& b : f.unreadable)
      ranges += StrFormat("%s%llu-%llu", ranges.empty() ? "; unreadable bytes " : ", ",
                          static_cast<unsigned long long>(b.offset),
                          static_cast<unsigned long long>(b.offset + b.length - 1));
    std::printf("  %-12s %s  (%s%s)\n", f.outcome == FileOutcome::kDamaged ? "damaged" : "not written", f.path.c_str(),
                f.reason.c_str(), ranges.c_str());
  }
}

// 0: every selected file whole; 3: some damaged or not written; 1: nothing
// reached the destination; 130: stopped by the user.
int RecoveryExitStatus(const RecoveryReport& r) {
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
  const uint32_t policy = onError == "empty" ? kEmptyFailedFile : onError == "zeros" ? kZerosForUnreadable : kKeepWrittenPart;
  if (onError != "empty" && onError != "keep" && onError != "zeros") {
    std::fprintf(stderr, "kestrun-cli: --on-read-error takes empty, keep or zeros\n");
    return 2;
  }
  std::string err;
  const auto wanted = args.number("partition", err);
  if (!err.empty()) {
    std::fprintf(stderr, "kestrun-cli: %s\n", err.c_str());
    return 2;
  }

  TerminalPrompt prompt(common.interactive, common.defaultYes);
  app.ConnectAccountant(&prompt);
  Engine engine;
  engine.SetPrompt(&prompt);
  PrepareReadContext(app, engine.read);
  SectorSource source(engine.read);
  RegionResult rr;
  if (!OpenCliSource(args.positional()[1], rr, source)) return 1;
  SelectDevice(engine.read, rr.region, kModeDeep);

  FileTypeCatalogue catalogue;
  BuildCatalogue(app, catalogue);
  // A scan runs when asked for, or when its options or carved files are.
  const bool scan = args.flag("deep") || args.value("mode") || args.value("types") || args.value("start") ||
                    args.value("count") || only == "carved";
  PartInfo region = rr.region;
  int mode = kModeDeep;
  if (scan)
    if (const int rc = ParseScanOptions(args, args.positional()[1], region, mode, catalogue)) return rc;
  ResultStore store;
  ResultStore::Settings rs;
  rs.lang = [&app](const std::string& k) { return app.config.GetLangText(k); };
  rs.catalogue = &catalogue;
  rs.classifyFiles = false;
  store.Configure(rs);
  for (int i = 0; i < 3; ++i) store.AddPartition(PartInfo{}, false);

  // The partitions: read from the tables, or (with --deep) found by a scan of
  // the whole source, lost and formatted-over volumes included.
  std::vector<PartInfo> partitions;
  ScanPipeline pipeline;
  if (scan) {
    const VolumeTreeOptions to = TreeOptions(app, engine.read.chineseCodePage);
    pipeline.lostFolderName = to.lostFolderName;
    pipeline.recycleFolderName = to.recycleFolderName;
    pipeline.keepRecycleFolderName = to.keepRecycleFolderName;
    pipeline.chineseCodePage = engine.read.chineseCodePage;
    pipeline.catalogue = &catalogue;
    engine.hooks = &pipeline;
    bool stopped = false;
    if (!RunScanJob(engine, region, mode, common, stopped, [&pipeline] { return FoundCounters(pipeline); }) || stopped)
      return stopped ? 130 : 1;
    partitions = pipeline.Partitions();
    if (!common.quiet && !common.json) {
      PrintFoundSummary(partitions);
      std::fflush(stdout);
    }
  } else {
    uint32_t index = 0;
    for (auto& p : ListPartitions(rr.region, source)) {
      if (p.fsType == kFsNone) continue;
      ++index;
      if (wanted && *wanted != index) continue;
      if (ParseVolumeTree(source, p, TreeOptions(app, engine.read.chineseCodePage)))
        partitions.push_back(std::move(p));
      else
        std::fprintf(stderr, "kestrun-cli: the file system of partition %u cannot be read\n", index);
    }
  }
  uint32_t parsed = 0;
  for (auto& p : partitions) {
    ++parsed;
    const bool carved = p.fsType == kFsCarved;
    std::vector<PartInfo> views;
    if (mode == kModeRecycleEmptied && !carved) {
      // What an emptied recycle bin leaves: the bin's folder and the lost files.
      PartInfo view;
      if (RecycleBinView(p, TreeOptions(app, false).recycleFolderName, view)) views.push_back(std::move(view));
    } else {
      views = MakeViews(p, mode, carved);
    }
    for (auto& view : views) {
      const bool take = only == "all" || (only == "carved" && carved) || (only == "deleted" && view.viewKind == 2) ||
                        (only == "existing" && view.viewKind == 1);
      store.AddPartition(view, false);
      if (take) store.SetCheckState(store.Count() - 1, kRootId, 1, true);
    }
  }
  if (parsed == 0) {
    std::fprintf(stderr, "kestrun-cli: no partition with a readable file system on %s\n", args.positional()[1].c_str());
    return 1;
  }

  WriterSettings ws;
  ws.saveDir = app.config.GetSoftCfg("SaveDir");
  if (ws.saveDir.empty()) ws.saveDir = "Kestrun Recovered";
  ws.mustScanEnd = app.config.SwitchOn("MustScanEnd");
  RecoveryWriter writer(engine, store, ws);
  uint32_t files = 0;
  uint64_t bytes = 0;
  writer.CountSelected(files, bytes);
  if (files == 0) {
    std::fprintf(stderr, "kestrun-cli: nothing to recover\n");
    return 0;
  }
  if (!common.quiet && !common.json) std::fprintf(stderr, "Recovering %u files (%s)...\n", files, SizeText(bytes).c_str());
  // The writer judges the destination before it makes anything there.
  if (!writer.RecoverSelected(*to, policy)) {
    if (writer.LastRefusal().empty()) std::fprintf(stderr, "kestrun-cli: the recovery could not start\n");
    return 1;
  }
  writer.Wait();
  const std::string endText = writer.EndReport();
  const RecoveryReport& report = writer.Report();
  const ReadPair other = engine.read.GetReadStats().other;
  if (common.json) {
    std::printf("%s\n", RecoveryReportJson(report, other.failed).c_str());
  } else {
    std::printf("%s\n%s\n", endText.c_str(), writer.LastOutputFolder().c_str());
    PrintRecoveryProblems(report);
  }
  return RecoveryExitStatus(report);
}

}  // namespace kestrun::cli
