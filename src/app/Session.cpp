/*
 * Ties the scan engine, the pipeline, the result store, the recovery writer and the saved scans
 * into one object that a front end drives, with helpers that turn configuration into read and
 * filter settings. The usual path is to open a source, then either read its partitions from the
 * tables or scan it, build the results from those partitions, and recover what is checked. The
 * constructor hangs callbacks on the engine that point back into the session. Through them a scan
 * saves, finds and loads its state, so the paths and errors they leave behind are kept under one
 * lock.
 */
#include "app/Session.h"

#include <chrono>

#include "base/Trace.h"
#include "base/UserPrompt.h"

#include "engine/ScanJob.h"
#include "engine/devices/DeviceEnumeration.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/recycle/RecycleBin.h"
#include "platform/SystemInfo.h"
#include "results/NodeTable.h"

namespace kestrun {

// Both folder names fall back to English when the language table gives an empty text, so neither
// folder is ever nameless.
VolumeTreeOptions TreeOptions(const AppServices& app, bool chineseCodePage) {
  VolumeTreeOptions o;
  o.lostFolderName = app.config.GetLangText("FileLost");
  if (o.lostFolderName.empty()) o.lostFolderName = "FileLost";
  o.chineseCodePage = chineseCodePage;
  o.recycleFolderName = app.config.GetLangText("RecycleBin");
  if (o.recycleFolderName.empty()) o.recycleFolderName = "Recycle bin";
  o.keepRecycleFolderName = app.config.SwitchOn("NoFixRecycle");
  return o;
}

void PrepareReadContext(const AppServices& app, ReadContext& ctx) {
  // The callback holds a reference to app, so app must outlive the context.
  ctx.langText = [&app](const std::string& k) { return app.config.GetLangText(k); };
  ctx.chineseCodePage = app.config.GetBaseValue("language") == "CN";
}

bool OpenSourcePath(const std::string& path, RegionResult& region, SectorSource& source, std::string& error) {
  region = RegionForPath(path);
  if (region.error != RegionError::kNone) {
    error = region.message;
    return false;
  }
  if (!OpenSource(region.region, source)) {
    error = "cannot open " + path;
    return false;
  }
  return true;
}

// Later settings win over earlier ones: mode first, then brand, then "ShowUsbDev". For example
// kModeLostPartitions gives 2, one of the three brands turns that into 0, and "ShowUsbDev"
// switched on makes it 3 whatever came before.
int RegionFilterForMode(const AppServices& app, int mode) {
  int filter = 1;
  switch (mode) {
    case kModeUsb: case kModeVideo: case kModeImaging: filter = 3; break;
    case kModeLostPartitions: filter = 2; break;
    case kModeDeep: case kModeDirect: filter = 0; break;
    default: break;
  }
  const std::string brand = app.config.GetBaseValue("Brand");
  if (brand == "Kelvox" || brand == "Ambrel" || brand == "Torvix") filter = 0;
  if (app.config.SwitchOn("ShowUsbDev")) filter = 3;
  return filter;
}

bool RegionFitsMode(const AppServices& app, const PartInfo& region, int mode, std::string& why) {
  why.clear();
  if (mode != kModeFormatted && mode != kModeUsb && mode != kModeLostPartitions) return true;
  if (region.sourceKind == kSourceImageFile) return true;
  const int filter = RegionFilterForMode(app, mode);
  std::vector<PartInfo> listed;
  // The region is judged by running it alone through the filter for the mode, so the answer
  // follows the same rule as the filter number.
  FilterRegions({region}, {}, filter, mode, listed);
  if (!listed.empty() && listed.front().listed) return true;
  // The reason follows the filter and not the mode: with "ShowUsbDev" on, a refused kModeFormatted
  // region is reported as not on a USB device.
  if (filter == 3) why = "not on a USB device";
  else if (filter == 2) why = region.mountPoint.empty() ? "a mounted volume" : "mounted at " + region.mountPoint;
  else why = "not mounted";
  return false;
}

std::string ScanSaveFolder(const AppServices& app) {
  std::string name = app.config.GetSoftCfg("LocalName");
  // The name has to stay a single path component: "a/b" becomes "a_b". An empty name, "." or ".."
  // would name the data folder itself or its parent, so these are replaced as a whole.
  for (auto& c : name)
    if (c == '/' || c == '\0') c = '_';
  if (name.empty() || name == "." || name == "..") name = "Kestrun";
  return platform::UserDataDir() + "/" + name + "/ScanSave";
}

Session::Session(AppServices& app, UserPrompt& prompt)
    : app_(app), source_(engine_.read), saves_(ScanSaveFolder(app)) {
  engine_.SetPrompt(&prompt);
  engine_.SetLanguage([&app](const std::string& k) { return app.config.GetLangText(k); });
  // Must come before the catalogue and the tree options are built, since both take the code page
  // it sets.
  PrepareReadContext(app, engine_.read);
  engine_.memoryStatus = [] { return platform::GetMemoryStatus(); };
  catalogue_.BuildCatalogue([&app](const std::string& k) { return app.config.GetLangText(k); },
                            engine_.read.chineseCodePage);
  // One set of folder names for the scan's volumes and the tables' volumes.
  treeOptions_ = TreeOptions(app, engine_.read.chineseCodePage);
  pipeline_.lostFolderName = treeOptions_.lostFolderName;
  pipeline_.recycleFolderName = treeOptions_.recycleFolderName;
  pipeline_.keepRecycleFolderName = treeOptions_.keepRecycleFolderName;
  pipeline_.chineseCodePage = treeOptions_.chineseCodePage;
  pipeline_.catalogue = &catalogue_;
  engine_.hooks = &pipeline_;
  // The time is kept for failed saves too. Path and error are set together under the lock, one of
  // them always cleared, so a reader never sees an old path beside a new error.
  engine_.saveScan = [this](ScanJob& job) {
    std::string path, error;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = saves_.SaveScan(job, &path, &error);
    saveSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard<std::mutex> g(saveLock_);
    lastSavePath_ = ok ? path : std::string();
    lastSaveError_ = ok ? std::string() : error;
    return ok;
  };
  // An empty answer means the scan starts afresh. That is also the outcome when the rule is to ask
  // and no prompt is set.
  engine_.findSave = [this](ScanJob& job) -> std::string {
    const ResumeRule rule = resumeRule_.load();
    if (rule == ResumeRule::kNever) return {};
    const auto found = saves_.FindSaveForRegion(job.region(), job.mode(), job.VideoKind());
    if (!found) return {};
    if (rule == ResumeRule::kAlways) return found->dataPath;
    UserPrompt* asker = engine_.prompt();
    return asker && asker->AskUser(engine_.Lang("UseSaveData"), engine_.Lang("Yes"), engine_.Lang("No"))
               ? found->dataPath
               : std::string();
  };
  engine_.loadScan = [this](ScanJob& job, const std::string& path) {
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = saves_.LoadScanFile(job, path, &error);
    loadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) TraceLine("Load scan save failed: " + path + ": " + error);
    std::lock_guard<std::mutex> g(saveLock_);
    continuedFrom_ = ok ? path : std::string();
    return ok;
  };

  storeSettings_.lang = [&app](const std::string& k) { return app.config.GetLangText(k); };
  storeSettings_.catalogue = &catalogue_;
  storeSettings_.classifyFiles = false;
  store_.Configure(storeSettings_);

  WriterSettings ws;
  ws.saveDir = app.config.GetSoftCfg("SaveDir");
  if (ws.saveDir.empty()) ws.saveDir = "Kestrun Recovered";
  ws.mustScanEnd = app.config.SwitchOn("MustScanEnd");
  writer_ = std::make_unique<RecoveryWriter>(engine_, store_, ws);
}

Session::~Session() {
  writer_.reset();  // its worker reads the engine and the store
  // The engine's callbacks use members declared after engine_, such as saves_ and saveLock_, which
  // are destroyed before it; the job has to end while they still exist.
  engine_.FinishJob();
}

void Session::SetEvents(SessionEvents* events) {
  events_ = events;
  engine_.events = events;
}

bool Session::Open(const std::string& path, std::string& error) {
  if (!OpenSourcePath(path, region_, source_, error)) return false;
  SelectDevice(engine_.read, region_.region, kModeDeep);
  return true;
}

// A row loses its number only when both tests fail: no known file system and a source kind of
// kSourceUnknownFs.
bool IsNumberedPartition(const PartInfo& p) { return p.fsType != kFsNone || p.sourceKind != kSourceUnknownFs; }

std::string NotReadName(const PartInfo& p) { return p.fsName.empty() ? "an unknown file system" : p.fsName; }

std::vector<PartInfo> Session::PartitionRows() {
  tableDamage_.clear();
  return ListPartitions(region_.region, source_, KnownPartitions(region_.region), &tableDamage_);
}

// Numbers count each numbered row, whether or not its file system can be read. With rows NTFS,
// free space, an unread type and FAT, the numbers are 1, 2 and 3 for the first, third and fourth;
// asking for 3 parses just the FAT volume. The loop still runs to the end so that knownCount is
// the full count. Entries are appended to unreadable, which is not cleared here.
std::vector<PartInfo> Session::ReadPartitions(std::optional<uint32_t> wanted, std::vector<uint32_t>& unreadable,
                                              uint32_t* knownCount) {
  std::vector<PartInfo> out;
  uint32_t index = 0;
  for (auto& p : PartitionRows()) {
    if (!IsNumberedPartition(p)) continue;
    ++index;
    if (wanted && *wanted != index) continue;
    if (p.fsType != kFsNone && ParseVolumeTree(source_, p, treeOptions_))
      out.push_back(std::move(p));
    else
      unreadable.push_back(index);
  }
  if (knownCount) *knownCount = index;
  return out;
}

void Session::MakeGroupings(bool on) {
  storeSettings_.classifyFiles = on;
  store_.Configure(storeSettings_);
}

bool Session::StartScan(const PartInfo& region, int mode) {
  {
    // Reset before the scan starts, because its callbacks fill these fields; clearing afterwards
    // could wipe what a load has just recorded. The lock is released before the start, as those
    // callbacks take it themselves.
    std::lock_guard<std::mutex> g(saveLock_);
    continuedFrom_.clear();
    saveSeconds_ = loadSeconds_ = 0;
    lastSavePath_.clear();
    lastSaveError_.clear();
  }
  lastScan_ = ScanVerdict{};
  return kestrun::StartScan(engine_, region, mode);
}

const ScanVerdict& Session::FinishScan() {
  // The verdict is copied out before FinishJob ends the job. A failure takes precedence over a
  // stop, and without a current job the earlier verdict stays as it was.
  if (ScanJob* job = engine_.CurrentJob()) {
    lastScan_.ran = true;
    lastScan_.failed = job->Failed();
    lastScan_.stopped = !lastScan_.failed && job->JobState() == kJobStop;
    lastScan_.figures = job->Figures();
  }
  engine_.FinishJob();
  return lastScan_;
}

std::string Session::LastSavePath() const {
  // Returns a copy made under the lock, since a scan's callback may replace the string at the same
  // time.
  std::lock_guard<std::mutex> g(saveLock_);
  return lastSavePath_;
}

std::string Session::ContinuedFrom() const {
  std::lock_guard<std::mutex> g(saveLock_);
  return continuedFrom_;
}

std::string Session::LastSaveError() const {
  std::lock_guard<std::mutex> g(saveLock_);
  return lastSaveError_;
}

uint32_t Session::BuildResults(const std::vector<PartInfo>& partitions, int mode, Selection only) {
  store_.Clear();
  for (uint32_t i = 0; i < kFirstPartitionSlot; ++i) store_.AddPartition(PartInfo{}, false);
  uint32_t added = 0;
  const bool filterTypes = onlySelectedTypes_ || !app_.config.SwitchOn("ShowAllFile");
  // Each partition is copied because the type filter changes it; the caller's list, which may be
  // the pipeline's own, stays whole for another build.
  for (PartInfo p : partitions) {
    const bool carved = p.fsType == kFsCarved;
    if (filterTypes) FilterSelectedTypes(p, catalogue_, onlySelectedTypes_);
    std::vector<PartInfo> views;
    if (mode == kModeRecycleEmptied && !carved) {
      // What an emptied recycle bin leaves: the bin's folder and the lost files.
      PartInfo view;
      // Without a bin view the partition adds nothing to the store, yet it still counts in the
      // returned number.
      if (RecycleBinView(p, treeOptions_.recycleFolderName, view)) views.push_back(std::move(view));
    } else {
      views = MakeViews(p, mode, carved);
    }
    for (auto& view : views) {
      const bool take = only == Selection::kAll || (only == Selection::kCarved && carved) ||
                        (only == Selection::kDeleted && view.viewKind == kViewDeleted) ||
                        (only == Selection::kExisting && view.viewKind == kViewExisting);
      store_.AddPartition(view, false);
      // Checks the root of the view just added, which is the last slot, so this has to follow its
      // AddPartition directly. Selection::kNone matches none of the cases above and leaves the
      // view unchecked.
      if (take) store_.SetCheckState(store_.Count() - 1, kRootId, 1, true);
    }
    ++added;
  }
  return added;
}

bool Session::StartRecovery(const std::string& destination, uint32_t readErrorPolicy) {
  return writer_->RecoverSelected(destination, readErrorPolicy) != nullptr;
}

const RecoveryReport& Session::FinishRecovery() {
  writer_->Wait();
  // Sent after the wait, on the calling thread, so the report is complete when the front end gets
  // it. A second call would send the event again.
  if (events_) events_->RecoveryFinished(writer_->Report());
  return writer_->Report();
}

}  // namespace kestrun
