// The scan hooks that connect the file-system parsers and recognisers to
// the scan job. Both front ends install one ScanPipeline in their engine.
//
// During the scan (worker thread) it notes the on-disk structures it meets:
// boot sectors, NTFS FILE records and index blocks, FAT directory sectors and
// FAT32 tables, exFAT directory sectors. After the scan it builds the
// partitions: those of the partition tables and of the boot sectors found,
// each with its tree, then NTFS, FAT32 and exFAT volumes rebuilt from the
// structures where their boot sectors are gone.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content/Carving.h"
#include "content/VideoFiles.h"
#include "engine/ScanHooks.h"
#include "engine/pipeline/FoundFiles.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/parseexfat/ExfatEntrySet.h"
#include "parsefilesystem/parseexfat/ExfatRebuild.h"
#include "parsefilesystem/parsefat/FatRebuild.h"
#include "parsefilesystem/parsentfs/NtfsFragments.h"

namespace kestrun {

class FileTypeCatalogue;

class ScanPipeline : public ScanHooks {
 public:
  std::string lostFolderName = "FileLost";
  bool chineseCodePage = false;
  std::string recycleFolderName = "Recycle bin";  // the language text of "RecycleBin"
  bool keepRecycleFolderName = false;             // "NoFixRecycle"
  // The type catalogue (names of carved files, the type selection); no
  // carving without it.
  const FileTypeCatalogue* catalogue = nullptr;
  bool dropDuplicates = true;  // carved files that a file system names are left out

  void BeginScan(ScanJob& job) override;
  void ProcessSectors(ScanJob& job, const ChunkView& chunk) override;
  // Volumes of the boot sectors and the carved files of the chunk, shown
  // while the scan goes on.
  void LiveEntries(ScanJob& job, const ChunkView& chunk) override;
  // Modes 2 and 5: chunks with free space in the file system's allocation map.
  bool SelectDeletedDataChunks(ScanJob& job, const PartInfo& region, std::vector<uint64_t>& chunkLbas) override;
  uint32_t BuildResults(ScanJob& job) override;
  // Video recovery: every chunk to the MP4/MOV scanner, and every chunk,
  // read or not, to the transport-stream walker.
  void OfferToVideo(ScanJob& job, const ChunkView& chunk) override;
  void VideoFragments(ScanJob& job, const ChunkView& chunk) override;
  // The videos the last scan rebuilt, and the time that took.
  const std::vector<VideoFile>& Videos() const { return videos_; }
  double VideoBuildSeconds() const { return videoSeconds_; }

  // The partitions built after the scan, each with its tree.
  const std::vector<PartInfo>& Partitions() const { return partitions_; }
  // What the scan found so far, for the progress display (worker thread
  // while scanning: a reader may see a count one behind).
  struct Counters {
    uint64_t tables = 0, bootSectors = 0, fileRecords = 0, indexRecords = 0, fatDirSectors = 0, exfatDirSectors = 0;
  };
  Counters FoundCounters() const {
    auto get = [](const std::atomic<uint64_t>& v) { return v.load(std::memory_order_relaxed); };
    return {get(counters_.tables),      get(counters_.bootSectors),   get(counters_.fileRecords),
            get(counters_.indexRecords), get(counters_.fatDirSectors), get(counters_.exfatDirSectors)};
  }
  // Signature hits so far (worker thread while scanning; any thread after).
  uint64_t CarvedFound() const { return carve_.FilesFound(); }
  // The same counts into the progress record.
  void CountFound(ScanJob& job, ScanProgress& record) override;
  void EndScan(ScanJob& job) override;
  // Saving a scan and loading it back: everything found before the cut.
  uint64_t SaveCut(ScanJob& job, uint64_t processedUntil) override;
  bool SaveState(ScanJob& job, uint64_t cut, ScanStateWriter& out) override;
  bool LoadState(ScanJob& job, ScanStateReader& in) override;

 private:
  bool fatDirTest_ = true;
  size_t liveBootFrom_ = 0;  // boot sectors and tags not yet offered live
  size_t liveTagFrom_ = 0;
  std::set<uint64_t> liveStarts_;
  // Counted by the worker, read by the progress display at any time.
  struct LiveCounters {
    std::atomic<uint64_t> tables{0}, bootSectors{0}, fileRecords{0}, indexRecords{0}, fatDirSectors{0},
        exfatDirSectors{0};
    std::atomic<uint64_t> ntfsBoot{0}, fatBoot{0}, exfatBoot{0};  // bootSectors by kind
    void Reset() {
      for (auto* v : {&tables, &bootSectors, &fileRecords, &indexRecords, &fatDirSectors, &exfatDirSectors, &ntfsBoot,
                      &fatBoot, &exfatBoot})
        v->store(0);
    }
  } counters_;
  VolumeClusters volumeClusters_;  // the volume scanned in the deleted-files modes
  std::vector<uint64_t> tableSectors_;
  std::vector<uint64_t> bootSectors_;
  // Beside them, for saving a scan: each sector's kind and bytes as found.
  struct SectorCopy {
    uint8_t kind = 0;
    std::array<uint8_t, 512> bytes{};
  };
  std::vector<SectorCopy> tableCopies_, bootCopies_;
  std::vector<uint64_t> indexEntryBlocks_;  // the index block each of indexEntries_ came from
  std::vector<FoundFileRecord> fileRecords_;
  std::vector<FoundIndexBlock> indexBlocks_;
  std::vector<FileNode> indexEntries_;  // from the index blocks, before they are located
  std::vector<FatHit> fatHits_;
  std::vector<uint64_t> fatTableStarts_;
  std::vector<uint64_t> exfatDirSectors_;
  std::vector<PartInfo> partitions_;
  CarveSession carve_{StructureTests{IsFat32TableStart, IsValidEntrySetSector}};
  std::unique_ptr<Mp4VideoScanner> mp4_;
  std::unique_ptr<MtsFragmentScanner> mts_;
  std::vector<VideoFile> videos_;
  double videoSeconds_ = 0;
  std::vector<uint64_t> textStarts_;  // sectors where a text run may start
  uint64_t textWholeUntil_ = 0;       // one past the last sector that was text to its end
};

}  // namespace kestrun
