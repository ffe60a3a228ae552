// What every front end calls: opening a source, setting up and running a
// scan, building the results the user browses (the placeholder slots, the
// views, the check states) and recovering them with a report of every file.
// No terminal and no windows here: a front end draws what the session and
// its events tell.
//
// Events reach the front end through SessionEvents: the engine's (live
// results, results ready, device lost, on the scan's threads) and the end of
// a recovery. Progress is the engine's progress channel, read by the front
// end as often as it draws.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/AppServices.h"
#include "content/FileTypes.h"
#include "engine/Engine.h"
#include "engine/ScanJob.h"
#include "io/RegionForPath.h"
#include "engine/pipeline/ScanPipeline.h"
#include "parsefilesystem/VolumeTree.h"
#include "results/RecoveryWriter.h"
#include "results/ResultStore.h"
#include "scansave/ScanSave.h"

namespace kestrun {

// Which files of the results are checked for recovery (kNone: the user
// ticks them in the browser).
enum class Selection { kAll, kDeleted, kExisting, kCarved, kNone };

class SessionEvents : public EngineEvents {
 public:
  // A recovery ended (on the thread that waited for it).
  virtual void RecoveryFinished(const RecoveryReport&) {}
};

// How volume trees are read: the lost-files and recycle-bin folder names in
// the interface language, the code page of short names.
VolumeTreeOptions TreeOptions(const AppServices& app, bool chineseCodePage);
// Sets a read context's language and code page from the configuration.
void PrepareReadContext(const AppServices& app, ReadContext& context);
// The region of an image file or device and a source open on it; false with
// the reason in error.
bool OpenSourcePath(const std::string& path, RegionResult& region, SectorSource& source, std::string& error);

// The regions a recovery mode is offered, as the device page lists them:
// 0 every region, 1 mounted volumes, 2 what lies outside them (partitions
// that are not mounted, free space, whole disks), 3 USB devices and what is
// on them. The brand and "ShowUsbDev" settings widen or narrow it as they
// do for the device page.
int RegionFilterForMode(const AppServices& app, int mode);
// Whether a mode takes a region the user named. The formatted-partition, USB
// and lost-partition modes scan like a deep scan and differ only by the
// regions they are meant for; a region their list would not offer is
// refused, with why in `why` ("not mounted", "not on a USB device",
// "mounted at /media/card"). An image file fits every mode (it is read
// whole); the other modes take every region.
bool RegionFitsMode(const AppServices& app, const PartInfo& region, int mode, std::string& why);

// The partitions of a disk as `parts` numbers them, from 1 in the order of
// the table walk: every partition, those of a file system that is not read
// included; free regions get no number.
bool IsNumberedPartition(const PartInfo& p);
// What a numbered partition without a file system that is read holds, for
// messages: "Linux ext4" when the walk recognised it, else "an unknown file system".
std::string NotReadName(const PartInfo& p);

// The folder of saved scans: ScanSave in the user's data folder for the program.
std::string ScanSaveFolder(const AppServices& app);

// How a new scan treats a saved scan of the same region and mode: ask the
// user (the prompt's answer; a script without a terminal answers no),
// continue it without asking, or never look.
enum class ResumeRule { kAsk, kAlways, kNever };

// What a scan's reading came to, as every command that scans reports it.
struct ScanVerdict {
  bool ran = false;      // a scan ran to its end or its stop
  bool failed = false;   // it could not run
  bool stopped = false;  // stopped before its end (by the user or an answer)
  ScanJob::ReadFigures figures;
  // Finished: every sector of its range was read, nothing stopped it and
  // reading was not given up on a device that stopped answering.
  bool Finished() const {
    return ran && !failed && !stopped && !figures.gaveUp && figures.sectorsUnreadable == 0;
  }
};

class Session {
 public:
  Session(AppServices& app, UserPrompt& prompt);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Engine& engine() { return engine_; }
  FileTypeCatalogue& catalogue() { return catalogue_; }
  const ScanPipeline& pipeline() const { return pipeline_; }
  ResultStore& store() { return store_; }
  RecoveryWriter& writer() { return *writer_; }
  void SetEvents(SessionEvents* events);

  // Opens the source and makes it the current device; false with the reason.
  bool Open(const std::string& path, std::string& error);
  const PartInfo& Region() const { return region_.region; }
  SectorSource& Source() { return source_; }

  // The file systems of the source's partitions, read from its tables
  // (wanted: one of those with a known file system, counted from 1). The
  // numbers of those that could not be read go to unreadable.
  // knownCount, when given, gets the number of partitions with a known file system.
  std::vector<PartInfo> ReadPartitions(std::optional<uint32_t> wanted, std::vector<uint32_t>& unreadable,
                                       uint32_t* knownCount = nullptr);
  // The rows `parts` prints for the source: its partitions and free regions
  // (numbered as IsNumberedPartition says). The sectors of its tables and
  // boot sectors that could not be read go to TableDamage().
  std::vector<PartInfo> PartitionRows();
  const std::vector<LbaRun>& TableDamage() const { return tableDamage_; }

  // Starts a scan of region in mode; the scan job is engine().CurrentJob().
  bool StartScan(const PartInfo& region, int mode);
  // Ends the current scan job once its threads are done and keeps what its
  // reading came to; LastScan() is that verdict until the next scan.
  const ScanVerdict& FinishScan();
  const ScanVerdict& LastScan() const { return lastScan_; }
  // Saved scans: where they are, whether a scan continues one, whether its
  // end saves it. The rules apply to the scans started after.
  ScanSaves& saves() { return saves_; }
  void SetResumeRule(ResumeRule r) { resumeRule_ = r; }
  void SetSaveAtEnd(ScanJob::SaveAtEnd s) { engine_.saveAtEndRule = static_cast<int>(s); }
  // The last save: its data file, or why it failed (any thread).
  std::string LastSavePath() const;
  std::string LastSaveError() const;
  // The saved scan the last scan continued (empty: it started afresh).
  std::string ContinuedFrom() const;
  // Seconds the last save and the last load took (0: none).
  double LastSaveSeconds() const { return saveSeconds_.load(); }
  double LastLoadSeconds() const { return loadSeconds_.load(); }
  // The volumes and carved files the last scan found.
  const std::vector<PartInfo>& ScanPartitions() const { return pipeline_.Partitions(); }

  // Fills the result store from partitions: the three placeholder slots,
  // the views of each partition for the mode, and the check states of
  // what is selected. Returns the number of partitions added.
  // Files of types not selected in the catalogue are left out when the
  // configuration does not show all files, or when asked to here (the user
  // named the types on the command line).
  uint32_t BuildResults(const std::vector<PartInfo>& partitions, int mode, Selection only);
  void KeepOnlySelectedTypes(bool on) { onlySelectedTypes_ = on; }
  // Whether BuildResults also makes the groupings by type and by date (the
  // browser's tabs); the command line lists partitions only.
  void MakeGroupings(bool on);

  // Recovers what is checked into destination (judged before anything is
  // made there); false when refused, with writer().LastRefusal() telling why.
  bool StartRecovery(const std::string& destination, uint32_t readErrorPolicy);
  // Whether the recovery's work is done, waiting at most limit.
  bool WaitRecovery(std::chrono::milliseconds limit) { return writer_->WaitFor(limit); }
  // Asks the recovery to stop in order (the files not reached are listed).
  void StopRecovery() { writer_->Stop(); }
  // Waits for the recovery and returns its report (also sent as an event).
  const RecoveryReport& FinishRecovery();

 private:
  AppServices& app_;
  Engine engine_;
  FileTypeCatalogue catalogue_;
  VolumeTreeOptions treeOptions_;
  ScanPipeline pipeline_;
  ResultStore store_;
  ResultStore::Settings storeSettings_;
  std::unique_ptr<RecoveryWriter> writer_;
  RegionResult region_;
  SectorSource source_;
  SessionEvents* events_ = nullptr;
  bool onlySelectedTypes_ = false;
  ScanSaves saves_;
  std::atomic<ResumeRule> resumeRule_{ResumeRule::kAsk};
  mutable std::mutex saveLock_;
  std::string lastSavePath_, lastSaveError_, continuedFrom_;
  std::atomic<double> saveSeconds_{0}, loadSeconds_{0};
  ScanVerdict lastScan_;
  std::vector<LbaRun> tableDamage_;
};

}  // namespace kestrun
