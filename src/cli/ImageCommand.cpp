/*
 * Copies a disk, partition or image into an image file while showing progress, and turns the
 * result into an exit status. The source path becomes a region, the region and options become the
 * engine's imaging settings, and a scan job in imaging mode does the copying. The command then
 * polls that job five times a second, passing on Ctrl-C, retrying a lost device and drawing the
 * latest progress record. When the job has ended, engine.imagingOutcome, not the progress records,
 * decides what is printed and returned.
 */
#include "cli/ImageCommand.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/Session.h"
#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "cli/Interrupt.h"
#include "cli/Json.h"
#include "cli/TerminalPrompt.h"
#include "engine/ScanJob.h"
#include "engine/imaging/ImageParams.h"
#include "io/RegionForPath.h"
#include "platform/SafeFile.h"
#include "platform/SystemInfo.h"

namespace kestrun::cli {
namespace {

// The product is cut, not rounded, so the last cell fills only at a fraction of 1.0: 0.999 * 24 is
// 23.976, which gives 23 marks and one dot.
std::string Bar(double fraction, int width) {
  const int filled = static_cast<int>(fraction * width);
  std::string b = "[";
  for (int i = 0; i < width; ++i) b += i < filled ? '#' : '.';
  return b + "]";
}

// Inside single quotes a shell takes every character literally except the quote itself. Each quote
// therefore closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// The position in kNames is the choice number handed to SetImageParams, so the order of the names
// carries meaning. The comparison is exact: 4G gives 3, while 4g gives -1.
int ImageSizeChoiceByName(const std::string& name) {
  static const char* const kNames[kImageSizeChoices] = {"whole", "0.5G", "1G", "4G", "8G", "16G"};
  for (int i = 0; i < kImageSizeChoices; ++i)
    if (name == kNames[i]) return i;
  return -1;
}

int RunImageCommand(AppServices& app, const Args& args, const CommonOptions& common) {
  const auto to = args.value("to");
  // The command word counts as the first positional, so two means exactly one SOURCE.
  if (args.positional().size() != 2 || !to || to->empty()) {
    std::fprintf(stderr, "usage: kestrun-cli image SOURCE --to FILE [--size 0.5G|1G|4G|8G|16G] [--resume]\n");
    return 2;
  }
  int choice = 0;
  if (auto size = args.value("size")) {
    choice = ImageSizeChoiceByName(*size);
    if (choice < 0) {
      std::fprintf(stderr, "kestrun-cli: unknown --size %s (0.5G, 1G, 4G, 8G, 16G; without it the whole device)\n",
                   size->c_str());
      return 2;
    }
  }
  // The image and the files beside it go only where nothing or a regular
  // file stands; refused before anything is written. (A folder as the image
  // is the engine's to refuse.)
  for (const std::string& out : {*to, MapPathOf(*to), LogPathOf(*to)}) {
    int error = 0;
    const std::string why = platform::OutputRefusal(out, &error);
    // A folder is let through for the image path alone; a folder standing where the map or the log
    // belongs is refused here.
    if (!why.empty() && !(out == *to && error == EISDIR)) {
      std::fprintf(stderr, "kestrun-cli: will not write %s: %s\n", out.c_str(), why.c_str());
      return 2;
    }
  }
  const std::string path = args.positional()[1];
  RegionResult rr = RegionForPath(path);
  if (rr.error != RegionError::kNone) {
    std::fprintf(stderr, "kestrun-cli: %s\n", rr.message.c_str());
    return 1;
  }
  PartInfo region = rr.region;
  TerminalPrompt prompt(common.interactive, common.defaultYes);
  app.ConnectAccountant(&prompt);
  Session session(app, prompt);
  Engine& engine = session.engine();
  const bool resume = args.flag("resume");
  if (!SetImageParams(engine, region, *to, choice, false, resume)) return 1;
  ImageSettings& settings = engine.imaging;
  settings.programName = app.config.GetSoftCfg("ProName");
  // A choice above 0 can come only from a given --size, so the dereference is reached only when
  // the option has a value. Choice 0 leaves the option out.
  settings.commandLine = "kestrun-cli image " + path + " --to " + *to + (choice ? " --size " + *args.value("size") : "") +
                         (resume ? " --resume" : "");
  // The summary printed at the end of this function takes the place of the engine's final message.
  settings.showFinalMessage = false;

  CatchInterrupts();
  const auto t0 = std::chrono::steady_clock::now();
  if (!StartScan(engine, region, kModeImaging)) return 1;
  ScanJob& job = *engine.CurrentJob();
  const bool tty = platform::StderrIsTerminal();
  const bool drawBars = !common.quiet && !common.json;
  bool lineOpen = false, stopAsked = false;
  // Set ten seconds back so that the first line in a log or pipe appears at once instead of after
  // the five-second interval.
  auto lastLine = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  ScanProgress shown;
  auto draw = [&](const ScanProgress& r) {
    // Drawing now would write over a question that waits for its answer.
    if (TerminalPrompt::QuestionOpen()) return;
    const ImagingFigures f = FiguresOf(r);
    const uint64_t done = f.ok + f.failed;
    // An empty source counts as finished, which also avoids dividing by zero.
    double fr = f.total ? std::min(1.0, double(done) / double(f.total)) : 1.0;
    // Until every byte is accounted for, the display stops at 99.9%. The floor below serves the
    // same end: 99.96% done is shown as 99.9, where rounding would give 100.0.
    if (done < f.total) fr = std::min(fr, 0.999);
    std::string line = Bar(fr, 24) + StrFormat(" %5.1f%%  pass %u  read %s  failed %s  ", std::floor(fr * 1000.0) / 10.0,
                                               r.imagingPass, SizeText(f.ok).c_str(), SizeText(f.failed).c_str());
    // The counts are clamped before they are narrowed to 32 bits; without that a very large source
    // would wrap round to a small number.
    const ReadPair sectors{static_cast<uint32_t>(std::min<uint64_t>(f.failed / kSectorSize, UINT32_MAX)),
                           static_cast<uint32_t>(std::min<uint64_t>(done / kSectorSize, UINT32_MAX))};
    line += job.clock().ElapsedAndRate(r.DoneSectors, r.TotalSectors, sectors,
                                       [&](const std::string& k) { return engine.Lang(k); });
    if (job.JobState() == kJobPaused) line += "  " + engine.Lang("ScanPaused");
    // On a terminal the carriage return and the erase code redraw one line in place, so it stays
    // open and lineOpen tells later output to start a new one. Elsewhere each record is a line of
    // its own.
    std::fprintf(stderr, tty ? "\r%s\033[K" : "%s\n", line.c_str());
    lineOpen = tty;
  };
  // The wait doubles as the polling interval; the loop ends when the job has ended, also after a
  // stop was asked for.
  while (!job.WaitForEnd(std::chrono::milliseconds(200))) {
    // stopAsked keeps Stop and its message to one time, as Interrupted can stay true on later
    // rounds. The loop goes on, because the job still has to finish in order.
    if (Interrupted() && !stopAsked) {
      stopAsked = true;
      job.Stop();
      if (!common.quiet) std::fprintf(stderr, "%sStopping: writing the rescue map...\n", lineOpen ? "\n" : "");
      lineOpen = false;
    }
    if (job.WaitingForDevice()) job.TryResumeWaitingJob();
    ScanProgress p;
    // The last imaging record is kept, so a round without a new one can still redraw the line with
    // the current elapsed time.
    if (engine.progress.Take(p) && p.kind == kProgressImaging) shown = p;
    if (!drawBars || shown.kind != kProgressImaging) continue;
    const auto now = std::chrono::steady_clock::now();
    if (!tty && now - lastLine < std::chrono::seconds(5)) continue;
    lastLine = now;
    draw(shown);
  }
  // The last bar shows the outcome: the display may not have taken the
  // last record.
  if (drawBars && engine.imagingOutcome.ran) {
    const ImagingOutcome& o = engine.imagingOutcome;
    ScanProgress end;
    end.kind = kProgressImaging;
    end.ImageBytesTotal = o.bytesTotal;
    end.ImageBytesOk = o.bytesFinished;
    end.ImageBytesFailed = o.bytesBad;
    // A short job may end before any record was taken; the pass is then shown as 1.
    end.imagingPass = shown.imagingPass ? shown.imagingPass : 1;
    end.TotalSectors = o.bytesTotal / kSectorSize;
    end.DoneSectors = (o.bytesFinished + o.bytesBad) / kSectorSize;
    draw(end);
  }
  if (lineOpen) std::fprintf(stderr, "\n");
  // Taken before FinishJob; the job reference is not used after that call.
  const bool failedToStart = job.Failed();
  engine.FinishJob();
  const ImagingOutcome& o = engine.imagingOutcome;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failedToStart || !o.ran) {
    std::fprintf(stderr, "kestrun-cli: imaging could not start%s%s\n", o.error.empty() ? "" : ": ", o.error.c_str());
    return 1;
  }
  const std::string mapPath = MapPathOf(settings.imagePath);
  // The order decides when several apply: a write failure outranks a stop, so a run that failed to
  // write and was also interrupted returns 1, not 130.
  const int status = o.writeFailed ? 1 : o.stopped ? kImageStopped : o.Complete() ? 0 : kImageBadAreasLeft;
  if (common.json) {
    std::printf("{\"source\": %s, \"image\": %s, \"map\": %s, \"bytes\": %llu, \"finished\": %llu, \"bad\": %llu, "
                "\"notTried\": %llu, \"stopped\": %s, \"writeFailed\": %s, \"complete\": %s, \"seconds\": %.3f, "
                "\"error\": %s}\n",
                JsonString(path).c_str(), JsonString(settings.imagePath).c_str(), JsonString(mapPath).c_str(),
                static_cast<unsigned long long>(o.bytesTotal), static_cast<unsigned long long>(o.bytesFinished),
                static_cast<unsigned long long>(o.bytesBad), static_cast<unsigned long long>(o.bytesNotTried),
                o.stopped ? "true" : "false", o.writeFailed ? "true" : "false", o.Complete() ? "true" : "false",
                seconds, JsonString(o.error).c_str());
  } else {
    const double mib = static_cast<double>(o.bytesFinished) / 1048576.0;
    std::printf("Image:      %s (%s)\n", settings.imagePath.c_str(), SizeText(o.bytesTotal).c_str());
    // The time runs from before StartScan until after FinishJob, so the rate is an average that
    // includes pauses and waiting.
    std::printf("Read:       %s of %s in %.1f s (%.1f MiB/s)\n", SizeText(o.bytesFinished).c_str(),
                SizeText(o.bytesTotal).c_str(), seconds, seconds > 0 ? mib / seconds : 0.0);
    if (o.bytesBad)
      std::printf("Unreadable: %llu bytes (%s), zeros in the image; the rescue map lists where\n",
                  static_cast<unsigned long long>(o.bytesBad), SizeText(o.bytesBad).c_str());
    if (o.bytesNotTried)
      std::printf("Not read:   %llu bytes (%s) not reached yet\n", static_cast<unsigned long long>(o.bytesNotTried),
                  SizeText(o.bytesNotTried).c_str());
    std::printf("Map:        %s\n", mapPath.c_str());
    std::printf("Statistics: %s\n", LogPathOf(settings.imagePath).c_str());
  }
  if (o.writeFailed) std::fprintf(stderr, "kestrun-cli: %s\n", o.error.c_str());
  if (o.mapNotWritten)
    std::fprintf(stderr, "kestrun-cli: the rescue map could not be brought up to date; the one on disk is older "
                         "(a resume reads again what it does not list)\n");
  if (status == kImageStopped || status == 1 || status == kImageBadAreasLeft) {
    const char* why = status == kImageBadAreasLeft ? "To try the unreadable areas again" : "To continue";
    // Goes to stderr, so it does not mix with JSON on stdout. The paths are quoted to let the line
    // be pasted into a shell even when they hold spaces, and --size is repeated if it was given.
    std::fprintf(stderr, "%s: kestrun-cli image %s --to %s%s --resume\n", why, ShellQuoted(path).c_str(),
                 ShellQuoted(settings.imagePath).c_str(), choice ? (" --size " + *args.value("size")).c_str() : "");
  }
  return status;
}

}  // namespace kestrun::cli
