#include "engine/pipeline/ScanPipeline.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>

#include "engine/ScanJob.h"
#include "content/Documents.h"
#include "content/FileTypes.h"
#include "content/TextScan.h"
#include "engine/pipeline/FoundFiles.h"
#include "engine/pipeline/SectorClassifier.h"
#include "engine/pipeline/TextRuns.h"
#include "parsefilesystem/BootSector.h"
#include "parsefilesystem/PartitionTable.h"
#include "parsefilesystem/parseexfat/ExfatEntrySet.h"
#include "parsefilesystem/parseexfat/ExfatTree.h"
#include "parsefilesystem/parsefat/FatTree.h"
#include "parsefilesystem/parsentfs/NtfsBitmap.h"
#include "parsefilesystem/parsentfs/NtfsGeometry.h"
#include "parsefilesystem/parsentfs/NtfsIndex.h"
#include "parsefilesystem/parsentfs/NtfsTree.h"
#include "parsefilesystem/VolumeTree.h"
#include "parsefilesystem/recycle/RecycleBin.h"

namespace kestrun {
namespace {

constexpr uint32_t kChunk = 16384;

// The bytes of [lba, lba + count) from the chunk, or read when they run past it.
const uint8_t* Span(const ChunkView& chunk, uint32_t index, uint32_t count, SectorSource& source, std::vector<uint8_t>& spill) {
  if (index + count <= kChunk) return chunk.data + static_cast<size_t>(index) * 512;
  spill.assign(static_cast<size_t>(count) * 512, 0);
  ReadSectorsToEnd(source, chunk.lba + index, count, spill.data());
  return spill.data();
}

// Partitions of tables and boot sectors are listed when they start inside
// the scanned range; a range that begins within the first 0x400000 sectors
// counts from the disk's start.
bool StartsInRegion(const PartInfo& region, uint64_t start) {
  const uint64_t from = region.startLba < 0x400000 ? 0 : region.startLba;
  const uint64_t end = region.startLba + std::min<uint64_t>(region.sectorCount, kOpenEndedSectors);
  return start >= from && start < end;
}

}  // namespace

void ScanPipeline::BeginScan(ScanJob& job) {
  carve_.Begin(job.engine().read.CurrentDevice().deviceSectors);
  fatDirTest_ = FatDirTestOn(job.region());
  liveBootFrom_ = liveTagFrom_ = 0;
  liveStarts_.clear();
  counters_.Reset();
  tableSectors_.clear();
  bootSectors_.clear();
  tableCopies_.clear();
  bootCopies_.clear();
  indexEntryBlocks_.clear();
  fileRecords_.clear();
  indexBlocks_.clear();
  indexEntries_.clear();
  fatHits_.clear();
  fatTableStarts_.clear();
  exfatDirSectors_.clear();
  partitions_.clear();
  textStarts_.clear();
  textWholeUntil_ = 0;
  videos_.clear();
  videoSeconds_ = 0;
  mp4_.reset();
  mts_.reset();
  if (job.mode() == kModeVideo) {
    const uint32_t kind = job.VideoKind();
    if (kind == kVideoMp4 || kind == kVideoMov || kind == kVideoAll) mp4_ = std::make_unique<Mp4VideoScanner>();
    if (kind == kVideoMts || kind == kVideoAll) mts_ = std::make_unique<MtsFragmentScanner>();
  }
}

void ScanPipeline::OfferToVideo(ScanJob&, const ChunkView& chunk) {
  if (mp4_ && chunk.data) mp4_->ScanChunk(chunk.data, kChunkDataBytes, chunk.lba);
}

void ScanPipeline::VideoFragments(ScanJob&, const ChunkView& chunk) {
  if (!mts_) return;
  if (chunk.readOk && chunk.data)
    mts_->ScanChunk(chunk.data, kChunkDataBytes, chunk.lba);
  else
    mts_->ChunkMissing(chunk.lba);
}

void ScanPipeline::ProcessSectors(ScanJob& job, const ChunkView& chunk) {
  SectorSource source(job.engine().read);
  bool opened = false;
  auto src = [&]() -> SectorSource& {
    if (!opened) opened = OpenSource(job.engine().read.CurrentDevice(), source);
    return source;
  };
  std::vector<uint8_t> spill;
  const uint64_t deviceSectors = job.engine().read.CurrentDevice().deviceSectors;
  const uint32_t sectors = static_cast<uint32_t>(
      deviceSectors > chunk.lba ? std::min<uint64_t>(kChunk, deviceSectors - chunk.lba) : kChunk);
  if (catalogue) carve_.BeginBlock(chunk.data, chunk.lba, sectors);
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint8_t* s = chunk.data + static_cast<size_t>(i) * 512;
    const uint64_t lba = chunk.lba + i;
    // The tests read a sector's first two cache lines and its last: ask for
    // them a few sectors ahead, the chunk is not in the cache.
    if (i + 8 < sectors) {
      __builtin_prefetch(s + 8 * 512);
      __builtin_prefetch(s + 8 * 512 + 64);
      __builtin_prefetch(s + 8 * 512 + 448);
    }
    const uint8_t b0 = s[0];
    if (b0 == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0) continue;
    // File signatures first; the FAT table and exFAT directory rules feed the rebuilds.
    const uint32_t type = catalogue ? carve_.OfferSector(i) : static_cast<uint32_t>(kNoType);
    // Where a text file without a signature may start: not in a hit, not right after text.
    if (catalogue && MayBeTextByte(b0)) {
      const uint32_t text = type == kNoType ? SectorText(s) : static_cast<uint32_t>(kSectorTextWhole);
      if ((text & kSectorTextRunStart) && textWholeUntil_ != lba) textStarts_.push_back(lba);
      textWholeUntil_ = (text & kSectorTextWhole) ? lba + 1 : 0;
    }
    if (type == 228) {
      fatTableStarts_.push_back(lba);
      continue;
    }
    if (type == 231) {
      exfatDirSectors_.push_back(lba);
      ++counters_.exfatDirSectors;
      continue;
    }
    const auto kind = ClassifySector(s, lba, fatDirTest_);
    switch (kind) {
      case kSectorFileRecord: {
        // The record's second sector may lie in the next chunk: read again then.
        const uint8_t* bytes = Span(chunk, i, 2, src(), spill);
        std::vector<uint8_t> rec(bytes, bytes + kFileRecordBytes);
        ApplyFixedUpdateSequence(rec.data());
        FoundFileRecord r;
        r.lba = lba;
        r.usable = SummariseFileRecord(ByteView(rec.data(), rec.size()), r.summary);
        r.summary.recordNumber = ByteView(rec.data(), rec.size()).u32(44).value_or(0);
        fileRecords_.push_back(std::move(r));
        ++counters_.fileRecords;
        break;
      }
      case kSectorIndexRecord: {
        // Entries may cross the ends of the block's sectors: repair first.
        const uint8_t* raw = Span(chunk, i, 8, src(), spill);
        std::vector<uint8_t> block(raw, raw + kIndexBlockBytes);
        ApplyIndexFixups(block.data(), block.size());
        const uint32_t owner = ParseIndexBlock(ByteView(block.data(), block.size()), indexEntries_);
        indexEntryBlocks_.resize(indexEntries_.size(), lba);
        if (owner) indexBlocks_.push_back({lba, owner});
        ++counters_.indexRecords;
        break;
      }
      case kSectorMbr:
      case kSectorEbr: {
        tableSectors_.push_back(lba);
        SectorCopy& copy = tableCopies_.emplace_back();
        copy.kind = static_cast<uint8_t>(kind);
        std::memcpy(copy.bytes.data(), s, 512);
        // A boot sector whose code area happens to look like a table stays a boot sector too.
        if (const BootSectorKind boot = ClassifyBootSector(s); boot != BootSectorKind::kNone) {
          bootSectors_.push_back(lba);
          SectorCopy& b = bootCopies_.emplace_back(copy);
          b.kind = boot == BootSectorKind::kFat16   ? kSectorFat16Boot
                   : boot == BootSectorKind::kFat32 ? kSectorFat32Boot
                   : boot == BootSectorKind::kExfat ? kSectorExfatBoot
                                                    : kSectorNtfsBoot;
        }
        if (lba != 0) ++counters_.tables;
        break;
      }
      case kSectorNtfsBoot:
      case kSectorFat16Boot:
      case kSectorFat32Boot:
      case kSectorExfatBoot: {
        bootSectors_.push_back(lba);
        SectorCopy& copy = bootCopies_.emplace_back();
        copy.kind = static_cast<uint8_t>(kind);
        std::memcpy(copy.bytes.data(), s, 512);
        ++counters_.bootSectors;
        ++(kind == kSectorNtfsBoot ? counters_.ntfsBoot : kind == kSectorExfatBoot ? counters_.exfatBoot : counters_.fatBoot);
        break;
      }
      case kSectorFatDir: {
        FatHit h;
        h.lba = lba;
        h.kind = 229;
        if (MakeFatDirDigest(s, h.digest)) fatHits_.push_back(h);
        ++counters_.fatDirSectors;
        break;
      }
      case kSectorGptHeader: {
        // The partitions it lists are read first: their boot sectors and tables lead the rebuild.
        std::vector<uint64_t> starts;
        for (uint32_t e = 0; e < 16 && i + 2 + e / 4 < sectors; ++e) {
          const uint8_t* entry = chunk.data + (size_t(i) + 2) * 512 + e * 128;
          uint64_t first = 0;
          std::memcpy(&first, entry + 32, 8);
          if (first && first < deviceSectors) starts.push_back(first / kChunk * kChunk);
        }
        if (!starts.empty() && job.region().startLba % kChunk == 0) job.QueueChunks(starts, true);
        break;
      }
      default: break;
    }
  }
  if (catalogue) carve_.EndBlock();
}

void ScanPipeline::EndScan(ScanJob&) { carve_.End(); }

void ScanPipeline::CountFound(ScanJob&, ScanProgress& r) {
  auto get = [](const std::atomic<uint64_t>& v) {
    return static_cast<uint32_t>(std::min<uint64_t>(v.load(std::memory_order_relaxed), UINT32_MAX));
  };
  r.FilesFound = static_cast<uint32_t>(std::min<uint64_t>(carve_.FilesFound(), UINT32_MAX));
  // The transport-stream walk alone: its pieces are what it finds.
  if (mts_ && !mp4_ && r.kind == kProgressScan) {
    r.kind = kProgressVideoFragments;
    r.FilesFound = mts_->FragmentCount();
  }
  r.counters[kCountEbr] = get(counters_.tables);
  r.counters[kCountNtfsBoot] = get(counters_.ntfsBoot);
  r.counters[kCountFatBoot] = get(counters_.fatBoot);
  r.counters[kCountExfatBoot] = get(counters_.exfatBoot);
  r.counters[kCountFileRecords] = get(counters_.fileRecords);
  r.counters[kCountFatDirSectors] = get(counters_.fatDirSectors);
  r.counters[kCountIndexRecords] = get(counters_.indexRecords);
  r.counters[kCountExfatDirEntries] = get(counters_.exfatDirSectors);
}

void ScanPipeline::LiveEntries(ScanJob& job, const ChunkView&) {
  EngineEvents& events = job.engine().Events();
  const PartInfo& region = job.region();
  // Volumes from NTFS, FAT32 and exFAT boot sectors; a start is shown once,
  // and no more than 50 are.
  if (liveBootFrom_ < bootSectors_.size()) {
    SectorSource source(job.engine().read);
    const PartInfo device = job.engine().read.CurrentDevice();
    if (OpenSource(device, source)) {
      for (; liveBootFrom_ < bootSectors_.size() && liveStarts_.size() < 50; ++liveBootFrom_) {
        const uint64_t lba = bootSectors_[liveBootFrom_];
        uint8_t boot[512];
        PartInfo p;
        if (!ReadSectorsToEnd(source, lba, 1, boot)) continue;
        const BootSectorKind kind = ClassifyBootSector(boot);
        if (kind != BootSectorKind::kNtfs && kind != BootSectorKind::kFat32 && kind != BootSectorKind::kExfat) continue;
        if (!BuildFromBootSector(source, boot, lba, p) || liveStarts_.count(p.startLba) ||
            !StartsInRegion(region, p.startLba))
          continue;
        liveStarts_.insert(p.startLba);
        p.devicePath = device.devicePath;
        p.deviceSectors = device.deviceSectors;
        p.sourceKind = kSourcePartition;
        p.fsName = FsTypeName(p.fsType);
        p.title = PartitionTitle(p, job.engine().Lang("LocalDisk"));
        VolumeTreeOptions live{lostFolderName, chineseCodePage, nullptr, recycleFolderName, keepRecycleFolderName};
        live.relocateDeletedFat32 = false;  // only counted here; the final reading places them
        if (ParseVolumeTree(source, p, live)) events.LivePartition(job, p);
      }
    }
    liveBootFrom_ = bootSectors_.size();
  }
  // Files found by their signatures: the sizes the validators measured.
  const auto& tags = carve_.Tags();
  std::vector<EngineEvents::LiveFile> files;
  for (; liveTagFrom_ < tags.size(); ++liveTagFrom_) {
    const FileTag& t = tags[liveTagFrom_];
    if (t.type >= kFirstTypeId && t.type <= kLastTypeId && t.status != kCarveFailed)
      files.push_back({t.type, t.lba, t.status == kCarveValid ? t.size : 0});
  }
  if (!files.empty()) events.LiveFiles(job, files);
}

bool ScanPipeline::SelectDeletedDataChunks(ScanJob& job, const PartInfo& region, std::vector<uint64_t>& chunkLbas) {
  SectorSource source(job.engine().read);
  uint8_t boot[512];
  if (!OpenSource(region, source) || !ReadSectorsToEnd(source, region.startLba, 1, boot)) return false;
  const uint64_t first = region.startLba / kChunk * kChunk;
  const uint64_t last = (region.startLba + region.sectorCount) / kChunk * kChunk;
  volumeClusters_ = {};
  if (IsNtfsBootSector(boot)) {
    std::vector<uint8_t> bitmap;
    if (!ReadNtfsClusterBitmap(source, boot, region.startLba, bitmap)) return false;
    chunkLbas = ChunksWithFreeClusters(bitmap, region.startLba, region.sectorCount, NtfsClusterSectors(boot), first, last);
    volumeClusters_ = {region.startLba, NtfsClusterSectors(boot), std::move(bitmap)};
    return true;
  }
  if (IsFat16BootSector(boot) || IsFat32BootSector(boot)) {
    PartInfo fat = region;
    std::memcpy(fat.bootSector.data(), boot, 512);
    std::set<uint64_t> visited;
    if (!ReadFat(source, fat, visited)) return false;
    chunkLbas = ChunksWithFreeFatClusters(fat, first, last);
    const FatLayout l = FatLayoutOf(fat);
    volumeClusters_ = {l.dataStart, l.clusterSectors, {}};
    return true;
  }
  if (IsExfatBootSector(boot)) {
    PartInfo exfat = region;
    std::memcpy(exfat.bootSector.data(), boot, 512);
    const ExfatLayout l = ExfatLayoutOf(exfat);
    volumeClusters_ = {l.start + l.heapOffset, l.clusterSectors, {}};
  }
  return false;  // exFAT and the rest: every chunk qualifies
}

uint32_t ScanPipeline::BuildResults(ScanJob& job) {
  const PartInfo region = job.region();
  SectorSource source(job.engine().read);
  if (!OpenSource(job.engine().read.CurrentDevice(), source)) return 0;
  PartInfo device = job.engine().read.CurrentDevice();
  device.startLba = 0;
  device.sectorCount = device.deviceSectors;
  // Partitions of the tables, then of the boot sectors found elsewhere.
  std::vector<PartInfo> found;
  for (auto& p : ListPartitions(device, source))
    if (p.fsType != kFsNone) found.push_back(p);
  auto addFound = [&](PartInfo& p) {
    p.devicePath = device.devicePath;
    p.deviceSectors = device.deviceSectors;
    p.sourceKind = kSourcePartition;
    p.fsName = FsTypeName(p.fsType);
    p.title = PartitionTitle(p, job.engine().Lang("LocalDisk"));
    found.push_back(p);
  };
  // Entries of partition tables met away from sector 0 (extended boot
  // records of lost extended partitions) come before lone boot sectors.
  for (uint64_t lba : tableSectors_) {
    uint8_t table[512];
    if (lba == 0 || !ReadSectorsToEnd(source, lba, 1, table)) continue;
    for (int i = 0; i < 4; ++i) {
      const TableEntry e = ReadTableEntry(table, i);
      if (!e.Plausible() || e.IsExtended() || SameStart(found, lba + e.firstSector)) continue;
      PartInfo p;
      if (!BuildFromTableEntry(p, source, e, lba) || p.fsType == kFsNone ||
          ClassifyBootSector(p.bootSector.data(), BootSectorOrigin::kNamed) == BootSectorKind::kNone)
        continue;
      addFound(p);
    }
  }
  for (uint64_t lba : bootSectors_) {
    uint8_t boot[512];
    PartInfo p;
    if (!ReadSectorsToEnd(source, lba, 1, boot) || !BuildFromBootSector(source, boot, lba, p) || SameStart(found, p.startLba)) continue;
    addFound(p);
  }
  std::erase_if(found, [&](const PartInfo& p) { return !StartsInRegion(region, p.startLba); });
  // Carved files first: they locate the data of files that folder indexes
  // still name (index entries), which then join the volumes parsed below.
  std::vector<FileTag> tags;
  ClaimedRanges claimed;  // what text runs may not start in
  if (catalogue) {
    tags = carve_.Tags();
    // Measured files hold their extent, the others only their first sector
    // (types left out by the selection too: their bytes are no text files).
    for (const auto& t : tags)
      if (t.status != kCarveFailed) claimed.Add(t.lba, t.size ? (t.size + 511) / 512 : 1);
    FinishTags(tags, catalogue);
    const bool deletedModes = job.mode() == kModeDeleted || job.mode() == kModeRecycleEmptied;
    if (deletedModes && ScanOptions::On(job.options().ClusterAligned)) KeepClusterAligned(tags, volumeClusters_);
    std::vector<uint64_t> structures = bootSectors_;
    for (const auto& r : fileRecords_) structures.push_back(r.lba);
    for (const auto& b : indexBlocks_) structures.push_back(b.lba);
    for (const auto& h : fatHits_) structures.push_back(h.lba);
    structures.insert(structures.end(), fatTableStarts_.begin(), fatTableStarts_.end());
    structures.insert(structures.end(), exfatDirSectors_.begin(), exfatDirSectors_.end());
    FoundFilesSettings fs;
    fs.devicePath = device.devicePath;
    fs.deviceSectors = device.deviceSectors;
    fs.regionEnd = region.startLba + region.sectorCount;
    SizeCarvedFiles(tags, structures, fs);
    if (deletedModes) TrimToFreeClusters(tags, volumeClusters_, region.startLba, fs.regionEnd);
    // Documents are named by their author, date and first words.
    std::vector<uint8_t> doc;
    for (auto& t : tags) {
      const bool document = t.type == 36 || t.type == 37 || t.type == 38 || t.type == 87 || t.type == 89 || t.type == 90;
      if (!document || t.status != kCarveValid || t.meta || t.size < 1024 || t.size > kCarveReadLimit) continue;
      doc.assign(static_cast<size_t>((t.size + 511) / 512 * 512), 0);
      if (!ReadSectorsToEnd(source, t.lba, static_cast<uint32_t>(doc.size() / 512), doc.data())) continue;
      FileMetaBlock m;
      if (DocumentMetaBlock(t.type, ByteView(doc.data(), static_cast<size_t>(t.size)), m)) t.meta = carve_.Metas().Add(m);
    }
  }
  std::vector<FileNode> indexEntries = LocateIndexEntries(indexEntries_, tags);
  std::set<uint64_t> visited;
  for (auto& p : found)
    if (ParseVolumeTree(source, p, {lostFolderName, chineseCodePage, &visited, recycleFolderName, keepRecycleFolderName, &indexEntries}))
      partitions_.push_back(std::move(p));
  // NTFS pieces outside the MFTs already read.
  std::vector<FoundFileRecord> loose;
  for (auto& r : fileRecords_) {
    bool inKnownMft = false;
    for (const auto& p : partitions_)
      if (p.mftExtents)
        for (const auto& e : *p.mftExtents) inKnownMft = inKnownMft || (r.lba >= e.firstSector && r.lba - e.firstSector < e.sectorCount);
    if (!inKnownMft) loose.push_back(std::move(r));
  }
  FindFileByFragFileSys(source, device.devicePath, partitions_, loose, indexBlocks_, lostFolderName, &indexEntries);
  // FAT32 volumes from their directories and tables.
  std::vector<FatHit> hits = fatHits_;
  // One buffer for every table start, read into in place: tables are read
  // in 64 MiB pieces, and a fresh zeroed buffer for each cost more than the read.
  platform::AlignedBuffer table;
  for (uint64_t lba : fatTableStarts_) {
    if (source.Empty || lba > source.LastLba) continue;
    const uint64_t want = std::min<uint64_t>(0x4000000 + 8192, (source.LastLba + 1 - lba) * 512) / 512;
    const size_t bytes = static_cast<size_t>(want) * 512;
    if (want == 0 || !table.Reserve(bytes) || !ReadSectorsMapped(source, lba, static_cast<uint32_t>(want), table, nullptr))
      continue;
    FatHit h;
    h.lba = lba;
    h.kind = 228;
    h.status = MeasureFatTable(table.data(), bytes, h.length);
    hits.push_back(h);
  }
  table.Release();
  std::stable_sort(hits.begin(), hits.end(), [](const FatHit& a, const FatHit& b) { return a.lba < b.lba; });
  FatRebuildContext frc;
  frc.devicePath = device.devicePath;
  frc.lostFolderName = lostFolderName;
  frc.visited = &visited;
  FatRebuildPass(source, hits, partitions_, frc);
  // exFAT volumes from their directories.
  std::vector<ExfatDirSummary> groups;
  for (uint64_t lba : exfatDirSectors_) {
    std::vector<uint8_t> bytes;
    for (uint64_t from = lba; bytes.size() < (64u << 20); from += 8) {
      std::vector<uint8_t> more(4096);
      if (!ReadSectorsToEnd(source, from, 8, more.data())) break;
      bytes.insert(bytes.end(), more.begin(), more.end());
      if (!IsValidEntrySetSector(bytes.data() + bytes.size() - 512, 0) || bytes[bytes.size() - 32] == 0) break;
    }
    if (!bytes.empty()) groups.push_back(MakeExfatDirSummary(bytes.data(), bytes.size(), lba));
  }
  ExfatRebuildContext erc;
  erc.devicePath = device.devicePath;
  erc.lostFolderName = lostFolderName;
  erc.visited = &visited;
  GetExfatPartInfo(source, groups, partitions_, erc);
  for (auto& p : partitions_) {
    MergeDuplicateDirs(p);
    FixRecycleBin(source, p, {recycleFolderName, keepRecycleFolderName});  // volumes rebuilt from fragments
    if (p.title.empty()) p.title = p.label.empty() ? std::string(FsTypeName(p.fsType)) : p.label;
    if (p.fsName.empty()) p.fsName = FsTypeName(p.fsType);
  }
  // Many partitions: those holding hardly anything named are clutter.
  if (partitions_.size() > 8)
    std::erase_if(partitions_, [](const PartInfo& p) {
      uint32_t named = 0;
      for (uint32_t id = 2; id < p.nodeCount && named <= 2; ++id)
        if (const FileNode* n = GetNode(p, id); n && !(n->flags & kNodeRemoved) && !n->name.empty() && n->name[0] != '$') ++named;
      return named <= 2;
    });
  for (auto& p : partitions_)
    if (const FileNode* lost = GetNode(p, kLostId); lost && lost->children.size() > 300) SplitLostFolder(p);
  // Videos rebuilt from their pieces: a partition of their own, first in
  // the list; a carved video that starts where a rebuilt one does is the
  // same clip and is left out of the carved files.
  std::set<uint64_t> videoStarts;
  if (mp4_ || mts_) {
    const auto t0 = std::chrono::steady_clock::now();
    auto stopped = [&job] { return job.JobState() == kJobStop; };
    auto progress = [&job](uint64_t done, uint64_t total) {
      ScanProgress r;
      r.kind = kProgressVideoReassembly;
      r.totalFiles = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
      r.filesDone = static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX));
      job.engine().progress.Publish(r);
    };
    if (mts_) {
      mts_->Finish();
      for (auto& v : mts_->BuildFiles(progress, stopped)) videos_.push_back(std::move(v));
    }
    if (mp4_)
      for (auto& v : mp4_->BuildFiles(source, progress, stopped)) videos_.push_back(std::move(v));
    videoSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const auto& v : videos_)
      if (!v.extents.empty()) videoStarts.insert(v.extents.front().lba);
    std::string title = job.engine().Lang("VideoFile");
    if (title.empty() || title == "VideoFile") title = "Videos";
    PartInfo videos = BuildVideoPartition(videos_, title, device.devicePath, device.deviceSectors);
    if (videos.fileCount) partitions_.insert(partitions_.begin(), std::move(videos));
  }
  // Files known by their signatures alone, first in the list; text files
  // without one where nothing else claims the space.
  if (catalogue) {
    if (!videoStarts.empty())
      std::erase_if(tags, [&](const FileTag& t) { return catalogue->IsVideoType(t.type) && videoStarts.count(t.lba); });
    if (!textStarts_.empty()) {
      ClaimFileSystemFiles(partitions_, source, claimed);
      claimed.Seal();
      const uint64_t textEnd = std::min<uint64_t>(region.startLba + region.sectorCount, device.deviceSectors);
      for (const FileTag& t : FindTextRuns(source, std::move(textStarts_), claimed, textEnd))
        if (catalogue->Type(t.type).selected) tags.push_back(t);
      textStarts_.clear();
    }
    FoundFilesSettings fs;
    fs.title = job.engine().Lang("FindFile");
    if (fs.title.empty()) fs.title = "FindFile";
    fs.devicePath = device.devicePath;
    fs.deviceSectors = device.deviceSectors;
    fs.dropDuplicates = dropDuplicates;
    PartInfo carved = FindFile(tags, carve_.Metas(), *catalogue, partitions_, fs);
    if (carved.fileCount) partitions_.insert(partitions_.begin() + (partitions_.empty() || partitions_[0].fsName != kVideoFsName ? 0 : 1), std::move(carved));
  }
  // Index entries that no volume took: a partition of their own.
  if (!indexEntries.empty()) {
    std::string title = job.engine().Lang("OtherFile");
    if (title.empty()) title = "OtherFile";
    partitions_.push_back(BuildIndexEntryPartition(std::move(indexEntries), title, device.devicePath, lostFolderName));
  }
  return static_cast<uint32_t>(partitions_.size());
}

}  // namespace kestrun
