// ScanJob: one run of the disk scan. Two threads meet in an eight-slot ring
// of 8 MiB chunks: DiskScanAndViewThread initialises the job, starts the
// worker and then reads chunks (asked-for chunks first, then in address
// order, skipping chunks already done); DiskFileScanHandThread takes chunks
// out of the ring and hands them to the hooks. The user may pause, continue
// and stop at any time; a vanished device pauses the job behind a question.
//
// Locks: the ring lock guards the slots and their counters; the queue lock
// the priority queue, the cursor and the chunk map. No lock is held while
// another is taken. JobState is an atomic word; changing it wakes every wait.
//
// JobState moves only along its allowed steps: Pause from running, Continue
// and Retry from paused, Stop from anything before the job has ended, so a
// Stop is never undone by a later Pause, Continue or Retry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/TrackedMemory.h"
#include "engine/Engine.h"
#include "io/PartInfo.h"
#include "engine/ScanProgress.h"
#include "engine/ScanTypes.h"

namespace kestrun {

class ScanJob {
 public:
  ScanJob(Engine& engine, const PartInfo& region, int mode);
  ~ScanJob();
  ScanJob(const ScanJob&) = delete;
  ScanJob& operator=(const ScanJob&) = delete;

  Engine& engine() { return engine_; }
  const PartInfo& region() const { return region_; }
  int mode() const { return mode_; }
  const ScanOptions& options() const { return options_; }

  int32_t JobState() const { return state_.load(); }
  void SetJobState(int32_t s);
  // Each returns whether it changed the state.
  bool Pause();     // running -> paused (JobState 1), the clock stops
  bool Continue();  // paused -> running (JobState 0)
  bool Retry();     // the answer to a device question: paused -> running
  bool Stop();      // -> JobState 2 unless the job has already ended
  // After the user cancelled the reconnect question the job waits for the
  // device; a front end calls this on its timer to continue once it opens.
  bool WaitingForDevice() const { return waitingForDevice_.load(); }
  void SetWaitingForDevice(bool w) { waitingForDevice_ = w; }
  bool TryResumeWaitingJob();

  // Waits until both scan threads have ended.
  void Join();
  // Waits at most `limit` for both threads to finish their work; true when they have.
  bool WaitForEnd(std::chrono::milliseconds limit);
  bool ReaderDone() const { return readerDone_.load(); }
  bool WorkerDone() const { return workerDone_.load(); }
  // The job could not start (the device has no size): no results will come.
  bool Failed() const { return failed_.load(); }

  ScanClock& clock() { return clock_; }
  // Elapsed time, rate, remaining time and read success (of the sectors
  // tried). Never waits on the device: it uses the job's own read figures.
  std::string ElapsedAndRate(uint64_t done, uint64_t total);

  // What the reader really read, counted as it goes (any thread). Sectors
  // are those of the region (within the device); chunk reads count a chunk
  // as failed when any of its sectors could not be read.
  struct ReadFigures {
    uint64_t sectorsToRead = 0;  // the region's sectors within the device
    uint64_t sectorsRead = 0;
    uint64_t sectorsUnreadable = 0;
    ReadPair chunks;
    bool gaveUp = false;  // reading stopped on a device that no longer reads
  };
  ReadFigures Figures() const;
  // The worker has handed on every chunk it will get (any thread); the
  // last record is then final.
  bool ChunksDone() const { return chunksDone_.load(); }
  // A copy of the worker's latest progress record, whether or not the
  // display took it (any thread).
  ScanProgress LastRecord() const;
  // How many chunks in a row may yield nothing before the user is asked
  // whether to read on (EngineEvents::ReadsFailing).
  static constexpr uint32_t kFailedChunksBeforeAsking = 8;

  // Chunk bookkeeping (safe from any thread).
  uint8_t ChunkMapByte(uint64_t chunkIndex) const;
  size_t ChunkCount() const;
  void QueueChunks(const std::vector<uint64_t>& lbas, bool front = false);
  uint64_t ScanFirst() const { return scanFirst_; }
  uint64_t ScanLast() const { return scanLast_; }
  uint64_t QueuedChunkCount() const { return queuedChunkCount_; }
  bool BigWholeDisk() const { return bigWholeDisk_; }
  bool ResultExtrasAllowed() const { return resultExtrasAllowed_; }
  uint32_t VideoKind() const { return videoKind_; }

  // The worker's progress record (worker thread only, and after Join).
  ScanProgress& WorkerRecord() { return record_; }
  uint64_t ChunksProcessed() const { return chunksProcessed_.load(); }
  uint64_t ChunksFailed() const { return chunksFailed_.load(); }

  // Called by StartScan on the starting thread.
  void Launch();

  // Saving. At the end of the scan (also a stopped one) the job asks the
  // user whether to save once it ran a minute and processed 100 MiB
  // (kAsk), saves without asking (kAlways) or does not (kNever).
  // (The rule comes from the engine's saveAtEndRule when the job is made.)
  enum class SaveAtEnd { kAsk, kAlways, kNever };
  // What the end-of-scan save did: 0 nothing, 1 saved, 2 failed.
  int EndSaveResult() const { return endSave_.load(); }
  // Saves now, between two chunks on the worker thread, and waits for it;
  // false when the save failed or the worker no longer takes chunks.
  bool SaveNow();
  // For the saving layer (worker thread): where the reading stands, cut at
  // the hooks' SaveCut so the saved findings are whole; cut receives the LBA.
  ScanPosition PositionForSave(uint64_t& cut);
  // For the loading layer (before the first chunk is read): the saved
  // position replaces the job's; false when it does not fit this job.
  bool RestorePosition(const ScanPosition& p);

 private:
  friend void DiskScanAndViewThread(ScanJob& job);
  friend void DiskFileScanHandThread(ScanJob& job);

  // Mode 11: the imaging loop in place of the reader and the worker.
  void RunImaging();
  // Job initialisation; false when the job cannot run.
  bool InitJob();
  void SetUpRangeAndQueue();
  void RunReader();
  bool NextChunk(uint64_t& lba);
  enum class ChunkRead { kRead, kFailed, kDeferred };
  // kRead when at least one sector was read; the sectors that could not be
  // read are zeros and their number is in the trailer.
  ChunkRead ReadChunk(SectorSource& source, TrackedBlock& buffer, uint64_t lba);
  // A chunk whose whole read failed, read again slice by slice; false when
  // a Stop came first. gone: the device has gone.
  // After a chunk: counts runs of chunks that gave nothing and asks the
  // user when a run grows too long. False when reading ends here.
  bool AfterChunk(uint64_t lba, ChunkRead result);
  bool PutChunk(TrackedBlock& buffer);
  bool TakeChunk(TrackedBlock& buffer);
  void ReadErrorReport();
  void ProcessSectorInfo();
  void PublishRecord();
  void SavePrompt();
  void RunPendingSave();
  void LoadSavedScan();
  void EndOfScanCleanUp();
  void SetMapByte(uint64_t lba, uint8_t value);
  void Wake();  // wakes every wait on the state, the ring and the end

  Engine& engine_;
  PartInfo region_;
  int mode_;
  ScanOptions options_;
  std::atomic<int32_t> state_{kJobRunning};
  std::atomic<bool> waitingForDevice_{false};
  std::atomic<bool> readerDone_{false};
  std::atomic<bool> workerDone_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> deviceSizeZero_{false};
  ScanClock clock_;
  uint32_t videoKind_ = 0;
  bool bigWholeDisk_ = false;
  bool resultExtrasAllowed_ = true;

  // Queue lock: priority queue, cursor, chunk map.
  mutable std::mutex queueLock_;
  std::deque<uint64_t> priorityQueue_;
  std::vector<uint8_t> chunkMap_;
  uint64_t cursor_ = 0, scanFirst_ = 0, scanLast_ = 0;
  uint64_t queuedChunkCount_ = 0;
  uint64_t queuedSectors_ = 0;  // modes 2 and 5: the region's sectors of the queued chunks
  bool queueOnly_ = false;  // modes 2 and 5 read only what was queued

  // Ring lock: the eight slots and their counters.
  std::mutex ringLock_;
  std::condition_variable ringChanged_;
  std::vector<TrackedBlock> ring_;
  int ringCount_ = 0, ringLastWritten_ = 0, ringNextRead_ = 0;

  std::mutex stateLock_;
  std::condition_variable stateChanged_;

  ScanProgress record_;
  std::atomic<uint64_t> chunksProcessed_{0};
  std::atomic<uint64_t> chunksFailed_{0};
  mutable std::mutex lastRecordLock_;
  ScanProgress lastRecord_;
  std::atomic<bool> chunksDone_{false};

  // Reader's figures.
  std::atomic<uint64_t> sectorsToRead_{0}, sectorsRead_{0}, sectorsUnreadable_{0};
  std::atomic<uint32_t> chunkReads_{0}, chunkReadsFailed_{0};
  std::atomic<bool> gaveUp_{false};
  // Reader only: the chunks in a row that gave nothing, with the region's
  // sectors each lost; the chunks queued again after Retry.
  std::vector<std::pair<uint64_t, uint64_t>> failedRun_;
  uint64_t lastLostInRegion_ = 0;
  std::vector<uint64_t> readAgain_;

  std::atomic<SaveAtEnd> saveAtEnd_{SaveAtEnd::kAsk};
  std::atomic<int> endSave_{0};
  // A save asked for from another thread, run by the worker between chunks.
  std::mutex saveLock_;
  std::condition_variable saveDone_;
  std::atomic<bool> savePending_{false};
  bool acceptingSaves_ = true;  // under saveLock_
  bool saveResult_ = false;     // under saveLock_

  std::thread scanThread_;
  std::thread workerThread_;
  std::mutex joinLock_;
};

// Starts a scan of the region in the given mode. Runs on the starting
// (user-interface) thread; false when a check refused the start (the user
// was told why).
bool StartScan(Engine& engine, const PartInfo& region, int mode);
void DiskScanAndViewThread(ScanJob& job);
void DiskFileScanHandThread(ScanJob& job);

// The scan mode after the corrections for the kind of region.
int CorrectScanMode(const PartInfo& region, int mode);
// Rebuilds the engine's scan options for a region.
void RebuildScanOptions(Engine& engine, const PartInfo& region, int mode);
// Whether the result extras (classification views) fit in memory.
bool ComputeResultExtrasAllowed(std::optional<uint32_t> availableMiB, uint64_t sectorCount, int mode);

}  // namespace kestrun
