#include "engine/ScanJob.h"

#include <algorithm>
#include <cstring>

#include "base/Exit.h"
#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "base/Trace.h"
#include "base/UserPrompt.h"

namespace kestrun {
namespace {

// Tags naming the allocation sites of the scan in memory reports.
constexpr uint16_t kTagRing = 120;
constexpr uint16_t kTagReaderChunk = 121;
constexpr uint16_t kTagWorkerChunk = 122;

constexpr uint64_t kGiBSectors = 0x200000;

uint64_t ChunkStart(uint64_t lba) { return lba / kChunkSectors * kChunkSectors; }

void WriteTrailer(uint8_t* buffer, uint64_t lba, uint32_t readOk) {
  uint8_t* t = buffer + kChunkDataBytes;
  std::memset(t, 0, 512);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(lba >> (8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(readOk >> (8 * i));
}

ChunkView ViewOf(const uint8_t* buffer) {
  const uint8_t* t = buffer + kChunkDataBytes;
  ChunkView v;
  for (int i = 0; i < 8; ++i) v.lba |= static_cast<uint64_t>(t[i]) << (8 * i);
  v.readOk = (t[8] | t[9] | t[10] | t[11]) != 0;
  v.data = buffer;
  return v;
}

}  // namespace

int CorrectScanMode(const PartInfo& p, int mode) {
  if (p.sourceKind == kSourceVolume && (mode == kModeDeleted || mode == kModeRecycleEmptied)) {
    const bool fatOrNtfs = p.bootSector[13] != 0 && (p.fsType == kFsFat16 || p.fsType == kFsFat32 || p.fsType == kFsNtfs);
    const bool exfat = p.bootSector[109] != 0 && p.fsType == kFsExfat;
    if (!fatOrNtfs && !exfat) return kModeDeep;
  }
  if (p.sourceKind == kSourceImageFile && mode != kModeVideo) return kModeDeep;
  return mode;
}

bool ComputeResultExtrasAllowed(std::optional<uint32_t> availableMiB, uint64_t sectorCount, int mode) {
  bool allowed = true;
  const uint64_t g = sectorCount >> 21;
  if (availableMiB) {
    const uint32_t a = *availableMiB;
    if (a <= 500 && g >= 520)
      allowed = false;
    else if (a <= 1000 && g >= 1200)
      allowed = false;
    if (g >= 2300) allowed = false;
  }
  if (mode == kModeVideo) allowed = false;
  return allowed;
}

void RebuildScanOptions(Engine& engine, const PartInfo& region, int mode) {
  ScanOptions& o = engine.options;
  if (!engine.OptionsSet) {
    o = ScanOptions{};
    if (mode == kModeDeleted || mode == kModeRecycleEmptied) {
      o.ClusterAligned = 1;
      o.ShowAllFiles = 2;  // off and locked
    }
    o.RangeStart = o.PriorityStart = region.startLba;
    o.RangeCount = region.sectorCount;
    o.PriorityCount = 0;
    engine.OptionsSet = true;
    return;
  }
  o.RangeStart = region.startLba;
  o.RangeCount = region.sectorCount;
  const uint64_t end = region.startLba + region.sectorCount;
  const bool inside = o.PriorityStart >= region.startLba && o.PriorityCount <= end - o.PriorityStart &&
                      o.PriorityStart <= end;
  if (!inside) {
    o.PriorityStart = region.startLba;
    o.PriorityCount = 0;
  }
}

bool StartScan(Engine& engine, const PartInfo& regionIn, int mode) {
  if (engine.RunningThreads() != 0) {
    engine.ShowMessage(engine.Lang("WaitHandLastData"));
    return false;
  }
  // A region of no size cannot be scanned; refuse it here rather than end
  // the whole program from the scan thread.
  if (regionIn.deviceSectors == 0) {
    engine.ShowMessage(engine.Lang("DevSizeErr"));
    return false;
  }
  mode = CorrectScanMode(regionIn, mode);
  if (mode == kModeInstaller || mode == kModeRecycleRegion) return false;  // no chunk scan in these modes
  SelectDevice(engine.read, regionIn, mode);
  engine.FinishJob();
  RebuildScanOptions(engine, regionIn, mode);
  TraceLine(StrFormat("%s  Oper: %u  %s  %s  %s  Lba: %s   Size: %s", NowText().c_str(), static_cast<unsigned>(mode),
                      regionIn.title.c_str(), regionIn.devicePath.c_str(), regionIn.volumePath.c_str(),
                      SectorSizeText(regionIn.startLba).c_str(), SectorSizeText(regionIn.sectorCount).c_str()));
  engine.job_ = std::make_unique<ScanJob>(engine, regionIn, mode);
  engine.job_->Launch();
  return true;
}

ScanJob::ScanJob(Engine& engine, const PartInfo& region, int mode)
    : engine_(engine), region_(region), mode_(mode), options_(engine.options) {
  std::optional<MemoryStatus> st = engine.memoryStatus ? engine.memoryStatus() : std::nullopt;
  resultExtrasAllowed_ = ComputeResultExtrasAllowed(st ? std::optional<uint32_t>(st->availableMiB) : std::nullopt,
                                                    region.sectorCount, mode);
  bigWholeDisk_ = region.startLba == 0 && region.sectorCount == region.deviceSectors &&
                  region.deviceSectors >= 1572864001ULL;
  if (mode == kModeVideo) videoKind_ = region.videoKind;
  if (engine.nowMs) clock_.SetClock(engine.nowMs);
}

ScanJob::~ScanJob() {
  Stop();
  Join();
}

void ScanJob::Launch() {
  state_ = kJobRunning;
  engine_.ThreadBegin("DiskScanAndViewThread");
  scanThread_ = std::thread([this] { DiskScanAndViewThread(*this); });
}

void ScanJob::Join() {
  std::lock_guard<std::mutex> g(joinLock_);
  if (scanThread_.joinable()) scanThread_.join();
  if (workerThread_.joinable()) workerThread_.join();
}

bool ScanJob::WaitForEnd(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(stateLock_);
  return stateChanged_.wait_for(g, limit, [&] { return readerDone_.load() && workerDone_.load(); });
}

void ScanJob::SetJobState(int32_t s) {
  state_.store(s);
  { std::lock_guard<std::mutex> g(stateLock_); }
  stateChanged_.notify_all();
  { std::lock_guard<std::mutex> g(ringLock_); }
  ringChanged_.notify_all();
}

void ScanJob::Pause() {
  clock_.Pause();
  SetJobState(kJobPaused);
}

void ScanJob::Continue() {
  clock_.Continue();
  SetJobState(kJobRunning);
}

void ScanJob::Stop() {
  int32_t s = state_.load();
  if (s == kJobRunning || s == kJobPaused) SetJobState(kJobStop);
}

bool ScanJob::TryResumeWaitingJob() {
  if (!waitingForDevice_) return false;
  SectorSource probe(engine_.read);
  if (!OpenSource(engine_.read.CurrentDevice(), probe)) return false;
  waitingForDevice_ = false;
  if (state_.load() == kJobPaused) Continue();
  return true;
}

std::string ScanJob::ElapsedAndRate(uint64_t done, uint64_t total) {
  return clock_.ElapsedAndRate(done, total, engine_.read.GetReadStats().scan,
                               [this](const std::string& k) { return engine_.Lang(k); });
}

uint8_t ScanJob::ChunkMapByte(uint64_t chunkIndex) const {
  std::lock_guard<std::mutex> g(queueLock_);
  return chunkIndex < chunkMap_.size() ? chunkMap_[chunkIndex] : 0;
}

size_t ScanJob::ChunkCount() const {
  std::lock_guard<std::mutex> g(queueLock_);
  return chunkMap_.size();
}

void ScanJob::QueueChunks(const std::vector<uint64_t>& lbas, bool front) {
  std::lock_guard<std::mutex> g(queueLock_);
  if (front)
    priorityQueue_.insert(priorityQueue_.begin(), lbas.begin(), lbas.end());
  else
    priorityQueue_.insert(priorityQueue_.end(), lbas.begin(), lbas.end());
}

void ScanJob::SetMapByte(uint64_t lba, uint8_t value) {
  std::lock_guard<std::mutex> g(queueLock_);
  const uint64_t i = lba / kChunkSectors;
  if (i < chunkMap_.size()) chunkMap_[i] = value;
}

bool ScanJob::InitJob() {
  clock_.Start();
  const uint64_t chunks = (region_.deviceSectors + kChunkSectors - 1) / kChunkSectors;
  if (chunks == 0) {
    // Ending the program is the front end's decision: the job ends failed.
    engine_.ShowMessage(engine_.Lang("DevSizeErr"));
    TraceLine("Dev size failed!");
    return false;
  }
  {
    std::lock_guard<std::mutex> g(queueLock_);
    chunkMap_.assign(static_cast<size_t>(chunks), 0);
  }
  SetUpRangeAndQueue();
  {
    std::lock_guard<std::mutex> g(ringLock_);
    ring_.clear();
    for (int i = 0; i < kRingSlots; ++i) {
      ring_.emplace_back(engine_.accountant, kChunkBufferBytes, kTagRing);
      if (!ring_.back()) return false;  // the user was told; the job ends failed
    }
    ringCount_ = ringLastWritten_ = ringNextRead_ = 0;
  }
  readerDone_ = false;
  engine_.progress.Reset();
  engine_.Hooks().BeginScan(*this);
  if (videoKind_ == 0 && ScanOptions::On(options_.LiveDisplay)) {
    engine_.reporter.Report(28, "Add real part info", true);
    clock_.Start();
  }
  return true;
}

void ScanJob::SetUpRangeAndQueue() {
  std::vector<uint64_t> selected;
  const bool deletedModes = mode_ == kModeDeleted || mode_ == kModeRecycleEmptied;
  bool fsKnows = deletedModes && engine_.Hooks().SelectDeletedDataChunks(*this, region_, selected);
  std::lock_guard<std::mutex> g(queueLock_);
  const uint64_t end = region_.startLba + std::min<uint64_t>(region_.sectorCount, kOpenEndedSectors);
  scanFirst_ = cursor_ = ChunkStart(region_.startLba);
  scanLast_ = ChunkStart(end);
  // Never past the last chunk of the object (an open-ended region ends there).
  const uint64_t mapEnd = static_cast<uint64_t>(chunkMap_.size()) * kChunkSectors;
  if (mapEnd && scanLast_ >= mapEnd) scanLast_ = mapEnd - kChunkSectors;
  priorityQueue_.clear();
  queueOnly_ = deletedModes;
  if (deletedModes) {
    if (!fsKnows) {
      selected.clear();
      for (uint64_t lba = scanFirst_; lba <= scanLast_; lba += kChunkSectors) selected.push_back(lba);
    }
    for (uint64_t lba : selected) priorityQueue_.push_back(lba);
    queuedChunkCount_ = selected.size();
    return;
  }
  if (options_.PriorityCount > 0) {
    const uint64_t last = ChunkStart(options_.PriorityStart + options_.PriorityCount);
    for (uint64_t lba = ChunkStart(options_.PriorityStart); lba <= last; lba += kChunkSectors) priorityQueue_.push_back(lba);
  }
  if (bigWholeDisk_ && region_.sectorCount > 0x800000) {
    for (uint64_t lba = region_.startLba / kGiBSectors * kGiBSectors; lba < end; lba += kGiBSectors)
      if (lba >= region_.startLba) priorityQueue_.push_back(lba);
  }
}

// Picks the next chunk: asked-for chunks first, then the cursor. Marks it read.
bool ScanJob::NextChunk(uint64_t& lba) {
  std::lock_guard<std::mutex> g(queueLock_);
  const uint64_t regionEnd = region_.startLba + std::min<uint64_t>(region_.sectorCount, kOpenEndedSectors);
  while (!priorityQueue_.empty()) {
    uint64_t q = priorityQueue_.front();
    priorityQueue_.pop_front();
    const uint64_t i = q / kChunkSectors;
    // Only LBAs of the scanned range: a follow-up read derived from what a
    // chunk holds may point anywhere, past the region's end included.
    if (q < scanFirst_ || q > scanLast_ || q >= regionEnd || i >= chunkMap_.size() || chunkMap_[i] != 0) continue;
    chunkMap_[i] = 1;
    lba = q;  // a queued read need not start on a chunk boundary
    return true;
  }
  if (queueOnly_) return false;
  while (cursor_ <= scanLast_) {
    const uint64_t c = cursor_;
    cursor_ += kChunkSectors;
    const uint64_t i = c / kChunkSectors;
    if (i >= chunkMap_.size()) return false;
    if (chunkMap_[i] == 0) {
      chunkMap_[i] = 1;
      lba = c;
      return true;
    }
  }
  return false;
}

ScanJob::ChunkRead ScanJob::ReadChunk(SectorSource& source, uint8_t* buffer, uint64_t lba) {
  ReadContext& ctx = engine_.read;
  for (;;) {
    bool ok = false;
    int error = 0;
    if (!source.IsOpen() && !OpenSource(ctx.CurrentDevice(), source)) {
      std::memset(buffer, 0, kChunkDataBytes);
      error = source.lastError ? source.lastError : ENODEV;
      if (!platform::IsDeviceGoneError(error)) error = ENODEV;  // the device cannot be opened any more
    } else {
      WriteTrailer(buffer, lba, 0);
      // The last chunk may run past the end of the source: zeros there.
      ok = ReadSectorsToEnd(source, lba, kChunkSectors, buffer);  // zeroes whatever it could not read
      error = ok ? 0 : source.lastError;
    }
    if (ok) {
      WriteTrailer(buffer, lba, 1);
      return ChunkRead::kRead;
    }
    if (!platform::IsDeviceGoneError(error)) {
      WriteTrailer(buffer, lba, 0);  // an ordinary read error: the chunk stays zeros
      return ChunkRead::kFailed;
    }
    // The device has gone: ask to reconnect until it opens again, the user
    // puts it off (Cancel) or stops.
    for (;;) {
      const bool retry = engine_.Events().DeviceLost(*this);
      Close(source);
      std::memset(buffer, 0, kChunkDataBytes);
      WriteTrailer(buffer, lba, 0);
      if (state_.load() == kJobStop) return ChunkRead::kFailed;
      // Put off: this chunk is read again once the device is back, not lost.
      if (!retry || state_.load() == kJobPaused) return ChunkRead::kDeferred;
      if (OpenSource(ctx.CurrentDevice(), source)) break;
    }
  }
}

bool ScanJob::PutChunk(TrackedBlock& buffer) {
  std::unique_lock<std::mutex> g(ringLock_);
  ringChanged_.wait(g, [&] { return ringCount_ < kRingSlots || state_.load() == kJobStop; });
  if (ringCount_ >= kRingSlots) return false;  // stopped while the ring was full
  const int slot = ringCount_ == 0 ? ringLastWritten_ : (ringLastWritten_ + 1) % kRingSlots;
  // Hand the buffer over instead of copying 8 MiB; the reader gets the slot's
  // empty buffer back for its next read.
  ring_[static_cast<size_t>(slot)].swap(buffer);
  ringLastWritten_ = slot;
  ++ringCount_;
  g.unlock();
  ringChanged_.notify_all();
  return true;
}

bool ScanJob::TakeChunk(TrackedBlock& buffer) {
  std::unique_lock<std::mutex> g(ringLock_);
  if (ring_.empty() || ringCount_ == 0) return false;
  TrackedBlock& slot = ring_[static_cast<size_t>(ringNextRead_)];
  if (slot.size() != buffer.size()) return false;  // a damaged block is never handed on
  slot.swap(buffer);
  --ringCount_;
  if (ringCount_ != 0) ringNextRead_ = (ringNextRead_ + 1) % kRingSlots;
  g.unlock();
  ringChanged_.notify_all();
  return true;
}

void ScanJob::RunReader() {
  ReadContext& ctx = engine_.read;
  SectorSource source(ctx);
  const bool opened = OpenSource(ctx.CurrentDevice(), source);
  ctx.ResetScanStats();
  if (opened) {
    TrackedBlock buffer(engine_.accountant, kChunkBufferBytes, kTagReaderChunk);
    if (!buffer) {
      failed_ = true;
      Stop();
    }
    uint64_t lba = 0;
    while (buffer && NextChunk(lba)) {
      // Honour the job: stop, or wait while paused.
      {
        std::unique_lock<std::mutex> g(stateLock_);
        stateChanged_.wait(g, [&] { return state_.load() != kJobPaused; });
      }
      if (state_.load() == kJobStop) break;
      if (ReadChunk(source, buffer.data(), lba) == ChunkRead::kDeferred) {
        SetMapByte(lba, 0);
        QueueChunks({lba}, true);
        continue;
      }
      if (!PutChunk(buffer)) break;
    }
  }
  ReadErrorReport();
  Close(source);
  int32_t running = kJobRunning;
  state_.compare_exchange_strong(running, kJobFinished);
  readerDone_ = true;
  SetJobState(state_.load());  // wake the worker
}

void ScanJob::ReadErrorReport() {
  const ReadPair r = engine_.read.GetReadStats().scan;
  if (r.failed == 0 || static_cast<uint64_t>(r.failed) * 20 < r.total) return;
  std::string text = FormatText(engine_.Lang("ScanEncountErr"),
                                {static_cast<uint64_t>(r.failed), SizeText(static_cast<uint64_t>(r.failed) * kChunkDataBytes)});
  if (region_.removable) text += "\n" + engine_.Lang("MaybeUsbPoorContact");
  engine_.ShowMessage(text);
  engine_.reporter.Report(23, StrFormat("Disk scan error: %u / %u", r.failed, r.total), true);
}

void ScanJob::ProcessSectorInfo() {
  std::lock_guard<std::mutex> g(queueLock_);
  uint64_t total = 0, done = 0;
  if (mode_ == kModeDeleted || mode_ == kModeRecycleEmptied) {
    total = queuedChunkCount_ * kChunkSectors;
    for (uint64_t lba : priorityQueue_) {
      const uint64_t i = lba / kChunkSectors;
      if (i < chunkMap_.size() && chunkMap_[i] == 2) done += kChunkSectors;
    }
  } else {
    // An open-ended region counts up to the end of its device.
    const uint64_t deviceEnd = region_.deviceSectors > region_.startLba ? region_.deviceSectors - region_.startLba : 0;
    total = region_.OpenEnded() ? deviceEnd : region_.sectorCount;
    for (uint64_t lba = scanFirst_; lba <= scanLast_; lba += kChunkSectors) {
      const uint64_t i = lba / kChunkSectors;
      if (i < chunkMap_.size() && chunkMap_[i] == 2) done += kChunkSectors;
    }
  }
  record_ = ScanProgress{};
  record_.kind = kProgressScan;
  record_.TotalSectors = total;
  record_.DoneSectors = done;
  clock_.SetProcessedAtStart(done);
}

void ScanJob::PublishRecord() { engine_.progress.Publish(record_); }

void ScanJob::SavePrompt() {
  if (ProgramExiting()) return;
  const uint64_t elapsed = clock_.ElapsedSeconds();
  if (elapsed < 60) return;
  if (elapsed > 299) engine_.reporter.Report(22, StrFormat("Scan minute: %u", static_cast<unsigned>(elapsed / 60)), true);
  uint64_t processed = 0;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    for (auto& b : chunkMap_) {
      if (b == 1) b = 0;  // read but never processed: read again on resume
      if (b == 2) processed += kChunkSectors;
    }
  }
  if (processed <= 204799) return;
  ScanHooks& hooks = engine_.Hooks();
  if (!hooks.CanSaveScan() || !engine_.prompt()) return;
  if (engine_.prompt()->AskUser(engine_.Lang("IfSaveScanData"), engine_.Lang("Yes"), engine_.Lang("No")) &&
      !hooks.SaveScan(*this))
    engine_.ShowMessage(engine_.Lang("SaveScanDataFailed"));
}

void ScanJob::EndOfScanCleanUp() {
  while (!readerDone_.load()) {
    std::unique_lock<std::mutex> g(ringLock_);
    ringChanged_.wait_for(g, std::chrono::milliseconds(100), [&] { return readerDone_.load(); });
  }
  {
    std::lock_guard<std::mutex> g(ringLock_);
    ring_.clear();
    ringCount_ = 0;
  }
  engine_.Hooks().EndScan(*this);
  engine_.progress.Reset();
}

void DiskScanAndViewThread(ScanJob& job) {
  Engine& engine = job.engine_;
  if (!job.InitJob()) {
    job.state_ = kJobStop;
    job.failed_ = true;
    job.readerDone_ = true;
    job.workerDone_ = true;
    job.SetJobState(kJobStop);  // wake whoever waits for the end
    engine.ThreadEnd("DiskScanAndViewThread");
    return;
  }
  engine.ThreadBegin("DiskFileScanHandThread");
  job.workerThread_ = std::thread([&job] { DiskFileScanHandThread(job); });
  job.RunReader();
  engine.ThreadEnd("DiskScanAndViewThread");
}

void DiskFileScanHandThread(ScanJob& job) {
  Engine& engine = job.engine_;
  ScanHooks& hooks = engine.Hooks();
  job.ProcessSectorInfo();
  job.PublishRecord();
  TrackedBlock chunk(engine.accountant, kChunkBufferBytes, kTagWorkerChunk);
  if (!chunk) {
    job.failed_ = true;
    job.Stop();
  }
  std::vector<uint64_t> followUps;
  while (job.JobState() != kJobStop) {
    if (!job.TakeChunk(chunk)) {
      std::unique_lock<std::mutex> g(job.ringLock_);
      if (job.ringCount_ == 0 && job.readerDone_.load()) {
        // Nothing more will come. A job paused at this point finishes once
        // the user continues.
        int32_t running = kJobRunning;
        job.state_.compare_exchange_strong(running, kJobFinished);
        if (job.state_.load() == kJobFinished) break;
      }
      job.ringChanged_.wait_for(g, std::chrono::milliseconds(100), [&] {
        return job.ringCount_ > 0 || job.state_.load() == kJobStop ||
               (job.readerDone_.load() && job.state_.load() != kJobPaused);
      });
      continue;
    }
    const ChunkView view = ViewOf(chunk.data());
    if (view.readOk) {
      hooks.ProcessSectors(job, view);
      hooks.OfferToVideo(job, view);
      if (ScanOptions::On(job.options_.LiveDisplay) && ScanOptions::On(job.options_.FragmentRebuild) && job.region_.sourceKind != kSourceFolder)
        hooks.LiveEntries(job, view);
      hooks.StoreChunkHits(job, view);
      job.SetMapByte(view.lba, 2);
      if (job.bigWholeDisk_) {
        followUps.clear();
        hooks.FollowUpReads(job, view, followUps);
        if (!followUps.empty()) job.QueueChunks(followUps);
      }
      job.record_.DoneSectors += kChunkSectors;
      ++job.chunksProcessed_;
      job.PublishRecord();
    } else {
      ++job.chunksFailed_;
    }
    if (job.videoKind_ != 0) hooks.VideoFragments(job, view);
  }
  job.SavePrompt();
  job.EndOfScanCleanUp();
  if (job.JobState() == kJobFinished) {
    job.SetJobState(kJobRunning);
    engine.Events().ResultsBuilding(job);
    hooks.BuildResults(job);
    engine.Events().ResultsReady(job);
    int32_t running = kJobRunning;
    job.state_.compare_exchange_strong(running, kJobFinished);
    job.SetJobState(job.state_.load());
  }
  job.workerDone_ = true;
  job.SetJobState(job.state_.load());  // wake whoever waits for the end
  engine.ThreadEnd("DiskFileScanHandThread");
}

}  // namespace kestrun
