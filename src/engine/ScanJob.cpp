#include "engine/ScanJob.h"

#include <algorithm>
#include <cstring>

#include "base/Exit.h"
#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "base/Trace.h"
#include "base/UserPrompt.h"
#include "engine/imaging/DiskClone.h"

namespace kestrun {
namespace {

// Tags naming the allocation sites of the scan in memory reports.
constexpr uint16_t kTagRing = 120;
constexpr uint16_t kTagReaderChunk = 121;
constexpr uint16_t kTagWorkerChunk = 122;

constexpr uint64_t kGiBSectors = 0x200000;

// The chunk buffers of the ring, the reader and the worker: a chunk and its
// trailer, placed 4096-aligned inside the block so that the device reads
// straight into it.
constexpr uint32_t kRingBlockBytes = kChunkBufferBytes + 4096;

uint8_t* ChunkBytes(const TrackedBlock& block) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(block.data());
  return p ? block.data() + ((4096 - p % 4096) % 4096) : nullptr;
}

// The reader's chunk as the target of its reads. A request that hangs keeps
// the block: it is parked with the request and the reader goes on in a new
// one, so a block that reaches the ring is never written by the device.
class ChunkTarget final : public platform::ReadTarget {
 public:
  ChunkTarget(TrackedBlock& block, MemoryAccountant& accountant) : block_(block), accountant_(accountant) {}
  uint8_t* data() override { return ChunkBytes(block_); }
  size_t size() const override { return kChunkDataBytes; }
  bool Renew(std::shared_ptr<void>& old) override {
    old = std::make_shared<TrackedBlock>(std::move(block_));
    block_ = TrackedBlock(accountant_, kRingBlockBytes, kTagReaderChunk);
    return static_cast<bool>(block_);
  }

 private:
  TrackedBlock& block_;
  MemoryAccountant& accountant_;
};

uint64_t ChunkStart(uint64_t lba) { return lba / kChunkSectors * kChunkSectors; }

// The trailer: chunk LBA (8 bytes), ReadOk (4), then two words of our own:
// the sectors that could not be read and the region's sectors that were.
void WriteTrailer(uint8_t* buffer, uint64_t lba, uint32_t readOk, uint32_t unreadable = 0, uint32_t regionRead = 0) {
  uint8_t* t = buffer + kChunkDataBytes;
  std::memset(t, 0, 512);
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(lba >> (8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(readOk >> (8 * i));
  for (int i = 0; i < 4; ++i) t[12 + i] = static_cast<uint8_t>(unreadable >> (8 * i));
  for (int i = 0; i < 4; ++i) t[16 + i] = static_cast<uint8_t>(regionRead >> (8 * i));
}

uint32_t Word(const uint8_t* t) {
  return static_cast<uint32_t>(t[0]) | static_cast<uint32_t>(t[1]) << 8 | static_cast<uint32_t>(t[2]) << 16 |
         static_cast<uint32_t>(t[3]) << 24;
}

ChunkView ViewOf(const uint8_t* buffer) {
  const uint8_t* t = buffer + kChunkDataBytes;
  ChunkView v;
  for (int i = 0; i < 8; ++i) v.lba |= static_cast<uint64_t>(t[i]) << (8 * i);
  v.readOk = Word(t + 8) != 0;
  v.unreadable = Word(t + 12);
  v.regionSectorsRead = Word(t + 16);
  v.data = buffer;
  return v;
}

// Sectors of [lo, hi) inside the runs.
uint64_t CoveredBy(const std::vector<LbaRun>& runs, uint64_t lo, uint64_t hi) {
  uint64_t n = 0;
  for (const LbaRun& r : runs) {
    const uint64_t a = std::max(lo, r.lba), b = std::min(hi, r.lba + r.count);
    if (b > a) n += b - a;
  }
  return n;
}

}  // namespace

int CorrectScanMode(const PartInfo& p, int mode) {
  if (p.sourceKind == kSourceVolume && (mode == kModeDeleted || mode == kModeRecycleEmptied)) {
    const bool fatOrNtfs = p.bootSector[13] != 0 && (p.fsType == kFsFat16 || p.fsType == kFsFat32 || p.fsType == kFsNtfs);
    const bool exfat = p.bootSector[109] != 0 && p.fsType == kFsExfat;
    if (!fatOrNtfs && !exfat) return kModeDeep;
  }
  // An image file is scanned whole; copying one is imaging like any device.
  if (p.sourceKind == kSourceImageFile && mode != kModeVideo && mode != kModeImaging) return kModeDeep;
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
  saveAtEnd_ = static_cast<SaveAtEnd>(std::clamp(engine.saveAtEndRule.load(), 0, 2));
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
  Wake();
}

void ScanJob::Wake() {
  { std::lock_guard<std::mutex> g(stateLock_); }
  stateChanged_.notify_all();
  { std::lock_guard<std::mutex> g(ringLock_); }
  ringChanged_.notify_all();
}

bool ScanJob::Pause() {
  int32_t running = kJobRunning;
  if (!state_.compare_exchange_strong(running, kJobPaused)) return false;
  clock_.Pause();
  Wake();
  return true;
}

bool ScanJob::Continue() {
  int32_t paused = kJobPaused;
  if (!state_.compare_exchange_strong(paused, kJobRunning)) return false;
  clock_.Continue();
  Wake();
  return true;
}

bool ScanJob::Retry() { return Continue(); }

bool ScanJob::Stop() {
  int32_t s = state_.load();
  while (s != kJobStop && !workerDone_.load()) {
    if (state_.compare_exchange_weak(s, kJobStop)) {
      Wake();
      return true;
    }
  }
  return false;
}

bool ScanJob::TryResumeWaitingJob() {
  if (!waitingForDevice_) return false;
  SectorSource probe(engine_.read);
  if (!OpenSource(engine_.read.CurrentDevice(), probe)) return false;
  waitingForDevice_ = false;
  Retry();
  return true;
}

std::string ScanJob::ElapsedAndRate(uint64_t done, uint64_t total) {
  // The read success of the sectors tried: chunks are read down to the
  // sector, so a chunk with one bad sector is not a failed chunk. Scaled to
  // the counters' width.
  const ReadFigures f = Figures();
  uint64_t tried = f.sectorsRead + f.sectorsUnreadable, failed = f.sectorsUnreadable;
  while (tried > UINT32_MAX) {
    tried >>= 1;
    failed = (failed + 1) >> 1;  // never rounded away to nothing
  }
  const ReadPair sectors{static_cast<uint32_t>(failed), static_cast<uint32_t>(tried)};
  return clock_.ElapsedAndRate(done, total, sectors, [this](const std::string& k) { return engine_.Lang(k); });
}

ScanJob::ReadFigures ScanJob::Figures() const {
  ReadFigures f;
  f.sectorsToRead = sectorsToRead_.load();
  f.sectorsRead = sectorsRead_.load();
  f.sectorsUnreadable = sectorsUnreadable_.load();
  f.chunks.total = chunkReads_.load();
  f.chunks.failed = chunkReadsFailed_.load();
  f.gaveUp = gaveUp_.load();
  return f;
}

ScanProgress ScanJob::LastRecord() const {
  std::lock_guard<std::mutex> g(lastRecordLock_);
  return lastRecord_;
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
      ring_.emplace_back(engine_.accountant, kRingBlockBytes, kTagRing);
      if (!ring_.back()) return false;  // the user was told; the job ends failed
    }
    ringCount_ = ringLastWritten_ = ringNextRead_ = 0;
  }
  readerDone_ = false;
  engine_.progress.Reset();
  engine_.Hooks().BeginScan(*this);
  LoadSavedScan();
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
    // The progress total: the region's sectors of the queued chunks, on the device.
    const uint64_t onDevice = std::min(end, std::max(region_.deviceSectors, region_.startLba));
    queuedSectors_ = 0;
    for (uint64_t lba : selected) {
      const uint64_t lo = std::max(lba, region_.startLba), hi = std::min(lba + kChunkSectors, onDevice);
      if (hi > lo) queuedSectors_ += hi - lo;
    }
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

ScanJob::ChunkRead ScanJob::ReadChunk(SectorSource& source, TrackedBlock& block, uint64_t lba) {
  ReadContext& ctx = engine_.read;
  std::vector<LbaRun> unreadable;
  ChunkTarget target(block, engine_.accountant);
  for (;;) {
    bool gone = false;
    unreadable.clear();
    uint8_t* buffer = ChunkBytes(block);
    if (!source.IsOpen() && !OpenSource(ctx.CurrentDevice(), source)) {
      std::memset(buffer, 0, kChunkDataBytes);
      gone = true;  // the device cannot be opened any more
    } else {
      WriteTrailer(buffer, lba, 0);
      // One read of the chunk, narrowed down to the sector where it fails,
      // so only the sectors that cannot be read are lost (zeros); the last
      // chunk may run past the end of the source, zeros there too. Inside a
      // run of chunks that gave nothing (a dead area, or a disk that stopped
      // answering) a failed request is not narrowed: a dead disk is told
      // apart in a few requests per chunk, not one request per sector.
      const bool skim = !failedRun_.empty() && std::find(readAgain_.begin(), readAgain_.end(), lba) == readAgain_.end();
      source.stopAsked = [this] { return state_.load() == kJobStop; };
      const bool ok = ReadSectorsMapped(source, lba, kChunkSectors, target, &unreadable,
                                        skim ? Narrowing::kWholeRequests : Narrowing::kToTheSector);
      source.stopAsked = nullptr;
      buffer = ChunkBytes(block);  // a hung request leaves the old block to the device
      if (!buffer) {
        failed_ = true;  // no memory for a new one; the user was told
        return ChunkRead::kDeferred;
      }
      if (!ok) {
        gone = platform::IsDeviceGoneError(source.lastError);
        if (gone) {
          unreadable.assign(1, LbaRun{lba, kChunkSectors});
        } else if (state_.load() == kJobStop) {
          return ChunkRead::kDeferred;  // stopped inside the read: read again on a resume, not lost
        }
      }
    }
    if (!gone) {
      // Count within the source, and within the region for the progress.
      const uint64_t sourceEnd = source.Empty ? 0 : source.LastLba + 1;
      const uint64_t inSourceEnd = std::clamp<uint64_t>(sourceEnd, lba, lba + kChunkSectors);
      const uint64_t lost = CoveredBy(unreadable, lba, inSourceEnd);
      const uint64_t regionEnd = region_.startLba + std::min<uint64_t>(region_.sectorCount, kOpenEndedSectors);
      const uint64_t lo = std::max(lba, region_.startLba);
      const uint64_t hi = std::min({lba + kChunkSectors, regionEnd, sourceEnd});
      const uint64_t inRegion = hi > lo ? hi - lo : 0;
      const uint64_t lostInRegion = hi > lo ? CoveredBy(unreadable, lo, hi) : 0;
      const bool readSome = lost == 0 || lost < inSourceEnd - lba;
      lastLostInRegion_ = lostInRegion;
      WriteTrailer(buffer, lba, readSome ? 1 : 0, static_cast<uint32_t>(lost),
                   static_cast<uint32_t>(inRegion - lostInRegion));
      ++chunkReads_;
      if (lost) ++chunkReadsFailed_;
      sectorsRead_ += inRegion - lostInRegion;
      sectorsUnreadable_ += lostInRegion;
      return readSome ? ChunkRead::kRead : ChunkRead::kFailed;
    }
    // The device has gone: ask to reconnect until it opens again, the user
    // puts it off (Cancel) or stops.
    for (;;) {
      const bool retry = engine_.Events().DeviceLost(*this);
      Close(source);
      buffer = ChunkBytes(block);
      std::memset(buffer, 0, kChunkDataBytes);
      WriteTrailer(buffer, lba, 0);
      if (state_.load() == kJobStop) return ChunkRead::kDeferred;
      // Put off: this chunk is read again once the device is back, not lost.
      if (!retry || state_.load() == kJobPaused) return ChunkRead::kDeferred;
      if (OpenSource(ctx.CurrentDevice(), source)) break;
    }
  }
}

bool ScanJob::AfterChunk(uint64_t lba, ChunkRead result) {
  if (result == ChunkRead::kRead) {
    failedRun_.clear();
    return true;
  }
  if (state_.load() == kJobStop) return false;
  // A chunk read once more after Retry that still gives nothing neither
  // counts nor breaks the run.
  if (auto again = std::find(readAgain_.begin(), readAgain_.end(), lba); again != readAgain_.end()) {
    readAgain_.erase(again);
    return true;
  }
  failedRun_.push_back({lba, lastLostInRegion_});
  if (failedRun_.size() < kFailedChunksBeforeAsking) return true;
  const bool readOn = engine_.Events().ReadsFailing(*this, failedRun_.size());
  if (state_.load() == kJobStop) return false;
  if (!readOn) {
    gaveUp_ = true;
    return false;
  }
  // Read the run again once (its first figures no longer count), then read on.
  std::vector<uint64_t> again;
  for (const auto& [c, lost] : failedRun_) {
    SetMapByte(c, 0);
    --chunkReads_;
    --chunkReadsFailed_;
    sectorsUnreadable_ -= lost;
    again.push_back(c);
  }
  QueueChunks(again, true);
  readAgain_.insert(readAgain_.end(), again.begin(), again.end());
  failedRun_.clear();
  return true;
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
  failedRun_.clear();
  readAgain_.clear();
  if (opened) {
    TrackedBlock buffer(engine_.accountant, kRingBlockBytes, kTagReaderChunk);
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
      const ChunkRead result = ReadChunk(source, buffer, lba);
      if (result == ChunkRead::kDeferred) {
        SetMapByte(lba, 0);
        QueueChunks({lba}, true);
        if (!buffer) Stop();
        continue;
      }
      if (!PutChunk(buffer)) break;
      if (!AfterChunk(lba, result)) break;
    }
  }
  ReadErrorReport();
  Close(source);
  int32_t running = kJobRunning;
  state_.compare_exchange_strong(running, kJobFinished);
  readerDone_ = true;
  Wake();  // the worker
}

void ScanJob::ReadErrorReport() {
  const ReadFigures f = Figures();
  const ReadPair r = f.chunks;
  if (r.failed == 0 || static_cast<uint64_t>(r.failed) * 20 < r.total) return;
  // The size is what was really lost: chunks are read down to the sector.
  std::string text = FormatText(engine_.Lang("ScanEncountErr"),
                                {static_cast<uint64_t>(r.failed), SizeText(f.sectorsUnreadable * kSectorSize)});
  if (region_.removable) text += "\n" + engine_.Lang("MaybeUsbPoorContact");
  engine_.ShowMessage(text);
  engine_.reporter.Report(23, StrFormat("Disk scan error: %u / %u", r.failed, r.total), true);
}

void ScanJob::ProcessSectorInfo() {
  std::lock_guard<std::mutex> g(queueLock_);
  uint64_t total = 0, done = 0;
  // The region's sectors that lie on the device: what a chunk can give.
  const uint64_t regionEnd = std::min(region_.startLba + std::min<uint64_t>(region_.sectorCount, kOpenEndedSectors),
                                      std::max(region_.deviceSectors, region_.startLba));
  auto inRegion = [&](uint64_t lba) {
    const uint64_t lo = std::max(lba, region_.startLba), hi = std::min(lba + kChunkSectors, regionEnd);
    return hi > lo ? hi - lo : 0;
  };
  if (mode_ == kModeDeleted || mode_ == kModeRecycleEmptied) {
    total = queuedSectors_;
    for (uint64_t lba : priorityQueue_) {
      const uint64_t i = lba / kChunkSectors;
      if (i < chunkMap_.size() && chunkMap_[i] == 2) done += inRegion(lba);
    }
  } else {
    // An open-ended region counts up to the end of its device.
    const uint64_t deviceEnd = region_.deviceSectors > region_.startLba ? region_.deviceSectors - region_.startLba : 0;
    total = region_.OpenEnded() ? deviceEnd : std::min(region_.sectorCount, deviceEnd);
    for (uint64_t lba = scanFirst_; lba <= scanLast_; lba += kChunkSectors) {
      const uint64_t i = lba / kChunkSectors;
      if (i < chunkMap_.size() && chunkMap_[i] == 2) done += inRegion(lba);
    }
  }
  record_ = ScanProgress{};
  record_.kind = kProgressScan;
  record_.TotalSectors = total;
  record_.DoneSectors = done;
  clock_.SetProcessedAtStart(done);
  sectorsToRead_ = total;
}

void ScanJob::PublishRecord() {
  engine_.Hooks().CountFound(*this, record_);
  {
    std::lock_guard<std::mutex> g(lastRecordLock_);
    lastRecord_ = record_;
  }
  engine_.progress.Publish(record_);
}

void ScanJob::SavePrompt() {
  if (ProgramExiting() || !engine_.saveScan) return;
  const SaveAtEnd rule = saveAtEnd_.load();
  if (rule == SaveAtEnd::kNever) return;
  uint64_t processed = 0;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    for (auto& b : chunkMap_) {
      if (b == 1) b = 0;  // read but never processed: read again on resume
      if (b == 2) processed += kChunkSectors;
    }
  }
  if (rule == SaveAtEnd::kAsk) {
    const uint64_t elapsed = clock_.ElapsedSeconds();
    if (elapsed < 60) return;
    if (elapsed > 299) engine_.reporter.Report(22, StrFormat("Scan minute: %u", static_cast<unsigned>(elapsed / 60)), true);
    if (processed <= 204799 || !engine_.prompt()) return;
    if (!engine_.prompt()->AskUser(engine_.Lang("IfSaveScanData"), engine_.Lang("Yes"), engine_.Lang("No"))) return;
  }
  const bool saved = engine_.saveScan(*this);
  endSave_ = saved ? 1 : 2;
  if (rule == SaveAtEnd::kAsk) engine_.ShowMessage(engine_.Lang(saved ? "SaveScanOK" : "SaveScanErr"));
}

bool ScanJob::SaveNow() {
  if (!engine_.saveScan) return false;
  std::unique_lock<std::mutex> g(saveLock_);
  if (!acceptingSaves_) return false;
  savePending_ = true;
  g.unlock();
  Wake();
  g.lock();
  saveDone_.wait(g, [&] { return !savePending_.load(); });
  return saveResult_;
}

void ScanJob::RunPendingSave() {
  if (!savePending_.load()) return;
  const bool ok = engine_.saveScan && engine_.saveScan(*this);
  {
    std::lock_guard<std::mutex> g(saveLock_);
    saveResult_ = ok;
    savePending_ = false;
  }
  saveDone_.notify_all();
}

ScanPosition ScanJob::PositionForSave(uint64_t& cut) {
  ScanPosition p;
  uint64_t until = 0;
  {
    std::lock_guard<std::mutex> g(queueLock_);
    // The first chunk still to be processed, in address order. A mode that
    // reads only queued chunks looks at those alone.
    until = scanLast_ + kChunkSectors;
    const auto mapAt = [&](uint64_t lba) { return lba / kChunkSectors < chunkMap_.size() ? chunkMap_[lba / kChunkSectors] : 2; };
    if (queueOnly_) {
      for (uint64_t lba : priorityQueue_)
        if (mapAt(lba) == 0) until = std::min(until, ChunkStart(lba));
      for (uint64_t lba = scanFirst_; lba <= scanLast_ && lba < until; lba += kChunkSectors)
        if (mapAt(lba) == 1) until = lba;
    } else {
      for (uint64_t lba = scanFirst_; lba <= scanLast_; lba += kChunkSectors)
        if (mapAt(lba) != 2) {
          until = lba;
          break;
        }
    }
  }
  cut = ChunkStart(std::min(until, engine_.Hooks().SaveCut(*this, until)));
  std::lock_guard<std::mutex> g(queueLock_);
  p.chunkMap = chunkMap_;
  for (size_t i = 0; i < p.chunkMap.size(); ++i)
    p.chunkMap[i] = p.chunkMap[i] == 2 && static_cast<uint64_t>(i) * kChunkSectors < cut ? 2 : 0;
  p.cursor = scanFirst_;
  p.scanFirst = scanFirst_;
  p.scanLast = scanLast_;
  return p;
}

bool ScanJob::RestorePosition(const ScanPosition& p) {
  std::lock_guard<std::mutex> g(queueLock_);
  // The same medium: one byte per chunk of it, the range on chunk starts within it.
  if (p.chunkMap.size() != chunkMap_.size() || p.scanFirst % kChunkSectors || p.scanLast % kChunkSectors ||
      p.scanFirst > p.scanLast || p.scanLast / kChunkSectors >= chunkMap_.size() || p.cursor < p.scanFirst)
    return false;
  for (uint8_t b : p.chunkMap)
    if (b > 2) return false;
  for (size_t i = 0; i < chunkMap_.size(); ++i) chunkMap_[i] = p.chunkMap[i] == 2 ? 2 : 0;
  scanFirst_ = p.scanFirst;
  scanLast_ = p.scanLast;
  cursor_ = std::min(p.cursor, p.scanLast + kChunkSectors);
  return true;
}

void ScanJob::LoadSavedScan() {
  if (!engine_.loadScan) return;
  std::string path = region_.scanSavePath;
  if (path.empty() && engine_.findSave) path = engine_.findSave(*this);
  if (path.empty()) return;
  if (engine_.loadScan(*this, path)) return;
  // Whatever the load put back goes: the scan starts afresh.
  engine_.ShowMessage(engine_.Lang("LoadSaveDataFailed"));
  {
    std::lock_guard<std::mutex> g(queueLock_);
    std::fill(chunkMap_.begin(), chunkMap_.end(), 0);
  }
  SetUpRangeAndQueue();
  engine_.Hooks().BeginScan(*this);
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

void ScanJob::RunImaging() {
  clock_.Start();
  engine_.progress.Reset();
  engine_.ThreadBegin("DiskCloneHandThread");
  const bool ran = DiskCloneHandThread(*this);
  engine_.ThreadEnd("DiskCloneHandThread");
  if (!ran) failed_ = true;
  // Imaging builds no results: the job ends here, stopped or finished.
  int32_t s = state_.load();
  while (s != kJobStop && !state_.compare_exchange_weak(s, ran ? kJobFinished : kJobStop)) {
  }
  chunksDone_ = true;
  readerDone_ = true;
  workerDone_ = true;
  Wake();
}

void DiskScanAndViewThread(ScanJob& job) {
  Engine& engine = job.engine_;
  if (job.mode_ == kModeImaging) {
    job.RunImaging();
    engine.ThreadEnd("DiskScanAndViewThread");
    return;
  }
  if (!job.InitJob()) {
    {
      // No worker will take a save: answer one that waits.
      std::lock_guard<std::mutex> g(job.saveLock_);
      job.acceptingSaves_ = false;
      job.saveResult_ = false;
      job.savePending_ = false;
    }
    job.saveDone_.notify_all();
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
  TrackedBlock chunk(engine.accountant, kRingBlockBytes, kTagWorkerChunk);
  if (!chunk) {
    job.failed_ = true;
    job.Stop();
  }
  std::vector<uint64_t> followUps;
  while (job.JobState() != kJobStop) {
    job.RunPendingSave();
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
        return job.ringCount_ > 0 || job.state_.load() == kJobStop || job.savePending_.load() ||
               (job.readerDone_.load() && job.state_.load() != kJobPaused);
      });
      continue;
    }
    const ChunkView view = ViewOf(ChunkBytes(chunk));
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
      // What was really read: the region's sectors of the chunk that read.
      job.record_.DoneSectors += view.regionSectorsRead;
      ++job.chunksProcessed_;
      job.PublishRecord();
    } else {
      ++job.chunksFailed_;
    }
    if (job.videoKind_ != 0) hooks.VideoFragments(job, view);
  }
  // The last record holds the final figures, whether the display took the
  // previous one or not.
  job.PublishRecord();
  job.chunksDone_ = true;
  {
    // No more saves between chunks; one asked for just now still runs.
    std::lock_guard<std::mutex> g(job.saveLock_);
    job.acceptingSaves_ = false;
  }
  job.RunPendingSave();
  job.SavePrompt();
  job.EndOfScanCleanUp();
  int32_t finished = kJobFinished;
  // A Stop that arrives now still wins: the results are built only from
  // the finished state.
  if (job.state_.compare_exchange_strong(finished, kJobRunning)) {
    job.Wake();
    engine.Events().ResultsBuilding(job);
    hooks.BuildResults(job);
    engine.Events().ResultsReady(job);
    // Built: finished, unless stopped meanwhile (a pause ends here too).
    int32_t s = job.state_.load();
    while (s != kJobStop && !job.state_.compare_exchange_weak(s, kJobFinished)) {
    }
    job.Wake();
  }
  job.workerDone_ = true;
  job.Wake();  // whoever waits for the end
  engine.ThreadEnd("DiskFileScanHandThread");
}

}  // namespace kestrun
