// Where the data of an NTFS file node lies: its run list, the runs of an
// attribute list stored outside the record, or the record itself for
// resident data. Registered with the result store so that everything that
// copies or previews files reads NTFS without knowing its records.
#include <mutex>

#include "base/ByteView.h"
#include "parsefilesystem/parsentfs/NtfsCompressed.h"
#include "parsefilesystem/parsentfs/NtfsGeometry.h"
#include "parsefilesystem/parsentfs/NtfsRecord.h"
#include "parsefilesystem/parsentfs/NtfsTree.h"
#include "results/ResultStore.h"

namespace kestrun {
namespace {

// Partitions rebuilt from loose records carry no record size: theirs are 1 KiB.
uint32_t RecordBytes(const PartInfo& p) {
  const uint32_t r = NtfsRecordBytes(p.bootSector.data());
  return r ? r : kFileRecordBytes;
}

// Extents of a file whose attribute list is itself non-resident: read the
// list, then the $DATA runs of each extension record it names.
bool AttributeListExtents(SectorSource& source, const PartInfo& p, const FileNode& n, std::vector<FileFrag>& out) {
  const uint32_t spc = NtfsClusterSectors(p.bootSector.data());
  const uint32_t recBytes = RecordBytes(p);
  std::vector<NtfsRun> runs;
  if (!spc || !p.mftExtents || !DecodeRunList(ByteView(n.blob.data(), n.blob.size()), runs)) return false;
  std::vector<uint8_t> list;
  for (const auto& e : RunsToExtents(runs, p.startLba, spc)) {
    if (list.size() + e.sectorCount * 512 > 64ull << 20) return false;
    std::vector<uint8_t> buf(static_cast<size_t>(e.sectorCount) * 512);
    if (!ReadSectorsToEnd(source, e.firstLba, static_cast<uint32_t>(e.sectorCount), buf.data())) return false;
    list.insert(list.end(), buf.begin(), buf.end());
  }
  if (list.size() < 33) return false;
  std::vector<SectorExtent> mft;
  for (const auto& m : *p.mftExtents) mft.push_back({m.firstSector, m.sectorCount});
  ByteView lv(list.data(), list.size());
  bool inRun = false;
  for (size_t at = 32; lv.has(at, 32); at += 32) {
    if (lv.u32(at).value_or(0) != kAttrData) {
      if (inRun) break;
      continue;
    }
    inRun = true;
    const auto pieces = MftRecordPieces(mft, lv.u32(at + 16).value_or(0), recBytes / 512);
    std::vector<uint8_t> rec;
    if (pieces.empty() || !ReadRecordPieces(source, pieces, rec, recBytes)) continue;
    ByteView r(rec.data(), rec.size());
    auto da = FindAttribute(r, kAttrData);
    if (!da || r.u8(*da + 8).value_or(0) != 1) continue;
    auto attr = r.sub(*da, r.u32(*da + 4).value_or(0));
    std::vector<NtfsRun> dataRuns;
    if (!attr || !DecodeRunList(attr->from(attr->u16(32).value_or(0)), dataRuns)) continue;
    const auto ex = RunsToExtents(dataRuns, p.startLba, spc);
    for (size_t i = 0; i < ex.size(); ++i) out.push_back({dataRuns[i].offset, dataRuns[i].length, ex[i].firstLba, ex[i].sectorCount});
  }
  return !out.empty();
}

// The sectors of the FILE record that starts at `lba`: a record can go on
// in the MFT's next extent where clusters are smaller than records.
std::vector<SectorExtent> RecordPieces(const PartInfo& p, uint64_t lba) {
  std::vector<SectorExtent> mft;
  if (p.mftExtents)
    for (const auto& m : *p.mftExtents) mft.push_back({m.firstSector, m.sectorCount});
  return RecordPiecesAt(mft, lba, RecordBytes(p) / 512);
}

bool NtfsFileFrags(const PartInfo& p, const FileNode& n, SectorSource* source, std::vector<FileFrag>& out) {
  // A run list joined from several records is kept as extents (holes included).
  if (n.flags & kNodeExtentList) {
    if (n.blob.empty() || n.blob.size() % 16) return false;
    ByteView b(n.blob.data(), n.blob.size());
    for (size_t at = 0; at < n.blob.size(); at += 16) out.push_back({0, 0, b.u64(at).value_or(0), b.u64(at + 8).value_or(0)});
    return true;
  }
  if (n.flags & kNodeAttributeListRuns) return source && AttributeListExtents(*source, p, n, out);
  if (n.flags & kNodeResident) {
    for (const auto& piece : RecordPieces(p, n.firstLba))  // the FILE record holding the data
      out.push_back({0, 0, piece.firstLba, piece.sectorCount});
    return !out.empty();
  }
  const uint32_t spc = NtfsClusterSectors(p.bootSector.data());
  std::vector<NtfsRun> runs;
  if (spc == 0 || !DecodeRunList(ByteView(n.blob.data(), n.blob.size()), runs)) return false;
  const auto extents = RunsToExtents(runs, p.startLba, spc);
  // A run outside the volume is damage: the data from there on is not placed.
  const size_t inside = ExtentsInsideVolume(runs, extents, p.startLba, NtfsVolumeSectors(p.bootSector.data()));
  for (size_t i = 0; i < inside; ++i)
    out.push_back({runs[i].offset, runs[i].length, extents[i].firstLba, extents[i].sectorCount});
  return true;
}

bool NtfsResidentData(SectorSource& s, const PartInfo& p, const FileNode& n, std::vector<uint8_t>& out) {
  std::vector<uint8_t> rec;
  const uint32_t recBytes = RecordBytes(p);
  if (!ReadRecordPieces(s, RecordPieces(p, n.firstLba), rec, recBytes)) return false;
  ByteView r(rec.data(), rec.size());
  NtfsGeometry g;
  return r.startsWith("FILE") && ReadAttributeValue(s, g, r, kAttrData, recBytes, out) && out.size() == n.size;
}

}  // namespace

void RegisterNtfsResolvers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFragResolver(kFsNtfs, NtfsFileFrags);
    RegisterResidentReader(kFsNtfs, NtfsResidentData);
    RegisterDecodedReader(kFsNtfs, [](SectorSource& source, const PartInfo& p, const FileNode& n, const DecodedSink& sink) {
      std::vector<FileFrag> frags;
      return NtfsFileFrags(p, n, &source, frags) && ReadNtfsCompressed(source, p, n, frags, sink);
    });
  });
}

}  // namespace kestrun
