/*
 * Runs a scan for the scan and resume commands and reports what it found. RunScanCommand turns the
 * source and the options into a region, a mode and a type selection, hands them to RunScanJob,
 * then prints the session's results as text or JSON. RunScanJob starts the job and polls it until
 * it ends, drawing the bar and passing on a Ctrl-C in between. Lines about found partitions reach
 * it through a locked list, since they come in by callback while the loop prints. Progress and
 * errors go to stderr and results to stdout, so JSON output can be piped.
 */
#include "cli/ScanCommand.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "app/Session.h"
#include "cli/Interrupt.h"
#include "cli/Json.h"
#include "cli/LsCommand.h"
#include "results/NodeTable.h"
#include "cli/PartInfoJson.h"
#include "cli/SavesCommand.h"
#include "parsefilesystem/PartitionTable.h"
#include "cli/TerminalPrompt.h"
#include "engine/Engine.h"
#include "io/RegionForPath.h"
#include "engine/ScanJob.h"
#include "engine/pipeline/ScanPipeline.h"
#include "platform/SystemInfo.h"

namespace kestrun::cli {
namespace {


// Looked up by both ModeByName and ParseScanOptions, so the two accept the same spellings. The
// error text in ParseScanOptions repeats the names by hand and has to change along with this
// table.
const std::map<std::string, int>& ModeNames() {
  static const std::map<std::string, int> m = {{"deep", kModeDeep},         {"deleted", kModeDeleted},
                                               {"formatted", kModeFormatted}, {"usb", kModeUsb},
                                               {"recycle", kModeRecycleEmptied}, {"lost", kModeLostPartitions},
                                               {"video", kModeVideo}};
  return m;
}

// Live results of the scan, printed by the thread that draws the progress bar.
class LiveLines : public EngineEvents {
 public:
  // Only formats and queues the line. Printing from here could land in the middle of a bar that
  // the polling loop is drawing.
  void LivePartition(ScanJob&, const PartInfo& p) override {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(StrFormat("Found:      %-6s at sector %-10llu %6u files  %s", FsTypeName(p.fsType),
                               static_cast<unsigned long long>(p.startLba), p.fileCount, Printable(p.title).c_str()));
  }
  // Moves the queued lines out and leaves an empty list, so a line is handed out once and the lock
  // is released before the caller prints.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(lock_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// The cast rounds down: with a width of 24, 0.5 fills 12 cells and 0.999 fills 23, so the last
// cell stays a dot until the fraction reaches 1.
std::string Bar(double fraction, int width) {
  int filled = static_cast<int>(fraction * width);
  std::string b = "[";
  for (int i = 0; i < width; ++i) b += i < filled ? '#' : '.';
  return b + "]";
}

// The category names --types takes, as a user means them: photo is the
// pictures a camera or a phone takes (camera RAW included), image every
// picture and drawing type; the others are the catalogue's categories.
bool SelectCategory(const std::string& name, const std::vector<FileCategoryEntry>& categories,
                    std::vector<FileTypeEntry>& types) {
  // Type ids serve as indexes into types; an id past the end of the vector is skipped.
  auto take = [&](uint32_t id) {
    if (id < types.size()) types[id].selected = true;
  };
  auto takeCategory = [&](uint32_t category) {
    for (const auto& c : categories)
      if (c.id == category)
        for (uint32_t member : c.members) take(member);
  };
  // A photo type has to match by category as well as by name, so a type of another category that
  // shares a name such as raw is left out.
  if (name == "photo" || name == "photos") {
    static const char* const kPhotoTypes[] = {"jpg", "png", "gif", "bmp", "tif", "cr2", "dng", "raw", "raf",
                                              "arw", "orf", "sr2", "nef", "pef", "mef", "crw", "x3f"};
    for (const auto& t : types)
      for (const char* n : kPhotoTypes)
        if (t.categoryId == kCategoryImage && t.name == n) take(t.typeId);
    take(kTypeCameraPhoto);
    return true;
  }
  static const std::map<std::string, uint32_t> kNames = {
      {"document", kCategoryDocument}, {"image", kCategoryImage}, {"audio", kCategoryAudio}, {"video", kCategoryVideo},
      {"zipfile", kCategoryZip},       {"other", kCategoryOther}};
  // A known name returns true even if its category selects nothing; ParseScanOptions catches an
  // empty selection after the whole list is read.
  if (const auto it = kNames.find(name); it != kNames.end()) {
    takeCategory(it->second);
    return true;
  }
  return false;
}

}  // namespace

bool RunScanJob(Session& session, const PartInfo& region, int mode, const CommonOptions& common, bool& stopped,
                ScanJob::ReadFigures* figures) {
  Engine& engine = session.engine();
  CatchInterrupts();
  LiveLines live;
  EngineEvents* previousEvents = engine.events;
  // Live lines are wanted only where a person reads them, and a listener that is already set keeps
  // its place.
  if (!previousEvents && !common.quiet && !common.json) engine.events = &live;
  // Puts the previous listener back on every return path. It is declared after live and so
  // destroyed before it, which keeps the engine from holding a pointer to a dead object.
  struct Restore {
    Engine& e;
    EngineEvents* ev;
    ~Restore() { e.events = ev; }
  } restore{engine, previousEvents};
  // On this path stopped and figures stay as the caller passed them. The job pointer below is
  // dereferenced only after a successful start.
  if (!session.StartScan(region, mode)) return false;
  ScanJob& job = *engine.CurrentJob();
  const bool tty = platform::StderrIsTerminal();
  ScanProgress shown;
  // Set ten seconds back so that the first line without a terminal does not have to wait out the
  // five-second interval.
  auto lastLine = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  stopped = false;
  bool lineOpen = false;  // a bar drawn with \r waits for its newline
  // Everything on the line comes from the record and the job's own figures:
  // drawing never waits for the device.
  auto draw = [&](const ScanProgress& at) {
    if (TerminalPrompt::QuestionOpen()) return;  // the question stays readable
    // A total of zero counts as done, which also avoids dividing by it, and a count beyond the
    // total is capped at 1.
    double f = at.TotalSectors ? std::min(1.0, double(at.DoneSectors) / double(at.TotalSectors)) : 1.0;
    // Never round up to a full bar while sectors are missing.
    if (at.DoneSectors < at.TotalSectors) f = std::min(f, 0.999);
    // The percentage is cut to one decimal, not rounded: a fraction held at 0.999 prints as 99.9%,
    // where rounding to whole numbers would show 100.
    std::string line = Bar(f, 24) + StrFormat(" %5.1f%%  %s  ", std::floor(f * 1000.0) / 10.0,
                                               SectorSizeText(std::min(at.DoneSectors, at.TotalSectors)).c_str()) +
                       job.ElapsedAndRate(at.DoneSectors, at.TotalSectors);
    line += "  " + FoundCounters(at);
    if (job.JobState() == kJobPaused) line += "  " + engine.Lang("ScanPaused");
    // On a terminal the line returns to column one and erases to its end, so a shorter text leaves
    // nothing of a longer one behind. Elsewhere each drawing is a line of its own.
    std::fprintf(stderr, tty ? "\r%s\033[K" : "%s\n", line.c_str());
    lineOpen = tty;
  };
  // The last bar shows where reading really ended, and its rate that figure.
  bool endShown = common.quiet || common.json;
  auto drawEnd = [&] {
    ScanProgress p = job.LastRecord();
    // If the last record is not about reading, an empty one with the region's size stands in: zero
    // sectors done of a nonzero total draws 0.0%, whereas a total of zero would draw a full bar.
    if (p.kind != kProgressScan && p.kind != kProgressVideoFragments) {
      p = ScanProgress{};
      p.kind = kProgressScan;
      p.TotalSectors = region.sectorCount;
    }
    draw(p);
    endShown = true;
  };
  auto printLive = [&] {
    if (TerminalPrompt::QuestionOpen()) return;  // kept until it is answered
    for (const auto& line : live.Take()) {
      // The first line wipes an open bar and takes its place; clearing lineOpen lets the following
      // lines print plainly. The next draw puts the bar back below them.
      std::fprintf(stderr, "%s%s\n", lineOpen ? "\r\033[K" : "", line.c_str());
      lineOpen = false;
    }
  };
  // Each wait lasts up to 200 ms, which sets the pace for live lines, Ctrl-C, retries of a waiting
  // device and the bar. The loop leaves only when the job itself has ended, also after a Stop.
  while (!job.WaitForEnd(std::chrono::milliseconds(200))) {
    printLive();
    // The test of stopped makes Stop and its message happen once, however many passes still see
    // the interrupt.
    if (Interrupted() && !stopped) {
      stopped = true;
      job.Stop();
      if (!common.quiet) std::fprintf(stderr, "\nStopping...\n");
      lineOpen = false;
    }
    if (job.WaitingForDevice()) job.TryResumeWaitingJob();
    // Once the chunks are done, each pass stays in this branch, so the reading bar further down is
    // not drawn again over the building messages.
    if (job.ChunksDone()) {
      if (!endShown) {
        drawEnd();
        // An open bar gets a newline here instead of being wiped, so the final figures stay on the
        // screen. A stopped job has already printed its own message.
        if (!stopped && job.JobState() != kJobStop)
          std::fprintf(stderr, "%sBuilding results...\n", lineOpen ? "\n" : "");
        lineOpen = false;
      }
      // Videos being put back together: one line per step on a terminal,
      // every few seconds otherwise.
      ScanProgress v;
      if (engine.progress.Take(v) && v.kind == kProgressVideoReassembly && !common.quiet && !common.json && v.totalFiles) {
        const auto now = std::chrono::steady_clock::now();
        // Off a terminal the last step is printed even inside the five-second interval, so a log
        // ends with, say, 12 of 12.
        if (tty || now - lastLine >= std::chrono::seconds(5) || v.filesDone == v.totalFiles) {
          lastLine = now;
          std::fprintf(stderr, tty ? "\rRebuilding videos: %u of %u\033[K" : "Rebuilding videos: %u of %u\n", v.filesDone,
                       v.totalFiles);
          lineOpen = tty;
        }
      }
      continue;
    }
    ScanProgress p;
    // Records of other kinds are taken and dropped. shown keeps the last reading record, so a pass
    // without a new one redraws the same counts with the rate and time asked from the job again.
    if (engine.progress.Take(p) && (p.kind == kProgressScan || p.kind == kProgressVideoFragments)) shown = p;
    if (common.quiet || common.json || (shown.kind != kProgressScan && shown.kind != kProgressVideoFragments)) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!tty && now - lastLine < std::chrono::seconds(5)) continue;
    lastLine = now;
    draw(shown);
  }
  // Picks up lines queued after the loop's last pass.
  printLive();
  // A short job can end before any pass has seen its chunks done; its final bar is drawn here. A
  // failed job gets none.
  if (!endShown && !job.Failed()) drawEnd();
  // A Stop that came from elsewhere (the user's answer to a question) counts as stopped too.
  const ScanVerdict& verdict = session.FinishScan();
  const bool failed = verdict.failed;
  // The flag is only raised here, so a Ctrl-C noted in the loop is kept even if the verdict does
  // not report a stop.
  if (verdict.stopped) stopped = true;
  if (figures) *figures = verdict.figures;
  if (lineOpen) std::fprintf(stderr, "\n");
  if (failed) std::fprintf(stderr, "kestrun-cli: the scan could not run\n");
  // A stopped scan still returns true, because its partial results are worth printing; callers
  // tell it apart by stopped.
  return !failed;
}

void PrintFoundSummary(const std::vector<PartInfo>& partitions) {
  for (const auto& p : partitions) {
    // Rebuilt videos share the carved file system type and differ only by name, so this test has
    // to come before the general carved one.
    if (p.fsType == kFsCarved && p.fsName == kVideoFsName) {
      uint32_t partial = 0;
      // Node 0 is passed over, and ids without a node are skipped. Partial videos are known by
      // their name alone: clip_partial.mp4 counts, clip.mp4 does not.
      for (uint32_t id = 1; id < p.nodeCount; ++id)
        if (const FileNode* n = GetNode(p, id); n && n->IsFile() && n->name.find("_partial.") != std::string::npos) ++partial;
      std::printf("Videos:     %u rebuilt from their pieces", p.fileCount);
      if (partial) std::printf(" (%u partial)", partial);
      std::printf("\n");
      continue;
    }
    if (p.fsType == kFsCarved) {
      std::printf("Carved:     %u files found by their signatures\n", p.fileCount);
      // In a carved partition the folder for a type has the type's id as its node id, so walking
      // the ids lists the folders in type order. Types without a folder print nothing.
      for (uint32_t folder = kFirstTypeId; folder <= kLastTypeId; ++folder)
        if (const FileNode* f = GetNode(p, folder); f && f->IsDirectory())
          std::printf("            %-16s %6d\n", Printable(f->name).c_str(), f->subtreeFiles);
      continue;
    }
    // Counts files that are no longer in use, leaving out those flagged kNodeRemoved.
    uint32_t deleted = 0;
    for (uint32_t id = 1; id < p.nodeCount; ++id)
      if (const FileNode* n = GetNode(p, id); n && n->IsFile() && !n->InUse() && !(n->flags & kNodeRemoved)) ++deleted;
    std::printf("Partition:  %-6s at sector %-10llu %6u files (%u deleted)  %s\n", FsTypeName(p.fsType),
                static_cast<unsigned long long>(p.startLba), p.fileCount, deleted, Printable(p.title).c_str());
  }
}

// The match is exact, including case. An unknown name gives nullopt and prints nothing, so the
// message is up to the caller.
std::optional<int> ModeByName(const std::string& name) {
  const auto it = ModeNames().find(name);
  if (it == ModeNames().end()) return std::nullopt;
  return it->second;
}

// Works through range, mode, video format and types in that order, and returns 2 at the first
// error. By then region and mode may already be changed, so a caller must drop them on failure;
// the catalogue is written only at the very end.
int ParseScanOptions(const AppServices& app, const Args& args, const std::string& path, PartInfo& region, int& mode,
                     FileTypeCatalogue& catalogue) {
  std::string err;
  // Both numbers report into the same err, which is checked once after the two calls.
  auto start = args.number("start", err);
  auto count = args.number("count", err);
  if (!err.empty()) {
    std::fprintf(stderr, "kestrun-cli: %s\n", err.c_str());
    return 2;
  }
  // The start must leave at least one sector: on a device of 1000 sectors 999 is accepted and 1000
  // refused. This also keeps the subtraction below from wrapping.
  if (start) {
    if (*start >= region.deviceSectors) {
      std::fprintf(stderr, "kestrun-cli: --start %llu is beyond the end of %s (%llu sectors)\n",
                   static_cast<unsigned long long>(*start), path.c_str(),
                   static_cast<unsigned long long>(region.deviceSectors));
      return 2;
    }
    region.startLba = *start;
    // A start alone scans to the end of the device, even if the region first given ended sooner.
    region.sectorCount = region.deviceSectors - *start;
  }
  if (count) {
    if (*count == 0) {
      std::fprintf(stderr, "kestrun-cli: --count must be at least 1\n");
      return 2;
    }
    // Counted from the start set above, or from the region's own start without --start. On 1000
    // sectors, a start of 900 and a count of 500 leave 100.
    region.sectorCount = std::min(*count, region.deviceSectors - region.startLba);
  }
  mode = kModeDeep;
  if (auto m = args.value("mode")) {
    auto it = ModeNames().find(*m);
    if (it == ModeNames().end()) {
      std::fprintf(stderr, "kestrun-cli: unknown --mode %s (deep, deleted, formatted, usb, recycle, lost, video)\n", m->c_str());
      return 2;
    }
    mode = it->second;
    if (mode == kModeVideo) {
      // Every format in one pass unless one is named.
      static const std::map<std::string, uint32_t> kinds = {
          {"all", kVideoAll}, {"mp4", kVideoMp4}, {"mov", kVideoMov}, {"mts", kVideoMts}};
      // Since "all" is in the table, a failed lookup means that --video was given, so the
      // dereference in the message has a value.
      const auto k = kinds.find(args.value("video").value_or("all"));
      if (k == kinds.end()) {
        std::fprintf(stderr, "kestrun-cli: unknown --video %s (all, mp4, mov, mts)\n", args.value("video")->c_str());
        return 2;
      }
      region.videoKind = k->second;
    }
    // Checked only for a named mode; the default deep mode skips it. RegionFitsMode supplies the
    // reason, and the filter below only picks the words for what the mode does scan.
    if (std::string why; !RegionFitsMode(app, region, mode, why)) {
      const int filter = RegionFilterForMode(app, mode);
      const char* meant = filter == 3   ? "USB sticks and memory cards"
                          : filter == 2 ? "what lies outside the mounted volumes (a disk, a partition that is not "
                                          "mounted, free space)"
                                        : "mounted volumes";
      std::fprintf(stderr, "kestrun-cli: --mode %s scans %s; %s is %s (--mode deep scans any source)\n", m->c_str(),
                   meant, path.c_str(), why.c_str());
      return 2;
    }
  }
  // Also catches --video without any --mode, as the mode is then deep and the format would
  // otherwise be ignored without a word.
  if (args.value("video") && mode != kModeVideo) {
    std::fprintf(stderr, "kestrun-cli: --video goes with --mode video\n");
    return 2;
  }
  // Without --types the catalogue keeps the selection it has. With it, the work is done on copies
  // whose type selection starts out empty, so a bad item leaves the catalogue unchanged.
  if (auto list = args.value("types")) {
    std::vector<FileCategoryEntry> categories;
    std::vector<FileTypeEntry> types;
    catalogue.CopyCategories(categories, true);
    catalogue.CopyTypes(types, true);
    for (auto& t : types) t.selected = false;
    auto lower = [](std::string v) {
      // tolower is undefined for negative values, which a plain char above 0x7F can be; hence the
      // cast.
      for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return v;
    };
    size_t at = 0;
    // Splits at commas and ignores empty items: "jpg,,png" yields jpg, an empty item and png, then
    // at becomes 9, past the size of 8, and the loop ends. Spaces are not trimmed.
    while (at <= list->size()) {
      const size_t comma = std::min(list->find(',', at), list->size());
      const std::string item = lower(list->substr(at, comma - at));
      at = comma + 1;
      if (item.empty()) continue;
      bool matched = false;
      // There is no early exit, so types that share a name are all selected. An id has to be
      // written as to_string prints it: 7 matches, 07 does not.
      for (auto& t : types)
        if (t.typeId >= kFirstTypeId && t.typeId <= kLastTypeId &&
            (lower(t.name) == item || std::to_string(t.typeId) == item)) {
          t.selected = matched = true;
        }
      // Categories are tried only if no type matched, so a type's name wins over an equal category
      // name.
      if (!matched) matched = SelectCategory(item, categories, types);
      // A category's name in the interface language names it too.
      for (const auto& c : categories)
        if (!matched && c.id >= kCategoryDocument && c.id <= kCategoryOther && lower(c.name) == item && !c.members.empty()) {
          for (uint32_t member : c.members)
            if (member < types.size()) types[member].selected = true;
          matched = true;
        }
      if (!matched) {
        std::fprintf(stderr, "kestrun-cli: unknown file type %s in --types (names such as jpg, docx, mp3, or "
                             "document, photo, image, audio, video, zipfile, other)\n", item.c_str());
        return 2;
      }
    }
    // The category flags are worked out again from the types: one selected member is enough to
    // mark its category.
    for (auto& c : categories) {
      c.selected = false;
      for (uint32_t member : c.members) c.selected = c.selected || (member < types.size() && types[member].selected);
    }
    // A list that selects nothing would recover nothing and call it done.
    if (std::none_of(types.begin(), types.end(), [](const FileTypeEntry& t) {
          return t.selected && t.typeId >= kFirstTypeId && t.typeId <= kLastTypeId;
        })) {
      std::fprintf(stderr, "kestrun-cli: --types %s selects no file type\n", list->c_str());
      return 2;
    }
    // Reached only after the whole list has passed, so the catalogue takes either the complete
    // selection or none of it.
    catalogue.SetSelection(categories, types);
  }
  return 0;
}

std::string FoundCounters(const ScanProgress& r) {
  auto n = [](uint32_t v) { return static_cast<unsigned long long>(v); };
  // For this kind of record FilesFound counts video pieces, and the other counters are not shown.
  if (r.kind == kProgressVideoFragments) return StrFormat("%llu video pieces", n(r.FilesFound));
  const auto& c = r.counters;
  std::string t = StrFormat("%llu files", n(r.FilesFound));
  // Widening the first operand makes the sum run in 64 bits, so large counters cannot wrap. Sums
  // of zero are left out: 12 files with one NTFS and two FAT boot sectors read "12 files, 3 boot
  // sectors".
  const uint64_t boots = uint64_t(c[kCountNtfsBoot]) + c[kCountFatBoot] + c[kCountExfatBoot];
  if (boots) t += StrFormat(", %llu boot sectors", static_cast<unsigned long long>(boots));
  if (c[kCountFileRecords]) t += StrFormat(", %llu FILE records", n(c[kCountFileRecords]));
  const uint64_t dirs = uint64_t(c[kCountFatDirSectors]) + c[kCountExfatDirEntries];
  if (dirs) t += StrFormat(", %llu folder sectors", static_cast<unsigned long long>(dirs));
  return t;
}

// Has to run before the scan starts. A flag that is absent leaves the session's own rule in force.
void ApplySaveOptions(Session& session, const Args& args) {
  if (args.flag("save")) session.SetSaveAtEnd(ScanJob::SaveAtEnd::kAlways);
  if (args.flag("resume")) session.SetResumeRule(ResumeRule::kAlways);
}

// The error is printed even with --quiet, but it counts as a failure only if --save asked for the
// save. No error and no path means nothing was saved, which is reported as success without a
// message.
bool ReportSave(Session& session, const Args& args, const CommonOptions& common) {
  const std::string saved = session.LastSavePath(), error = session.LastSaveError();
  if (!error.empty()) {
    std::fprintf(stderr, "kestrun-cli: the scan could not be saved: %s\n", error.c_str());
    return !args.flag("save");
  }
  if (!saved.empty() && !common.quiet && !common.json)
    std::fprintf(stderr, "Saved the scan in %s (kestrun-cli saves lists it; kestrun-cli resume 1 continues it).\n",
                 saved.c_str());
  return true;
}

// Exit codes: 0 for a complete scan, 1 when something failed, 2 for wrong arguments, 3 for a scan
// that ended incomplete and 130 for one that was stopped.
int RunScanCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  // The first positional is the command's own name, so the size of 2 checked below means the name
  // plus one argument.
  const bool resumeCommand = !args.positional().empty() && args.positional()[0] == "resume";
  if (args.positional().size() != 2) {
    std::fprintf(stderr, resumeCommand ? "usage: kestrun-cli resume N [--json [--tree]] (N from kestrun-cli saves)\n"
                                       : "usage: kestrun-cli scan SOURCE [--start LBA] [--count SECTORS] [--mode MODE] "
                                         "[--types LIST] [--save] [--resume] [--json [--tree]]\n");
    return 2;
  }
  std::string path = args.positional()[1];
  std::optional<ScanSaveRecord> resumed;
  if (resumeCommand) {
    const ScanSaves saves(ScanSaveFolder(app));
    if (ReportUnreadableIndex(saves)) return 1;
    resumed = SaveByNumber(saves, path);
    if (!resumed) return 2;
    // From here on the saved device takes the place of the number the user typed, in lookups as
    // well as in messages.
    path = resumed->devicePath;
  }
  RegionResult rr = RegionForPath(path);
  if (rr.error != RegionError::kNone) {
    std::fprintf(stderr, "kestrun-cli: %s\n", rr.message.c_str());
    return 1;
  }
  PartInfo region = rr.region;
  // Declared before the session that uses it, so it is destroyed after it.
  TerminalPrompt prompt(common.interactive, common.defaultYes);
  app.ConnectAccountant(&prompt);
  Session session(app, prompt);
  ApplySaveOptions(session, args);
  int mode = kModeDeep;
  if (resumed) {
    // The saved scan names its range and mode; the reading continues there.
    mode = static_cast<int>(resumed->mode);
    region.videoKind = resumed->videoKind;
    region.scanSavePath = resumed->dataPath;
    // Starts are compared after rounding down to a multiple of 16384: 20000 and 16384 both give
    // 16384, so the region keeps its range, while 40000 gives 32768 and moves it. A saved start
    // beyond the device's end is ignored. The new length is the saved one plus 16384, cut off at
    // the end of the device.
    if (resumed->scanFirst / 16384 * 16384 != region.startLba / 16384 * 16384 && resumed->scanFirst < region.deviceSectors) {
      region.startLba = resumed->scanFirst;
      region.sectorCount = std::min<uint64_t>(resumed->scanLength + 16384, region.deviceSectors - region.startLba);
    }
    if (!common.quiet && !common.json)
      std::fprintf(stderr, "Continuing the scan of %s saved %s (%s scanned).\n", Printable(path).c_str(),
                   Printable(resumed->savedAt).c_str(), Printable(resumed->scannedShare).c_str());
  } else if (const int rc = ParseScanOptions(app, args, path, region, mode, session.catalogue())) {
    // Only a new scan gets here; for a resumed one the range, mode and type options are not
    // parsed.
    return rc;
  }

  // The clock spans the whole of RunScanJob, so time spent building results lowers the rate
  // printed at the end.
  const auto t0 = std::chrono::steady_clock::now();
  bool stopped = false;
  ScanJob::ReadFigures figures;
  if (!RunScanJob(session, region, mode, common, stopped, &figures)) return 1;
  // Kept until the end, so that a failed save does not hold back the scan's results.
  const bool saveOk = ReportSave(session, args, common);
  Engine& engine = session.engine();
  const ScanPipeline& pipeline = session.pipeline();
  // Incomplete: stopped, sectors that could not be read, or reading given up
  // on a device that stopped answering.
  const bool complete = session.LastScan().Finished();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const ReadStats rs = engine.read.GetReadStats();
  const uint64_t scannedBytes = figures.sectorsRead * kSectorSize;
  // 2097152000 bytes in 20 seconds are 2000 MiB, or 100.0 MiB/s. A duration of zero gives 0
  // instead of a division by it.
  const double mbps = seconds > 0 ? static_cast<double>(scannedBytes) / 1048576.0 / seconds : 0;
  std::string partitionsJson = "[";
  for (const auto& p : pipeline.Partitions()) {
    std::string tree;
    if (args.flag("tree")) {
      PartInfo copy = p;
      // The fragment brings its own trailing comma and stays empty without --tree, so PartInfoJson
      // can be given it either way.
      tree = "\"files\": " + TreeJson(copy) + ", ";
    }
    // A length above 1 means that an entry already follows the opening bracket, so a separator is
    // due.
    partitionsJson += (partitionsJson.size() > 1 ? ",\n " : "") + PartInfoJson(p, tree);
  }
  partitionsJson += "]";
  // Empty outside video mode. Otherwise it ends in a comma and a space, because it is placed right
  // before the partitions key.
  std::string videosJson;
  if (mode == kModeVideo) {
    videosJson = "\"videos\": [";
    const auto& videos = pipeline.Videos();
    for (size_t i = 0; i < videos.size(); ++i) {
      const VideoFile& v = videos[i];
      // Pairs of first sector and sector count, in the order of the extents: 8 sectors at 100 and
      // 4 at 300 become [100, 8], [300, 4].
      std::string frags;
      for (const auto& e : v.extents)
        frags += StrFormat("%s[%llu, %llu]", frags.empty() ? "" : ", ", static_cast<unsigned long long>(e.lba),
                           static_cast<unsigned long long>(e.sectors));
      // Written only when the guessed part begins inside the file; without the key there is none.
      const std::string guess =
          v.guessedFrom < v.size ? StrFormat(", \"guessedFrom\": %llu", static_cast<unsigned long long>(v.guessedFrom)) : "";
      videosJson += StrFormat("%s{\"name\": %s, \"type\": %u, \"size\": %llu, \"partial\": %s%s, \"fragments\": [%s]}",
                              i ? ",\n " : "", JsonString(v.name).c_str(), v.typeId,
                              static_cast<unsigned long long>(v.size), v.partial ? "true" : "false", guess.c_str(),
                              frags.c_str());
    }
    videosJson += StrFormat("], \"videoBuildSeconds\": %.3f, ", pipeline.VideoBuildSeconds());
  }
  if (common.json) {
    // The arguments have to stay in the order of the placeholders, with the casts matching %llu;
    // text values go through JsonString, which brings the quotes.
    std::printf("{\"source\": %s, \"startLba\": %llu, \"sectorCount\": %llu, \"deviceSectors\": %llu, "
                "\"stopped\": %s, \"complete\": %s, \"gaveUp\": %s, "
                "\"sectors\": {\"toRead\": %llu, \"read\": %llu, \"unreadable\": %llu}, "
                "\"scanReads\": {\"total\": %u, \"failed\": %u}, "
                "\"otherReads\": {\"total\": %u, \"failed\": %u}, \"seconds\": %.3f, \"mibPerSecond\": %.1f, "
                "\"continuedFrom\": %s, \"savedTo\": %s, \"loadSeconds\": %.3f, \"saveSeconds\": %.3f, "
                "%s\"partitions\": %s}\n",
                JsonString(path).c_str(), static_cast<unsigned long long>(region.startLba),
                static_cast<unsigned long long>(region.sectorCount),
                static_cast<unsigned long long>(region.deviceSectors), stopped ? "true" : "false",
                complete ? "true" : "false", figures.gaveUp ? "true" : "false",
                static_cast<unsigned long long>(figures.sectorsToRead),
                static_cast<unsigned long long>(figures.sectorsRead),
                static_cast<unsigned long long>(figures.sectorsUnreadable), rs.scan.total, rs.scan.failed,
                rs.other.total, rs.other.failed, seconds, mbps, JsonString(session.ContinuedFrom()).c_str(),
                JsonString(session.LastSavePath()).c_str(), session.LastLoadSeconds(), session.LastSaveSeconds(), videosJson.c_str(), partitionsJson.c_str());
  } else {
    // The range is printed with its last sector included: a start of 2048 and a count of 1000 read
    // 2048-3047.
    std::printf("Source:     %s (%s), sectors %llu-%llu of %llu\n", Printable(region.title).c_str(),
                region.sourceKind == kSourceImageFile ? "image file" : "block device",
                static_cast<unsigned long long>(region.startLba),
                static_cast<unsigned long long>(region.startLba + region.sectorCount - 1),
                static_cast<unsigned long long>(region.deviceSectors));
    std::printf("Scan:       %s in %.1f s (%.1f MiB/s)%s\n", SizeText(scannedBytes).c_str(), seconds, mbps,
                stopped ? ", stopped by the user" : "");
    std::printf("Sectors:    %llu of %llu read, %llu could not be read%s\n",
                static_cast<unsigned long long>(figures.sectorsRead),
                static_cast<unsigned long long>(figures.sectorsToRead),
                static_cast<unsigned long long>(figures.sectorsUnreadable),
                figures.gaveUp ? "; reading given up: the device stopped answering" : "");
    std::printf("Reads:      %u chunk reads, %u failed; %u other reads, %u failed\n", rs.scan.total, rs.scan.failed,
                rs.other.total, rs.other.failed);
    // Of the sectors tried, those that read; never 100% while one did not.
    if (const uint64_t tried = figures.sectorsRead + figures.sectorsUnreadable) {
      // Integer division rounds down: 1999 read and 1 unreadable give 199900 / 2000 = 99. If no
      // sector was tried, the line is left out.
      uint64_t percent = figures.sectorsRead * 100 / tried;
      if (figures.sectorsUnreadable && percent == 100) percent = 99;
      std::printf("%s: %llu%%\n", engine.Lang("ReadSuccessRate").c_str(), static_cast<unsigned long long>(percent));
    }
    PrintFoundSummary(pipeline.Partitions());
    if (mode == kModeVideo)
      std::printf("Rebuilding: %zu videos in %.1f s\n", pipeline.Videos().size(), pipeline.VideoBuildSeconds());
    if (args.flag("tree"))
      for (const auto& p : pipeline.Partitions()) {
        PartInfo copy = p;
        std::printf("\n%s\n", Printable(p.title).c_str());
        std::printf("%s\n", TreeJson(copy).c_str());
      }
  }
  // A failed save that was asked for outranks the codes for stopped and incomplete.
  if (!saveOk) return 1;
  // 130 is the shell's convention for a program ended by Ctrl-C, 128 plus the signal number 2.
  return stopped ? 130 : complete ? 0 : 3;
}

}  // namespace kestrun::cli
