#include "parsefilesystem/parsentfs/NtfsTree.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "parsefilesystem/parsentfs/NtfsIndex.h"

namespace kestrun {
namespace {

constexpr uint32_t kPieceSectors = 8192;  // 4 MiB of records a read

bool Stopped(const NtfsTreeContext& c) { return c.jobState && c.jobState->load() == 2; }

}  // namespace

bool RebuildDir(SectorSource& source, PartInfo& part, const NtfsTreeContext& ctx) {
  RegisterNtfsResolvers();
  const NtfsGeometry g = ReadNtfsGeometry(part.bootSector.data(), part.startLba);
  std::vector<SectorExtent> mft;
  if (!LocateMft(source, g, mft)) return false;
  part.mftExtents = std::make_shared<std::vector<MftExtent>>();
  uint64_t totalSectors = 0;
  for (const auto& e : mft) {
    part.mftExtents->push_back({e.firstLba, e.sectorCount});
    totalSectors += std::min<uint64_t>(e.sectorCount, 1ull << 40);
  }
  // Extension records and attribute lists stored outside their record are
  // read through the MFT's extents while the records are parsed.
  RecordSource more{&source, g, &mft};
  std::vector<FileNode> heldBack;
  std::vector<uint16_t> sequence;  // by record number, for checking parent references
  std::vector<std::pair<uint32_t, uint16_t>> parentSeq;  // (node id, parent's expected sequence)
  std::vector<uint8_t> buffer(static_cast<size_t>(kPieceSectors) * 512);
  const uint32_t recSectors = g.RecordSectors();  // 2, or 8 for 4 KiB records
  uint64_t done = 0;
  bool any = false;
  auto take = [&](uint8_t* rec, uint64_t lba) {
    if (std::memcmp(rec, "FILE", 4) != 0) return;
    ApplyUpdateSequence(rec, g.recordBytes);
    ParsedRecord pr;
    if (!ParseFileRecord(part, ByteView(rec, g.recordBytes), lba, ctx.options, pr, &more)) return;
    if (pr.initialized < pr.node.size) pr.node.validSize = pr.initialized;
    if (ctx.indexBlockSectors)
      ctx.indexBlockSectors->insert(ctx.indexBlockSectors->end(), pr.indexBlockSectors.begin(), pr.indexBlockSectors.end());
    const uint32_t recordNumber = ByteView(rec, g.recordBytes).u32(44).value_or(0);
    if (recordNumber < kMaxNodeId) {
      if (sequence.size() <= recordNumber) sequence.resize(recordNumber + 1, 0);
      sequence[recordNumber] = pr.sequence;
    }
    any = true;
    if (pr.node.id == 3) {
      pr.node.id = 0;
      heldBack.push_back(std::move(pr.node));
      return;
    }
    if (!(pr.node.flags & kNodeRemoved)) parentSeq.emplace_back(pr.node.id, pr.parentSequence);
    AddNode(part, std::move(pr.node), false);
  };
  // Records follow one another by byte offset across the extents: where
  // clusters are smaller than a record, an extent can end mid-record, and
  // that record goes on at the start of the next extent. Its first part is
  // held in `split` until the rest is read.
  std::vector<uint8_t> split;
  uint64_t splitLba = 0;
  uint64_t phase = 0;  // sectors of the MFT so far, modulo a record
  for (const auto& e : mft) {
    if (Stopped(ctx)) return false;
    const uint64_t head = std::min<uint64_t>((recSectors - phase) % recSectors, e.sectorCount);  // ends a record begun before
    const uint64_t tail = (e.sectorCount - head) % recSectors;  // begins a record that goes on in the next extent
    phase = (phase + e.sectorCount % recSectors) % recSectors;
    const bool readable = e.firstLba < kNowhereLba && e.firstLba <= source.LastLba;  // not a hole, nor past the device
    // A damaged run list cannot make the walk read past the device.
    const uint64_t sectors = readable ? std::min<uint64_t>(e.sectorCount, source.LastLba - e.firstLba + 1) : 0;
    if (head) {
      const size_t have = split.size();
      if (have && head <= sectors) {
        split.resize(have + static_cast<size_t>(head) * 512);
        ReadSectorsToEnd(source, e.firstLba, static_cast<uint32_t>(head), split.data() + have);
        if (split.size() == g.recordBytes) {
          take(split.data(), splitLba);
          split.clear();
        }
      } else {
        split.clear();  // a part of it is in a hole or past the device
      }
    }
    if (!readable) continue;
    const uint64_t whole = sectors > head ? (sectors - head) / recSectors * recSectors : 0;
    for (uint64_t off = 0; off < whole; off += kPieceSectors) {
      if (Stopped(ctx)) return false;
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPieceSectors, whole - off));
      const uint64_t first = e.firstLba + head + off;
      ReadSectorsToEnd(source, first, n, buffer.data());  // unreadable records come back as zeros
      for (uint32_t r = 0; r < n / recSectors; ++r)
        take(buffer.data() + static_cast<size_t>(r) * g.recordBytes, first + static_cast<uint64_t>(recSectors) * r);
      done += n;
      if (ctx.progress) ctx.progress(done, totalSectors);
    }
    if (tail && head + whole + tail == e.sectorCount && sectors == e.sectorCount) {
      splitLba = e.firstLba + head + whole;
      split.assign(static_cast<size_t>(tail) * 512, 0);
      ReadSectorsToEnd(source, splitLba, static_cast<uint32_t>(tail), split.data());
    }
  }
  if (!any) return false;
  for (auto& n : heldBack) AddNode(part, std::move(n), false);  // fresh ids
  // A parent reference whose sequence number no longer matches the record
  // names a folder that was deleted and its record reused: such a file is
  // an orphan, not a child of whatever lives in that record now. A folder
  // deleted itself has its sequence one ahead of the references to it.
  std::vector<uint32_t> stale;
  for (const auto& [id, seq] : parentSeq) {
    FileNode* n = GetNode(part, id);
    if (!n || seq == 0 || n->parentId >= sequence.size() || n->parentId == kRootId) continue;
    const uint16_t now = sequence[n->parentId];
    const FileNode* parent = GetNode(part, n->parentId);
    const bool sameFolder = now == seq || (parent && !parent->InUse() && static_cast<uint16_t>(seq + 1) == now);
    if (!sameFolder) stale.push_back(id);
  }
  ResolveAttributeLists(part);
  if (Stopped(ctx)) return false;
  AddRootAndLost(part, ctx.lostFolderName);
  std::unordered_map<uint32_t, uint32_t> staleFolders;  // old parent record -> its folder under the lost files
  for (uint32_t id : stale) {
    FileNode* n = GetNode(part, id);
    if (!n) continue;
    const uint32_t old = n->parentId;
    auto it = staleFolders.find(old);
    if (it == staleFolders.end()) {
      FileNode dir;
      dir.name = "Dir" + std::string(8 - std::min<size_t>(8, std::to_string(old).size()), '0') + std::to_string(old);
      dir.flags = kKindDeletedDir;
      dir.parentId = kLostId;
      it = staleFolders.emplace(old, AddNode(part, dir, false)).first;
    }
    if (it->second) GetNode(part, id)->parentId = it->second;
  }
  // Time and range fields over the files in use.
  ComputeTimeAndRange(part);
  if (ctx.indexEntries && !ctx.indexEntries->empty()) AddIndexFiles(part, *ctx.indexEntries);
  RebuildChildLists(part, true);
  CompactNodes(part);
  return CountValidNodes(part) > 2;
}

}  // namespace kestrun
