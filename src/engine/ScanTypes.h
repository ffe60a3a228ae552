// Records of a scan run: the recovery mode, the job state word, the scan
// options and the progress record the progress display shows.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kestrun {

enum ScanMode : int32_t {
  kModeDeep = 1,
  kModeDeleted = 2,
  kModeFormatted = 3,
  kModeUsb = 4,
  kModeRecycleEmptied = 5,
  kModeLostPartitions = 6,
  kModeDirect = 7,
  kModeRecycleRegion = 8,
  kModeVideo = 9,
  kModeInstaller = 10,
  kModeImaging = 11,
};

// The formats of a video recovery (mode 9).
enum VideoKindValue : uint32_t { kVideoNone = 0, kVideoMp4 = 1, kVideoMov = 2, kVideoMts = 3, kVideoAll = 4 };

enum JobStateValue : int32_t { kJobRunning = 0, kJobPaused = 1, kJobStop = 2, kJobFinished = 3 };

// Switch bytes: bit 0 tells on or off; a value above 1 also locks the switch.
struct ScanOptions {
  uint64_t RangeStart = 0;
  uint64_t RangeCount = 0;
  uint64_t PriorityStart = 0;
  uint64_t PriorityCount = 0;
  uint8_t ClusterAligned = 0;
  uint8_t ShowAllFiles = 1;
  uint8_t ParseFat = 1;
  uint8_t ParseNtfs = 1;
  uint8_t ParseExfat = 1;
  uint8_t ParseGpt = 1;
  uint8_t RereadOnError = 0;
  uint8_t ExactOffice = 1;
  uint8_t FixFileNames = 0;
  uint8_t DropDuplicates = 0;
  uint8_t LiveDisplay = 1;
  uint8_t FragmentRebuild = 1;

  static bool On(uint8_t sw) { return (sw & 1) != 0; }
};

enum ProgressKind : int32_t {
  kProgressNone = 0,
  kProgressParse = 1,
  kProgressScan = 2,
  kProgressRecover = 3,
  kProgressPrepare = 4,
  kProgressPartInfo = 5,
  kProgressLoadScan = 7,  // loading a saved scan: filesDone records of totalFiles
  kProgressSaveScan = 8,  // saving a scan: filesDone records of totalFiles
  kProgressStatus = 11,
  kProgressVideoReassembly = 12,  // totalFiles: videos to rebuild, filesDone: rebuilt
  kProgressVideoFragments = 13,
  kProgressImaging = 14,
};

// Structure counters of the disk scan, in display order.
enum ScanCounter : int {
  kCountEbr = 0,
  kCountNtfsBoot,
  kCountFatBoot,
  kCountExfatBoot,
  kCountFileRecords,
  kCountFatDirSectors,
  kCountIndexRecords,
  kCountExfatDirEntries,
  kCounterCount
};

struct ScanProgress {
  int32_t kind = kProgressNone;
  uint64_t TotalSectors = 0;
  uint64_t DoneSectors = 0;
  uint32_t FilesFound = 0;
  std::array<uint32_t, kCounterCount> counters{};
  // kind 1: directories and files found while building results.
  uint32_t dirsFound = 0;
  uint32_t filesFound = 0;
  // kind 3: a recovery's totals and the file being written.
  uint32_t totalFiles = 0;
  uint32_t filesDone = 0;
  uint64_t totalBytes = 0;
  uint64_t bytesWritten = 0;
  uint64_t currentSize = 0;
  uint64_t currentWritten = 0;
  std::string currentName;
  // kind 5: volumes found so far (title: where the volume is mounted, text:
  // its file-system name, third: its label).
  uint32_t volumesFound = 0;
  // kind 14: chunks of 8 MiB read whole, chunks with bytes that failed,
  // chunks of the image; the exact byte counts beside them; the pass
  // (1 copying in large reads, 2 reading the failed areas in small ones).
  uint32_t ChunksOk = 0;
  uint32_t ChunksFailed = 0;
  uint32_t ChunksTotal = 0;
  uint64_t ImageBytesOk = 0;
  uint64_t ImageBytesFailed = 0;
  uint64_t ImageBytesTotal = 0;
  uint32_t imagingPass = 0;
  // kind 11: title (64 UTF-16 units), text (128), third text (125).
  std::string title, text, third;
};

// A chunk as the reader hands it to the worker: 16384 sectors of data, then
// a 512-byte trailer holding the chunk's LBA and whether it was read.
constexpr uint32_t kChunkDataBytes = 16384 * 512;
constexpr uint32_t kChunkBufferBytes = kChunkDataBytes + 512;
constexpr int kRingSlots = 8;

}  // namespace kestrun
