#include "results/RecoveryWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "base/UserPrompt.h"
#include "content/ContentCheck.h"
#include "content/FileTypes.h"
#include "engine/ScanJob.h"
#include "platform/DeviceStack.h"
#include "platform/OutputDir.h"
#include "results/PackedTime.h"
#include "results/RecoveryNames.h"

namespace kestrun {
namespace {

constexpr uint32_t kChunkSectorsOut = 8192;  // 4 MiB a read
// Small files are read ahead together, in disk order: a few large reads
// instead of one small read (and one wait on the device) per file.
constexpr uint64_t kReadAheadBytes = 32u << 20;
constexpr uint64_t kReadAheadFileBytes = 4u << 20;  // larger files are read on their own
constexpr size_t kReadAheadFiles = 4096;
// Checks of files from this size on run beside the copying of the next files,
// holding at most this much of their bytes.
constexpr uint64_t kDeferredCheckBytes = 256 * 1024;
constexpr uint64_t kDeferredCheckMemory = 768ull << 20;
std::atomic<int> gBusy{0};

struct BusyScope {
  BusyScope() { ++gBusy; }
  ~BusyScope() { --gBusy; }
};

bool Checked(const FileNode& n) { return n.CheckState() == 1 || n.CheckState() == 2; }

// The user asked to stop, at once or after the file being written.
bool Stopping(const SaveThreadParam& p) {
  const uint32_t s = p.state.load();
  return s == 2 || s == 4;
}

std::string JoinPath(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string DestinationProblem(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT: return "the destination is full";
    case EROFS: return "the destination is read-only";
    default: return "the destination failed: " + std::string(std::strerror(error));
  }
}

bool WriteZeros(platform::OutputFile& out, uint64_t length, uint64_t& counted) {
  static const std::vector<uint8_t> zeros(1 << 20, 0);
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
    if (!out.Write(zeros.data(), n)) return false;
    length -= n;
    counted += n;
  }
  return true;
}

// A run of sectors: first (relative to the read's start) and count.
using SectorRun = std::pair<uint32_t, uint32_t>;

// Reads count sectors, narrowed down to the sector where it fails: the
// sectors that cannot be read (or lie past the end of the source) stay zeros
// and are added to bad. False when the device vanished and was not brought
// back, or the user stopped at once (a bad area can take long to narrow down).
bool ReadMapped(const PartInfo& region, SectorSource& s, uint64_t lba, uint32_t count, platform::ReadTarget& buffer,
                std::vector<SectorRun>& bad, const std::atomic<uint32_t>& state) {
  for (;;) {
    if (state.load() == 2 || s.Cancelled) return false;
    std::vector<LbaRun> unreadable;
    s.stopAsked = [&state] { return state.load() == 2; };
    const bool ok = ReadSectorsMapped(s, lba, count, buffer, &unreadable);
    s.stopAsked = nullptr;
    if (state.load() == 2 || !buffer.data()) return false;
    if (!ok && platform::IsDeviceGoneError(s.lastError)) {
      // The reconnect question, then the same read again.
      if (ReadSectorsPrompt(region, s, lba, count, buffer.data())) return true;
      if (s.Cancelled) return false;
      continue;
    }
    for (const LbaRun& r : unreadable) bad.push_back({static_cast<uint32_t>(r.lba - lba), static_cast<uint32_t>(r.count)});
    const uint64_t inside = s.Empty || lba > s.LastLba ? 0 : std::min<uint64_t>(count, s.LastLba - lba + 1);
    if (inside < count) {
      if (!bad.empty() && bad.back().first + bad.back().second == inside)
        bad.back().second = count - bad.back().first;
      else
        bad.push_back({static_cast<uint32_t>(inside), static_cast<uint32_t>(count - inside)});
    }
    return true;
  }
}

}  // namespace

struct RecoveryWriter::ReadAhead {
  struct Run {
    uint64_t lba = 0, count = 0;
    size_t at = 0;      // where its bytes are in data
    bool read = false;  // false when the read-ahead ended before it
  };
  using Key = std::pair<const PartInfo*, uint32_t>;
  platform::AlignedBuffer data;
  std::vector<Run> runs;           // the extents read, by LBA
  std::vector<LbaRun> unreadable;  // sectors of the runs that could not be read, in order
  std::set<Key> tried;             // the files of the last read-ahead

  // The bytes of sectors [lba, lba + count) when one run that was read holds
  // them, with the sectors that could not be read (zeros there) added to bad.
  const uint8_t* Find(uint64_t lba, uint64_t count, std::vector<SectorRun>& bad) {
    auto it = std::upper_bound(runs.begin(), runs.end(), lba, [](uint64_t l, const Run& r) { return l < r.lba; });
    if (it == runs.begin() || !data.data()) return nullptr;
    --it;
    if (!it->read || lba + count > it->lba + it->count) return nullptr;
    for (const LbaRun& u : unreadable) {
      const uint64_t a = std::max(u.lba, lba), b = std::min(u.lba + u.count, lba + count);
      if (a < b) bad.push_back({static_cast<uint32_t>(a - lba), static_cast<uint32_t>(b - a)});
    }
    return data.data() + it->at + (lba - it->lba) * 512;
  }
};

bool RecoveryWriter::RecoveryBusy() { return gBusy.load() > 0; }

RecoveryWriter::RecoveryWriter(Engine& engine, ResultStore& store, WriterSettings settings)
    : engine_(engine), store_(store), settings_(std::move(settings)) {}

RecoveryWriter::~RecoveryWriter() {
  if (running_) running_->state = 2;
  if (worker_.joinable()) worker_.join();
}

std::string RecoveryWriter::CheckDestination(const std::string& folder, uint64_t totalBytes) const {
  if (folder.empty()) return "NeedSaveDir";
  // Judge the folder before anything is made: a folder created on the
  // medium being recovered would already have changed it.
  int error = 0;
  auto dir = platform::OutputDir::OpenRoot(platform::NearestExistingPath(folder), &error);
  if (!dir) return "SaveDirErr";
  const PartInfo source = engine_.read.CurrentDevice();
  if (platform::DestinationOverlapsSource(source.devicePath, folder)) return "SaveDirInRecoverPart";
  if (!source.scopePath.empty() && platform::PathIsInside(folder, source.scopePath)) return "SaveDirInRecoverPart";
  const uint64_t free = dir->FreeBytes();
  if (free != 0 && free < totalBytes / 100 * 103) return "SavePartSmall";
  return {};
}

bool RecoveryWriter::Refuse(const std::string& key) {
  lastRefusal_ = key;
  engine_.ShowMessage(engine_.Lang(key));
  return false;
}

void RecoveryWriter::CountUnder(uint32_t slot, uint32_t id, uint32_t& files, uint64_t& bytes) const {
  std::vector<uint32_t> stack{id};
  size_t guard = 0;
  while (!stack.empty() && ++guard < 50'000'000) {
    const uint32_t cur = stack.back();
    stack.pop_back();
    const FileNode* n = store_.GetStoreNode(slot, cur);
    if (!n) continue;
    if (n->IsFile()) {
      ++files;
      bytes += n->size;
    } else {
      for (uint32_t c : store_.ListChildren(slot, cur)) stack.push_back(c);
    }
  }
}

void RecoveryWriter::CountSelected(uint32_t& files, uint64_t& bytes) {
  files = 0;
  bytes = 0;
  for (uint32_t slot = 3; slot < store_.Count(); ++slot) {
    const FileNode* root = store_.GetStoreNode(slot, kRootId);
    if (!root || !Checked(*root)) continue;
    std::vector<uint32_t> stack = store_.ListChildren(slot, kRootId);
    while (!stack.empty()) {
      const uint32_t cur = stack.back();
      stack.pop_back();
      const FileNode* n = store_.GetStoreNode(slot, cur);
      if (!n || !Checked(*n)) continue;
      if (n->IsFile()) {
        ++files;
        bytes += n->size;
      } else {
        for (uint32_t c : store_.ListChildren(slot, cur)) stack.push_back(c);
      }
    }
  }
}

bool RecoveryWriter::ScanEndRuleRefuses(const std::string& operation) const {
  ScanJob* job = engine_.CurrentJob();
  const bool scanning = job && engine_.RunningThreads() > 0 &&
                        (job->JobState() == kJobRunning || job->JobState() == kJobPaused);
  if (!scanning || !settings_.mustScanEnd) return false;
  engine_.ShowMessage(FormatText(engine_.Lang("MustScanEndToHand"), {engine_.Lang(operation)}));
  return true;
}

std::shared_ptr<SaveThreadParam> RecoveryWriter::RecoverSelected(const std::string& destination, uint32_t policy) {
  lastRefusal_.clear();
  if (running_) return nullptr;
  if (ScanEndRuleRefuses("Recover")) {
    lastRefusal_ = "MustScanEndToHand";
    return nullptr;
  }
  // Directory check states follow their children, bottom-up.
  bool anySelected = false;
  for (uint32_t slot = kFirstPartitionSlot; slot < store_.Count(); ++slot) {
    PartInfo& part = store_.Slot(slot);
    for (uint32_t id = part.nodeCount; id-- > 1;) {
      const FileNode* n = GetNode(part, id);
      if (n && n->IsFile() && Checked(*n)) store_.UpdateParentCheckState(slot, id);
    }
    const FileNode* root = store_.GetStoreNode(slot, kRootId);
    anySelected = anySelected || (root && Checked(*root));
  }
  if (!anySelected) {
    Refuse("SelRecoverFile");
    return nullptr;
  }
  uint32_t files = 0;
  uint64_t bytes = 0;
  CountSelected(files, bytes);
  if (const std::string why = CheckDestination(destination, bytes); !why.empty()) {
    Refuse(why);
    return nullptr;
  }
  engine_.reporter.Report(2, "", true);
  engine_.read.ResetOtherStats();
  auto p = std::make_shared<SaveThreadParam>();
  p->destination = destination;
  p->readErrorPolicy = policy;
  Launch(p, true);
  return p;
}

std::shared_ptr<SaveThreadParam> RecoveryWriter::RecoverItem(uint32_t slot, uint32_t id, const std::string& destination,
                                                             uint32_t policy) {
  lastRefusal_.clear();
  if (running_ || !store_.GetStoreNode(slot, id)) return nullptr;
  if (ScanEndRuleRefuses("Recover")) {
    lastRefusal_ = "MustScanEndToHand";
    return nullptr;
  }
  uint32_t files = 0;
  uint64_t bytes = 0;
  CountUnder(slot, id, files, bytes);
  if (const std::string why = CheckDestination(destination, bytes); !why.empty()) {
    Refuse(why);
    return nullptr;
  }
  engine_.reporter.Report(28, "Quick save file", true);
  engine_.read.ResetOtherStats();
  auto p = std::make_shared<SaveThreadParam>();
  p->destination = destination;
  p->slot = slot;
  p->id = id;
  p->readErrorPolicy = policy;
  Launch(p, false);
  return p;
}

void RecoveryWriter::Launch(std::shared_ptr<SaveThreadParam> p, bool all) {
  ScanJob* job = engine_.CurrentJob();
  resumeScan_ = job && engine_.RunningThreads() > 0 && job->JobState() == kJobRunning;
  if (resumeScan_) job->Pause();
  running_ = p;
  report_ = RecoveryReport{};
  stopReason_.clear();
  workerDone_ = false;
  worker_ = std::thread([this, p, all] {
    BusyScope busy;
    if (all)
      SaveAllToDirThread(*p);
    else
      SaveCurrFileThread(*p);
    readAhead_.reset();  // no memory held between recoveries
    copyBuffer_.Release();
    report_.stoppedByUser = Stopping(*p);
    report_.stopReason = stopReason_;
    report_.outputRoot = p->outputRoot;
    uint32_t running = 0;
    p->state.compare_exchange_strong(running, 3);
    workerDone_ = true;
  });
}

void RecoveryWriter::Stop() {
  if (!running_) return;
  running_->state = 2;
  // The worker may be waiting on a read that does not return: the cut-short
  // copy goes now, and the worker will not give it a name.
  std::lock_guard<std::mutex> g(partLock_);
  if (partDir_ && !partRemoved_) partRemoved_ = partDir_->RemoveFile(partName_);
}

void RecoveryWriter::StopAfterCurrentFile() {
  uint32_t running = 0;
  if (running_) running_->state.compare_exchange_strong(running, 4);
}

bool RecoveryWriter::WaitFor(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!workerDone_.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return workerDone_.load();
}

bool RecoveryWriter::Wait() {
  if (worker_.joinable()) worker_.join();
  const bool finished = running_ && running_->state.load() == 3;
  if (running_ && !finished) engine_.ShowMessage(engine_.Lang("RecoverTerminat"));
  running_.reset();
  if (resumeScan_) {
    if (ScanJob* job = engine_.CurrentJob()) job->Continue();
    resumeScan_ = false;
  }
  return finished;
}

std::string RecoveryWriter::EndReport() {
  const ReadPair other = engine_.read.GetReadStats().other;
  if (other.failed != 0) {
    std::string text = FormatText(engine_.Lang("RecoverEncountErr"), {static_cast<uint64_t>(other.failed)});
    if (engine_.read.CurrentDevice().removable) text += "\n" + engine_.Lang("MaybeUsbPoorContact");
    engine_.ShowMessage(text);
    engine_.reporter.Report(24, StrFormat("Disk scan error: %u / %u", other.failed, other.total), true);
  }
  return FormatText(engine_.Lang("RecoverTotalInfo"), {static_cast<uint64_t>(FilesWritten()), SizeText(BytesWritten())});
}

void RecoveryWriter::Publish() { engine_.progress.Publish(record_); }

void RecoveryWriter::Count(const FileResult& r) {
  switch (r.outcome) {
    case FileOutcome::kWhole: ++report_.whole; break;
    case FileOutcome::kDamaged: ++report_.damaged; break;
    case FileOutcome::kNotWritten: ++report_.notWritten; break;
  }
  if (r.outcome != FileOutcome::kWhole) report_.problems.push_back(r);
  ++record_.filesDone;
  Publish();
}

std::unique_ptr<platform::OutputDir> RecoveryWriter::MakeOutputRoot(SaveThreadParam& p) {
  // The destination was judged before the job started; only now is it made.
  std::error_code ec;
  std::filesystem::create_directories(p.destination, ec);
  int error = 0;
  auto chosen = platform::OutputDir::OpenRoot(p.destination, &error);
  std::unique_ptr<platform::OutputDir> root;
  if (chosen)
    root = FolderEndsWith(p.destination, settings_.saveDir) ? std::move(chosen)
                                                            : chosen->MakeSubdir(SafeComponent(settings_.saveDir), &error);
  if (root) {
    p.outputRoot = lastOutputFolder_ = root->path();
  } else {
    // The folder that could not be made tells why (read-only, refused); that
    // it is then missing says nothing.
    const int why = ec && ec.value() != EEXIST ? ec.value() : error ? error : ec.value();
    stopReason_ = "the destination folder cannot be made: " + std::string(std::strerror(why));
  }
  return root;
}

bool RecoveryWriter::OpenSourceFor(SectorSource& source) {
  if (OpenSourcePrompt(engine_.read.CurrentDevice(), source)) return true;
  if (stopReason_.empty())
    stopReason_ = "the source cannot be opened: " + std::string(std::strerror(source.lastError ? source.lastError : ENODEV));
  return false;
}

void RecoveryWriter::SaveAllToDirThread(SaveThreadParam& p) {
  record_ = ScanProgress{};
  record_.kind = kProgressRecover;
  CountSelected(record_.totalFiles, record_.totalBytes);
  report_.selected = record_.totalFiles;
  Publish();
  SectorSource source(engine_.read);
  auto root = MakeOutputRoot(p);
  if (root) OpenSourceFor(source);
  for (uint32_t slot = kFirstPartitionSlot; slot < store_.Count(); ++slot) {
    const FileNode* r = store_.GetStoreNode(slot, kRootId);
    if (!r || !Checked(*r)) continue;
    int error = 0;
    std::string folderName = SafeComponent(r->name);
    std::unique_ptr<platform::OutputDir> folder;
    if (root && stopReason_.empty() && !Stopping(p)) {
      folder = root->MakeSubdir(folderName, &error);
      if (!folder) {
        folderName = RepairComponent(folderName);
        folder = root->MakeSubdir(folderName, &error);
      }
      if (!folder && platform::IsDestinationWideError(error)) stopReason_ = DestinationProblem(error);
    }
    if (!folder) {
      NotWrittenUnder(slot, kRootId, folderName, true,
                      Stopping(p)           ? std::string("the recovery was stopped")
                      : stopReason_.empty() ? "its folder cannot be made: " + std::string(std::strerror(error))
                                            : stopReason_);
      continue;
    }
    for (uint32_t c : store_.ListChildren(slot, kRootId)) WriteTree(p, source, folder.get(), folderName, slot, c, true);
  }
  Close(source);
}

void RecoveryWriter::SaveCurrFileThread(SaveThreadParam& p) {
  record_ = ScanProgress{};
  record_.kind = kProgressRecover;
  CountUnder(p.slot, p.id, record_.totalFiles, record_.totalBytes);
  report_.selected = record_.totalFiles;
  Publish();
  SectorSource source(engine_.read);
  auto root = MakeOutputRoot(p);
  if (root) OpenSourceFor(source);
  WriteTree(p, source, root.get(), "", p.slot, p.id, false);
  Close(source);
}

const PartInfo* RecoveryWriter::PartitionOf(uint32_t slot, uint32_t id, uint32_t& realSlot, uint32_t& realId) const {
  return store_.SourceOf(slot, id, realSlot, realId) ? &store_.Slot(realSlot) : nullptr;
}

void RecoveryWriter::NotWrittenUnder(uint32_t slot, uint32_t id, const std::string& relPath, bool checkedOnly,
                                     const std::string& reason) {
  struct Item {
    uint32_t id;
    std::string path;
  };
  std::vector<Item> stack{{id, relPath}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const FileNode* n = store_.GetStoreNode(slot, item.id);
    if (!n || (checkedOnly && item.id != kRootId && !Checked(*n))) continue;
    if (n->IsFile()) {
      Count({item.path, FileOutcome::kNotWritten, reason, {}});
      continue;
    }
    const auto children = store_.ListChildren(slot, item.id);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const FileNode* c = store_.GetStoreNode(slot, *it);
      stack.push_back({*it, JoinPath(item.path, c ? SafeComponent(c->name) : std::string())});
    }
  }
}

void RecoveryWriter::WriteTree(SaveThreadParam& p, SectorSource& source, platform::OutputDir* top,
                               const std::string& relTop, uint32_t slot, uint32_t id, bool checkedOnly) {
  // Depth first without recursion: deep trees from damaged disks cannot
  // exhaust the stack.
  struct Item {
    std::shared_ptr<platform::OutputDir> dir;
    std::string relDir;
    uint32_t id;
  };
  std::shared_ptr<platform::OutputDir> topDir(top, [](platform::OutputDir*) {});
  std::vector<Item> stack{{topDir, relTop, id}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    const FileNode* n = store_.GetStoreNode(slot, item.id);
    if (!n || (checkedOnly && !Checked(*n))) continue;
    const std::string name = SafeComponent(n->name);
    // Once the user stopped, or the destination or the source failed, the
    // rest is listed, not tried.
    if (Stopping(p)) {
      CollectChecks(true);
      NotWrittenUnder(slot, item.id, JoinPath(item.relDir, name), checkedOnly, "the recovery was stopped");
      continue;
    }
    if (!item.dir || !stopReason_.empty() || source.Cancelled) {
      CollectChecks(true);
      if (stopReason_.empty()) stopReason_ = source.Cancelled ? "the source device is gone" : "no output folder";
      NotWrittenUnder(slot, item.id, JoinPath(item.relDir, name), checkedOnly, stopReason_);
      continue;
    }
    if (n->IsDirectory()) {
      int error = 0;
      std::string made = name;
      std::unique_ptr<platform::OutputDir> sub = item.dir->MakeSubdir(made, &error);
      // Something else (a file, a link) holds the name: take a free one.
      if (!sub && (error == ELOOP || error == ENOTDIR || error == EEXIST)) {
        made = FreeName(*item.dir, name);
        if (!made.empty()) sub = item.dir->MakeSubdir(made, &error);
      }
      if (!sub && !platform::IsDestinationWideError(error)) {
        made = RepairComponent(name);
        sub = item.dir->MakeSubdir(made, &error);
      }
      if (!sub) {
        if (platform::IsDestinationWideError(error)) stopReason_ = DestinationProblem(error);
        CollectChecks(true);
        NotWrittenUnder(slot, item.id, JoinPath(item.relDir, name), checkedOnly,
                        stopReason_.empty() ? "its folder cannot be made: " + std::string(std::strerror(error)) : stopReason_);
        continue;
      }
      std::shared_ptr<platform::OutputDir> shared(std::move(sub));
      const std::string relSub = JoinPath(item.relDir, made);
      const auto children = store_.ListChildren(slot, item.id);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({shared, relSub, *it});
      continue;
    }
    record_.currentName = n->name;
    record_.currentSize = n->size;
    record_.currentWritten = 0;
    uint32_t realSlot, realId;
    const PartInfo* part = PartitionOf(slot, item.id, realSlot, realId);
    // The files about to be written (this one and those next on the stack)
    // are read ahead together, unless this one was in the last read-ahead.
    // WriteFile reads them once this one's working copy exists.
    readAheadIds_.clear();
    readAheadSlot_ = slot;
    if (part && !(readAhead_ && readAhead_->tried.count({part, n->id}))) {
      readAheadIds_.push_back(item.id);
      for (auto it = stack.rbegin(); it != stack.rend() && readAheadIds_.size() < kReadAheadFiles; ++it) {
        const FileNode* next = store_.GetStoreNode(slot, it->id);
        if (!next || !next->IsFile()) break;
        if (!checkedOnly || Checked(*next)) readAheadIds_.push_back(it->id);
      }
    }
    if (part) {
      const FileResult r = WriteFile(p, source, *item.dir, item.relDir, *part, *n, nullptr, item.dir);
      if (!r.deferred) CountInOrder(r);
    } else {
      CountInOrder({JoinPath(item.relDir, name), FileOutcome::kNotWritten, "its partition is no longer in the results", {}});
    }
    CollectChecks(false);
  }
  // The folders of the checks still running are this walk's.
  CollectChecks(true);
}

// The verdict on a file whose bytes were all read: a file whose content
// fails its type's check is damaged from where the check failed; a file
// whose placement was guessed (pieces put together, clusters skipped, a
// start moved) is whole only when a check that reads it to its end
// confirms it. A
// rebuilt video stays damaged from its guess whatever its boxes say: its
// pieces were joined by likelihood, which a structure check cannot confirm.
void RecoveryWriter::JudgeContent(const ContentCheckResult& c, bool carved, uint64_t size, uint64_t guess,
                                  FileResult& result) {
  result.content = c.verdict;
  if (result.outcome != FileOutcome::kWhole || size == 0) return;
  if (c.verdict == ContentVerdict::kFailed) {
    const uint64_t from = std::min({c.failedAt, guess, size - 1});
    result.outcome = FileOutcome::kDamaged;
    result.reason = "its content does not match its type";
    if (!c.detail.empty()) result.reason += ": " + c.detail;
    result.unreadable.push_back({from, size - from});
    result.inDoubt = true;
  } else if (guess < size && !(c.verdict == ContentVerdict::kPassed && c.coversAll && !carved)) {
    result.outcome = FileOutcome::kDamaged;
    result.reason = "where part of its data lies is a guess: those bytes may not be its own";
    result.unreadable.push_back({guess, size - guess});
    result.inDoubt = true;
  }
}

// A file written whole and named, whose check runs on a thread of its own
// (checks cost about as much time as a fast disk takes to read the file).
struct RecoveryWriter::PendingCheck {
  FileResult result;
  std::shared_ptr<platform::OutputDir> dir;  // keeps its folder open until its times are set
  std::string name;
  uint64_t size = 0, guess = ~0ull, bytes = 0;
  bool carved = false;
  std::optional<int64_t> time;  // the original's, set when it ends whole
  std::unique_ptr<ContentCheck> check;      // outlives the thread that runs it (verdict joins it first)
  std::future<ContentCheckResult> verdict;  // none: the result was final already
  bool Ready() const {
    return !verdict.valid() || verdict.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

void RecoveryWriter::CountInOrder(const FileResult& r) {
  if (pendingChecks_.empty()) return Count(r);
  auto waiting = std::make_unique<PendingCheck>();
  waiting->result = r;
  pendingChecks_.push_back(std::move(waiting));
}

void RecoveryWriter::CollectChecks(bool all) {
  while (!pendingChecks_.empty() && (all || pendingChecks_.front()->Ready())) {
    PendingCheck& c = *pendingChecks_.front();
    if (c.verdict.valid()) {
      JudgeContent(c.verdict.get(), c.carved, c.size, c.guess, c.result);
      if (c.result.outcome == FileOutcome::kWhole && c.time) c.dir->SetFileTimes(c.name, *c.time, *c.time);
      pendingCheckBytes_ -= c.bytes;
    }
    Count(c.result);
    pendingChecks_.pop_front();
  }
}

FileResult RecoveryWriter::WriteFile(SaveThreadParam& p, SectorSource& source, platform::OutputDir& dir,
                                     const std::string& relDir, const PartInfo& part, const FileNode& n,
                                     std::string* createdName, const std::shared_ptr<platform::OutputDir>& keepDir) {
  FileResult result;
  int error = 0;
  // The copy is written under a working name and named only when it is
  // closed and complete (or damaged with its ranges listed): a file cut
  // short by a stop or a crash never sits under the name of a result.
  std::string name = FreeName(dir, SafeComponent(n.name));
  std::string partName;
  std::unique_ptr<platform::OutputFile> out = name.empty() ? nullptr : dir.CreatePartFile(name, &partName, &error);
  if (!out && !platform::IsDestinationWideError(error)) {
    name = FreeName(dir, RepairComponent(n.name));
    out = name.empty() ? nullptr : dir.CreatePartFile(name, &partName, &error);
  }
  result.path = JoinPath(relDir, name.empty() ? SafeComponent(n.name) : name);
  if (!out) {
    if (platform::IsDestinationWideError(error)) stopReason_ = DestinationProblem(error);
    result.outcome = FileOutcome::kNotWritten;
    result.reason = stopReason_.empty() ? (name.empty() ? std::string("no free name for it")
                                                        : "it cannot be created: " + std::string(std::strerror(error)))
                                        : stopReason_;
    return result;
  }
  {
    std::lock_guard<std::mutex> g(partLock_);
    partDir_ = &dir;
    partName_ = partName;
    partRemoved_ = false;
  }
  if (!readAheadIds_.empty()) {
    ReadAheadFor(p, source, readAheadSlot_, readAheadIds_);
    readAheadIds_.clear();
  }
  // The counts follow what the file holds when it is closed.
  const uint64_t bytesBefore = report_.bytes, recordBefore = record_.bytesWritten;
  bool keep = true;
  // What the file receives is checked against its type on the way out.
  ContentCheck check(n.typeId, n.size);
  if (check.Applies()) out->SetTap([&check](const uint8_t* data, size_t bytes) { check.Feed(data, bytes); });
  if (n.size != 0) {
    if (n.flags & kNodeResident) {
      std::vector<uint8_t> data;
      if (ReadResidentData(source, part, n, data) && data.size() >= n.size) {
        keep = out->Write(data.data(), static_cast<size_t>(n.size));
        if (keep) {
          report_.bytes += n.size;
          record_.bytesWritten += n.size;
          record_.currentWritten = n.size;
        }
      } else {
        result.outcome = FileOutcome::kDamaged;
        result.reason = "its record cannot be read";
        result.unreadable.push_back({0, n.size});
        if (p.readErrorPolicy == kZerosForUnreadable) keep = WriteZeros(*out, n.size, report_.bytes);
      }
    } else if (n.flags & kNodeCompressed) {
      keep = CopyDecoded(p, source, *out, part, n, result);
    } else {
      keep = CopyExtents(p, source, *out, part, n, result);
    }
  }
  out->SetTap(nullptr);
  const bool carved = part.fsType == kFsCarved;
  const std::optional<int64_t> time = n.created != 0 && n.modified != 0 ? UnpackToUnixTime(n.modified) : std::nullopt;
  // The check of a larger whole file goes on beside the next files; its
  // verdict and its times follow when it ends.
  const bool defer = keep && keepDir && keepDir.get() == &dir && check.Applies() &&
                     result.outcome == FileOutcome::kWhole && n.size >= kDeferredCheckBytes;
  if (keep && !defer) JudgeContent(check.Finish(), carved, n.size, GuessedFrom(n), result);
  // Only a whole copy gets the original's times: a damaged one must not look genuine.
  if (keep && !defer && result.outcome == FileOutcome::kWhole && time) out->SetTimes(*time, *time);
  const int writeError = out->error();
  // Nothing of a file that is not kept stays, even where it cannot be removed.
  if (!keep) out->Truncate(0);
  // Data the destination lost on closing makes the file not written.
  if (!out->Close() && keep) keep = false;
  bool removed = false;
  int nameError = 0;
  {
    std::lock_guard<std::mutex> g(partLock_);
    removed = partRemoved_;  // by Stop(), from another thread
    partDir_ = nullptr;
    if (removed) keep = false;
    if (keep && !GiveFinalName(dir, partName, name, n.name, nameError)) keep = false;
  }
  result.path = JoinPath(relDir, name);
  if (keep && createdName) *createdName = name;
  report_.bytes = bytesBefore + (keep ? out->size() : 0);
  record_.bytesWritten = recordBefore + (keep ? out->size() : 0);
  if (!keep) {
    removed = removed || dir.RemoveFile(partName);
    result.outcome = FileOutcome::kNotWritten;
    result.unreadable.clear();
    if (p.state.load() == 2) {
      result.reason = "the recovery was stopped";
    } else if (!stopReason_.empty()) {
      result.reason = stopReason_;
    } else if (nameError) {
      if (platform::IsDestinationWideError(nameError)) stopReason_ = DestinationProblem(nameError);
      result.reason = stopReason_.empty() ? "it cannot be named: " + std::string(std::strerror(nameError)) : stopReason_;
    } else {
      const int e = writeError ? writeError : out->error() ? out->error() : EIO;
      if (platform::IsDestinationWideError(e)) stopReason_ = DestinationProblem(e);
      result.reason = stopReason_.empty() ? "the destination failed: " + std::string(std::strerror(e)) : stopReason_;
    }
    if (!removed) result.reason += "; a file is left under the working name " + partName;
  } else if (defer) {
    // At most a few checks at a time, and a bounded amount of their bytes in memory.
    const size_t threads = std::max(1u, std::thread::hardware_concurrency()) - 1;
    auto running = [this] {
      size_t count = 0;
      for (const auto& c : pendingChecks_) count += c->verdict.valid();
      return count;
    };
    while (!pendingChecks_.empty() &&
           (running() >= std::max<size_t>(threads, 1) || pendingCheckBytes_ + n.size > kDeferredCheckMemory)) {
      if (pendingChecks_.front()->verdict.valid()) pendingChecks_.front()->verdict.wait();
      CollectChecks(false);
    }
    auto pending = std::make_unique<PendingCheck>();
    pending->result = result;
    pending->dir = keepDir;
    pending->name = name;
    pending->size = n.size;
    pending->guess = GuessedFrom(n);
    pending->bytes = n.size;
    pending->carved = carved;
    pending->time = time;
    pending->check = std::make_unique<ContentCheck>(std::move(check));
    try {
      pending->verdict = std::async(std::launch::async, [c = pending->check.get()] { return c->Finish(); });
    } catch (...) {  // no thread to be had: checked here and now
      std::promise<ContentCheckResult> now;
      now.set_value(pending->check->Finish());
      pending->verdict = now.get_future();
    }
    pendingCheckBytes_ += n.size;
    pendingChecks_.push_back(std::move(pending));
    result.deferred = true;
  }
  return result;
}

// Renames the working copy part to name; a name taken meanwhile gives way
// to a free numbered one, a name the destination refuses to a repaired one.
bool RecoveryWriter::GiveFinalName(platform::OutputDir& dir, const std::string& part, std::string& name,
                                   const std::string& original, int& error) {
  bool repaired = false;
  for (int tries = 0; tries < 8; ++tries) {
    error = 0;
    if (dir.RenameFile(part, name, &error)) return true;
    if (error == EEXIST) {
      name = FreeName(dir, name);
    } else if (!platform::IsDestinationWideError(error) && !repaired) {
      repaired = true;
      name = FreeName(dir, RepairComponent(original));
    } else {
      return false;
    }
    if (name.empty()) {
      error = EEXIST;
      return false;
    }
  }
  return false;
}

// Reads the data of the files ids (of slot) ahead: their extents, in disk
// order, as the requests of one batch on the device, each failed one read
// again and narrowed down to the sector like any read. The files are then
// copied from memory (CopyExtents), their unreadable sectors handled by the
// read-error policy. Only plain extents of small files are read ahead.
// When the device goes or the user stops, what was not read yet is read
// file by file.
void RecoveryWriter::ReadAheadFor(SaveThreadParam& p, SectorSource& source, uint32_t slot,
                                  const std::vector<uint32_t>& ids) {
  if (!readAhead_) readAhead_ = std::make_unique<ReadAhead>();
  ReadAhead& ra = *readAhead_;
  ra.tried.clear();
  ra.runs.clear();
  ra.unreadable.clear();
  if (!source.IsOpen() || source.Cancelled || source.Empty) return;
  const uint64_t end = source.LastLba + 1;
  uint64_t total = 0;
  size_t files = 0;
  for (uint32_t id : ids) {
    uint32_t realSlot, realId;
    const PartInfo* part = PartitionOf(slot, id, realSlot, realId);
    const FileNode* n = store_.GetStoreNode(slot, id);
    if (!part || !n) continue;
    const bool plain = n->size != 0 && n->size <= kReadAheadFileBytes && !(n->flags & (kNodeResident | kNodeCompressed));
    if (plain && total + n->size > kReadAheadBytes) break;  // the rest go in the next read-ahead
    ra.tried.insert({part, n->id});
    if (!plain) continue;
    uint64_t covered = 0;
    for (const FileFrag& f : GetFileFrags(*part, n->id, &source)) {
      if (covered >= n->size) break;
      const uint64_t take = std::min<uint64_t>(f.sectorCount, (n->size - covered + 511) / 512);
      if (take == 0) continue;
      if (f.firstLba >= kNowhereLba) {  // a hole: nothing to read, CopyExtents writes its zeros
        covered += take * 512;
        continue;
      }
      if (f.firstLba >= end || take > end - f.firstLba) break;  // past the end of the source
      ra.runs.push_back({f.firstLba, take, 0, false});
      covered += take * 512;
    }
    total += n->size;
    ++files;
  }
  if (files < 2) {
    ra.runs.clear();  // a lone file is read on its own
    return;
  }
  std::sort(ra.runs.begin(), ra.runs.end(), [](const ReadAhead::Run& a, const ReadAhead::Run& b) { return a.lba < b.lba; });
  std::vector<ReadRun> reads;
  size_t at = 0;
  for (ReadAhead::Run& r : ra.runs) {
    r.at = at;
    reads.push_back({r.lba, static_cast<uint32_t>(r.count), at});
    // Each extent 4096-aligned in memory: direct reads land in place.
    at = (at + static_cast<size_t>(r.count) * 512 + 4095) / 4096 * 4096;
  }
  if (!ra.data.Reserve(at)) {
    ra.runs.clear();
    return;
  }
  std::vector<bool> done;
  source.stopAsked = [&p] { return p.state.load() == 2; };
  ReadRunsMapped(source, reads, ra.data, &ra.unreadable, done);
  source.stopAsked = nullptr;
  for (size_t i = 0; i < ra.runs.size(); ++i) ra.runs[i].read = done[i] && ra.data.data();
}

// Copies a file's sectors. False when nothing of it should stay (the
// destination failed, the source vanished, or the user stopped); otherwise
// result says whether it is whole or which ranges could not be read.
bool RecoveryWriter::CopyExtents(SaveThreadParam& p, SectorSource& source, platform::OutputFile& out,
                                 const PartInfo& part, const FileNode& n, FileResult& result) {
  const bool zeros = p.readErrorPolicy == kZerosForUnreadable;
  const PartInfo region = engine_.read.CurrentDevice();
  // One buffer for every file: the device reads straight into it.
  platform::AlignedBuffer& buffer = copyBuffer_;
  if (!buffer.Reserve(static_cast<size_t>(kChunkSectorsOut) * 512)) {
    if (stopReason_.empty()) stopReason_ = "no memory to read into";
    return false;
  }
  uint64_t written = 0;
  auto damaged = [&](uint64_t offset, uint64_t length, const char* why) {
    result.outcome = FileOutcome::kDamaged;
    if (result.reason.empty()) result.reason = why;
    if (!result.unreadable.empty() && result.unreadable.back().offset + result.unreadable.back().length == offset)
      result.unreadable.back().length += length;
    else
      result.unreadable.push_back({offset, length});
  };
  auto wrote = [&](uint64_t bytes) {
    written += bytes;
    report_.bytes += bytes;
    record_.bytesWritten += bytes;
    record_.currentWritten += bytes;
  };
  for (const auto& f : GetFileFrags(part, n.id, &source)) {
    if (written >= n.size) break;
    const uint64_t sectors = std::min<uint64_t>(f.sectorCount, (n.size - written + 511) / 512);
    for (uint64_t done = 0; done < sectors; done += kChunkSectorsOut) {
      if (p.state.load() == 2) return false;
      const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectorsOut, sectors - done));
      std::vector<SectorRun> bad;
      const uint8_t* data = nullptr;
      if (f.firstLba >= kNowhereLba) {
        // A hole of a sparse file: nothing is stored there, it reads as zeros.
        std::memset(buffer.data(), 0, static_cast<size_t>(count) * 512);
        data = buffer.data();
      } else if (readAhead_) {
        data = readAhead_->Find(f.firstLba + done, count, bad);
      }
      if (!data) {
        if (!ReadMapped(region, source, f.firstLba + done, count, buffer, bad, p.state)) {
          if (p.state.load() != 2 && stopReason_.empty())
            stopReason_ = buffer.data() ? "the source device is gone" : "no memory to read into";
          return false;
        }
        data = buffer.data();
      }
      const uint64_t bytes = std::min<uint64_t>(static_cast<uint64_t>(count) * 512, n.size - written);
      if (n.validSize < written + bytes) {
        // Bytes past the valid length read as zeros: in our own buffer, never the read-ahead's.
        if (data != buffer.data()) std::memcpy(buffer.data(), data, static_cast<size_t>(bytes));
        ZeroPastValidSize(n, written, buffer.data(), bytes);
        data = buffer.data();
      }
      uint64_t take = bytes;
      if (!bad.empty() && !zeros) take = std::min<uint64_t>(bytes, static_cast<uint64_t>(bad.front().first) * 512);
      if (p.readErrorPolicy == kEmptyFailedFile && !bad.empty()) take = 0;
      if (take && !out.Write(data, static_cast<size_t>(take))) return false;
      if (!bad.empty()) {
        if (p.readErrorPolicy == kEmptyFailedFile) {
          // Nothing of a file with a read error stays; the first bad sector is named.
          const uint64_t at = written + static_cast<uint64_t>(bad.front().first) * 512;
          damaged(at, std::min<uint64_t>(static_cast<uint64_t>(bad.front().second) * 512, n.size - at),
                  "a read error: the file was left empty");
          return out.Truncate(0);
        }
        if (!zeros) {
          damaged(written + take, n.size - written - take, "a read error: the file ends before its first unreadable sector");
          wrote(take);
          return true;
        }
        for (const auto& run : bad) {
          const uint64_t at = static_cast<uint64_t>(run.first) * 512;
          if (at >= bytes) break;
          damaged(written + at, std::min<uint64_t>(static_cast<uint64_t>(run.second) * 512, bytes - at),
                  "unreadable sectors were written as zeros");
        }
      }
      wrote(take);
      Publish();
    }
  }
  if (written < n.size) {
    // Where the rest of the data lies is not known (a chain or run list cut short).
    const char* why = "where part of its data lies is unknown";
    if (p.readErrorPolicy == kEmptyFailedFile) {
      damaged(written, n.size - written, why);
      return out.Truncate(0);
    }
    damaged(written, n.size - written, zeros ? "where part of its data lies is unknown; written as zeros" : why);
    if (zeros) return WriteZeros(out, n.size - written, report_.bytes);
  }
  // Where a placement was guessed, WriteFile judges it with the content check.
  return true;
}

// Copies a file whose stored bytes are decoded on the way (compressed).
// A piece that cannot be read or decoded is handled as an unreadable range:
// the file is left empty, ends before it, or holds zeros there, as the read
// error policy says. Never the stored bytes in place of the content.
bool RecoveryWriter::CopyDecoded(SaveThreadParam& p, SectorSource& source, platform::OutputFile& out,
                                 const PartInfo& part, const FileNode& n, FileResult& result) {
  uint64_t written = 0;
  bool failed = false, cut = false;
  ReadDecodedData(source, part, n, [&](const uint8_t* data, size_t bytes, const char* damage) {
    if (p.state.load() == 2) {
      failed = true;
      return false;
    }
    const uint64_t take = std::min<uint64_t>(bytes, n.size - written);
    if (damage) {
      result.outcome = FileOutcome::kDamaged;
      if (result.reason.empty()) result.reason = damage;
      const uint64_t length = p.readErrorPolicy == kZerosForUnreadable ? take : n.size - written;
      if (!result.unreadable.empty() && result.unreadable.back().offset + result.unreadable.back().length == written)
        result.unreadable.back().length += length;
      else
        result.unreadable.push_back({written, length});
      if (p.readErrorPolicy != kZerosForUnreadable) {
        cut = true;
        return false;
      }
    }
    if (take && !out.Write(data, static_cast<size_t>(take))) {
      failed = true;
      return false;
    }
    written += take;
    report_.bytes += take;
    record_.bytesWritten += take;
    record_.currentWritten += take;
    Publish();
    return written < n.size;
  });
  if (failed) return false;
  if (cut) return p.readErrorPolicy == kEmptyFailedFile ? out.Truncate(0) : true;
  if (written < n.size) {
    result.outcome = FileOutcome::kDamaged;
    if (result.reason.empty()) result.reason = "where part of its data lies is unknown";
    result.unreadable.push_back({written, n.size - written});
    if (p.readErrorPolicy == kEmptyFailedFile) return out.Truncate(0);
    if (p.readErrorPolicy == kZerosForUnreadable) return WriteZeros(out, n.size - written, report_.bytes);
  }
  return true;
}

bool RecoveryWriter::QuickOpenItem(uint32_t slot, uint32_t id) {
  lastRefusal_.clear();
  if (running_) return false;
  if (ScanEndRuleRefuses("Open")) {
    lastRefusal_ = "MustScanEndToHand";
    return false;
  }
  const FileNode* n = store_.GetStoreNode(slot, id);
  if (!n || n->IsDirectory() || settings_.tempFolder.empty()) return false;
  // The temporary folder is judged like any destination before it is made.
  if (const std::string why = CheckDestination(settings_.tempFolder, n->size); !why.empty()) return Refuse(why);
  std::error_code ec;
  std::filesystem::create_directories(settings_.tempFolder, ec);
  {
    std::lock_guard<std::mutex> g(registerLock_);
    uint64_t held = 0;
    std::erase_if(quickOpenRegister_, [&](const auto& e) {
      std::error_code rec;
      if (!std::filesystem::exists(e.first, rec) || std::filesystem::remove(e.first, rec)) return true;
      held += e.second;
      return false;
    });
    if (quickOpenRegister_.size() >= 11 || held > 536870912ull) {
      engine_.ShowMessage(engine_.Lang("CloseTempFileToOpenNew"));
      return false;
    }
  }
  engine_.reporter.Report(28, "Quick open file", true);
  auto p = std::make_shared<SaveThreadParam>();
  p->destination = settings_.tempFolder;
  p->slot = slot;
  p->id = id;
  p->readErrorPolicy = kEmptyFailedFile;
  ScanJob* job = engine_.CurrentJob();
  resumeScan_ = job && engine_.RunningThreads() > 0 && job->JobState() == kJobRunning;
  if (resumeScan_) job->Pause();
  running_ = p;
  report_ = RecoveryReport{};
  stopReason_.clear();
  std::string written;
  worker_ = std::thread([this, p, &written] {
    BusyScope busy;
    record_ = ScanProgress{};
    record_.kind = kProgressRecover;
    record_.totalFiles = report_.selected = 1;
    const FileNode* node = store_.GetStoreNode(p->slot, p->id);
    record_.totalBytes = node ? node->size : 0;
    Publish();
    int error = 0;
    auto dir = platform::OutputDir::OpenRoot(p->destination, &error);
    SectorSource source(engine_.read);
    uint32_t realSlot, realId;
    const PartInfo* part = PartitionOf(p->slot, p->id, realSlot, realId);
    if (dir && node && part && OpenSourceFor(source)) {
      std::string name;
      const FileResult r = WriteFile(*p, source, *dir, "", *part, *node, &name);
      Count(r);
      // Only a whole copy is handed to another program.
      if (r.outcome == FileOutcome::kWhole) written = dir->path() + "/" + name;
      else if (r.outcome == FileOutcome::kDamaged) dir->RemoveFile(name);
    }
    Close(source);
    report_.stopReason = stopReason_;
    uint32_t running = 0;
    p->state.compare_exchange_strong(running, 3);
  });
  const bool finished = Wait();
  if (!finished || written.empty()) return false;
  {
    std::lock_guard<std::mutex> g(registerLock_);
    quickOpenRegister_.emplace_back(written, n->size);
  }
  return platform::OpenWithDesktop(written);
}

uint64_t RecoveryWriter::ReadItemHead(uint32_t slot, uint32_t id, uint8_t* buffer, uint64_t length,
                                      const std::function<bool()>& stopAsked) {
  if (!buffer || length == 0 || length > 67108864ull) return 0;
  uint32_t realSlot, realId;
  const PartInfo* part = PartitionOf(slot, id, realSlot, realId);
  if (!part) return 0;
  SectorSource source(engine_.read);
  if (!OpenSource(engine_.read.CurrentDevice(), source)) return 0;
  source.stopAsked = stopAsked;
  // A device that went away ends the read: the user is never asked back.
  return ReadNodeHead(source, *part, realId, buffer, length);
}

}  // namespace kestrun
