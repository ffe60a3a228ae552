// The seams of a scan: what the front end is told (EngineEvents) and what the
// recognisers, file-system parsers and result building plug into the scan
// job (ScanHooks). Hooks run on the scan's worker thread unless noted.
#pragma once

#include <cstdint>
#include <vector>

#include "io/PartInfo.h"
#include "engine/ScanState.h"
#include "engine/ScanTypes.h"

namespace kestrun {

class ScanJob;

// A chunk as the worker sees it.
struct ChunkView {
  uint64_t lba = 0;
  bool readOk = false;            // at least one sector was read
  uint32_t unreadable = 0;        // sectors that could not be read (zeros in data)
  uint32_t regionSectorsRead = 0; // sectors of the region read from this chunk
  const uint8_t* data = nullptr;  // 16384 sectors
};

class EngineEvents {
 public:
  virtual ~EngineEvents() = default;
  virtual void ResultsBuilding(ScanJob&) {}  // results are being built: disable the mode buttons
  virtual void ResultsReady(ScanJob&) {}     // results ready: show them
  // The scanned device has gone. Called on the reader thread; returns when
  // the user has answered. The default pauses the job and asks to reconnect:
  // Retry continues (true), Cancel leaves the job paused and waiting for the
  // device (false).
  virtual bool DeviceLost(ScanJob& job);
  // Chunk after chunk gave nothing although the device is still there (a
  // disk that stopped answering): `chunks` in a row. Called on the reader
  // thread; returns when the user has answered. The default pauses the job
  // and asks: Retry reads those chunks once more and reads on (true); Stop
  // ends the reading there, and the results are built from what was read
  // (false).
  virtual bool ReadsFailing(ScanJob& job, uint64_t chunks);
  // While the scan runs (worker thread): a volume found from its boot sector,
  // with its tree; files found by their signatures in the chunk just read
  // (type, first sector, size; a size of 0 is not known yet).
  virtual void LivePartition(ScanJob&, const PartInfo&) {}
  struct LiveFile {
    uint32_t type = 0;
    uint64_t lba = 0;
    uint64_t size = 0;
  };
  virtual void LiveFiles(ScanJob&, const std::vector<LiveFile>&) {}
};

class ScanHooks {
 public:
  virtual ~ScanHooks() = default;
  // Job initialisation, on the scan's first thread, before any chunk is read.
  virtual void BeginScan(ScanJob&) {}
  // Every sector of a chunk, in order.
  virtual void ProcessSectors(ScanJob&, const ChunkView&) {}
  // The chunk for the video tracker.
  virtual void OfferToVideo(ScanJob&, const ChunkView&) {}
  // Live result entries from the chunk's file-system records.
  virtual void LiveEntries(ScanJob&, const ChunkView&) {}
  // What was found so far, into the worker's progress record (FilesFound
  // and the structure counters) before it is published.
  virtual void CountFound(ScanJob&, ScanProgress&) {}
  // Keep the chunk's hits.
  virtual void StoreChunkHits(ScanJob&, const ChunkView&) {}
  // Follow-up reads of a large whole-disk scan (chunk LBAs to read first).
  virtual void FollowUpReads(ScanJob&, const ChunkView&, std::vector<uint64_t>&) {}
  // Every chunk, read or not, for the video fragment scanner.
  virtual void VideoFragments(ScanJob&, const ChunkView&) {}
  // Modes 2 and 5: the chunk LBAs that can hold deleted data. False when the
  // file system cannot tell: then every chunk qualifies.
  virtual bool SelectDeletedDataChunks(ScanJob&, const PartInfo&, std::vector<uint64_t>&) { return false; }
  // Saving a scan (worker thread, between chunks). SaveCut: the first LBA,
  // at most processedUntil, from which the findings are not whole yet (a
  // validation that waits for data, a video run in progress); a save keeps
  // what lies before it, and the chunks from there on are read again.
  virtual uint64_t SaveCut(ScanJob&, uint64_t processedUntil) { return processedUntil; }
  virtual bool SaveState(ScanJob&, uint64_t /*cut*/, ScanStateWriter&) { return true; }
  // Loading a saved scan: after BeginScan, before the first chunk.
  virtual bool LoadState(ScanJob&, ScanStateReader&) { return true; }
  // Builds the results; returns the number of partitions found.
  virtual uint32_t BuildResults(ScanJob&) { return 0; }
  // End-of-scan clean-up of what BeginScan and the chunk hooks kept.
  virtual void EndScan(ScanJob&) {}
};

}  // namespace kestrun
