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
  for (const auto& e : mft) {
    if (Stopped(ctx)) return false;
    if (e.firstLba >= kNowhereLba || e.firstLba > source.LastLba) continue;  // a hole, or past the device
    // A damaged run list cannot make the walk read past the device.
    const uint64_t sectors = std::min<uint64_t>(e.sectorCount, source.LastLba - e.firstLba + 1);
    for (uint64_t off = 0; off + recSectors <= sectors; off += kPieceSectors) {
      if (Stopped(ctx)) return false;
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPieceSectors, sectors - off)) / recSectors * recSectors;
      ReadSectorsToEnd(source, e.firstLba + off, n, buffer.data());  // unreadable records come back as zeros
      for (uint32_t r = 0; r < n / recSectors; ++r) {
        uint8_t* rec = buffer.data() + static_cast<size_t>(r) * g.recordBytes;
        if (std::memcmp(rec, "FILE", 4) != 0) continue;
        ApplyUpdateSequence(rec, g.recordBytes);
        ParsedRecord pr;
        const uint64_t lba = e.firstLba + off + static_cast<uint64_t>(recSectors) * r;
        if (!ParseFileRecord(part, ByteView(rec, g.recordBytes), lba, ctx.options, pr, &more)) continue;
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
          continue;
        }
        if (!(pr.node.flags & kNodeRemoved)) parentSeq.emplace_back(pr.node.id, pr.parentSequence);
        AddNode(part, std::move(pr.node), false);
      }
      done += n;
      if (ctx.progress) ctx.progress(done, totalSectors);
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
