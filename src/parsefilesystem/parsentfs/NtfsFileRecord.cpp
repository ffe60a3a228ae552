#include "parsefilesystem/parsentfs/NtfsFileRecord.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/Utf.h"
#include "content/FileTypes.h"
#include "parsefilesystem/parsentfs/NtfsGeometry.h"
#include "results/PackedTime.h"

namespace kestrun {
namespace {

struct NameChoice {
  bool taken = false;
  std::string name;
  uint32_t parent = 0;
  uint16_t parentSeq = 0;
};

// Reads a resident $FILE_NAME value; false when it does not fit.
bool ReadFileName(ByteView attr, uint32_t& parent, uint16_t& parentSeq, uint8_t& ns, std::string& name) {
  const uint32_t vlen = attr.u32(16).value_or(0);
  const uint16_t voff = attr.u16(20).value_or(0);
  auto v = attr.sub(voff, vlen);
  if (!v || v->size() < 66) return false;
  parent = v->u32(0).value_or(0);
  parentSeq = v->u16(6).value_or(0);
  const uint8_t len = v->u8(64).value_or(0);
  ns = v->u8(65).value_or(0);
  auto chars = v->sub(66, static_cast<size_t>(len) * 2);
  if (!chars || len == 0) return false;
  std::u16string u;
  for (size_t i = 0; i < len; ++i) u.push_back(static_cast<char16_t>(chars->u16Unchecked(i * 2)));
  name = Utf16ToUtf8(u);
  return true;
}

void ChooseName(NameChoice& c, uint32_t parent, uint16_t parentSeq, uint8_t ns, std::string name) {
  if (ns == 2) return;                 // DOS names are never taken
  if (ns == 0 && c.taken) return;      // POSIX only while nothing else was found
  c = {true, std::move(name), parent, parentSeq};
}

void AppendExtents(std::vector<uint8_t>& blob, const std::vector<SectorExtent>& extents) {
  for (const auto& e : extents) {
    uint8_t pair[16];
    PutU64(pair, e.firstLba);
    PutU64(pair + 8, e.sectorCount);
    blob.insert(blob.end(), pair, pair + 16);
  }
}

}  // namespace

namespace {

// A non-resident attribute stored compressed: flag 0x0001 and a compression unit.
bool IsCompressedData(ByteView attr) {
  return (attr.u16(12).value_or(0) & 0x0001) && attr.u8(34).value_or(0) != 0;
}

// One instance of the unnamed $DATA: a long or fragmented file's run list is
// split over several, each covering the clusters from lowestVcn on.
struct DataPiece {
  uint64_t lowestVcn = 0;
  bool resident = false;
  uint64_t size = 0;         // real size (only meaningful at VCN 0)
  uint64_t initialized = 0;  // bytes that hold data; the rest reads as zeros
  uint64_t recordLba = 0;
  bool compressed = false;
  std::vector<uint8_t> runList;
};

uint64_t VolumeSectors(const PartInfo& part) { return NtfsVolumeSectors(part.bootSector.data()); }

size_t RunsToExtentsCount(const std::vector<uint8_t>& runList) {
  std::vector<NtfsRun> runs;
  DecodeRunList(ByteView(runList.data(), runList.size()), runs);
  return runs.size();
}

struct RecordWalk {
  NameChoice name;
  bool stdInfo = false;
  std::optional<size_t> listAt;  // the base record's $ATTRIBUTE_LIST
  std::vector<DataPiece> pieces;
  bool firstIsData = false;
  uint64_t nameSize = 0;  // the size a $FILE_NAME records (may be old)
};

// Walks the attributes of one record (the base record or one of its
// extension records) into `w`.
void WalkAttributes(const PartInfo& part, ByteView rec, uint64_t recordLba, bool base, FileNode& n, RecordWalk& w,
                    ParsedRecord& out) {
  const uint32_t spc = NtfsClusterSectors(part.bootSector.data());
  const size_t recBytes = rec.size();  // 1 KiB, or 4 KiB on volumes with 4 KiB sectors
  const size_t firstAttr = rec.u16(20).value_or(0);
  size_t at = firstAttr;
  for (int guard = 0; guard < 128; ++guard) {
    if (at >= recBytes || recBytes - at < 71) break;
    const uint32_t type = rec.u32(at).value_or(0);
    const uint32_t len = rec.u32(at + 4).value_or(0);
    if (type == 0 || type == 0xFFFFFFFF || len == 0) break;
    auto attr = rec.sub(at, std::min<size_t>(len, recBytes - at));
    if (!attr) break;
    const bool resident = attr->u8(8).value_or(0) != 1;
    const size_t remaining = recBytes - at;
    switch (type) {
      case kAttrStandardInfo:
        if (auto v = attr->sub(attr->u16(20).value_or(0), 16); v && base) {
          n.created = PackFileTime(v->u64(0).value_or(0));
          n.modified = PackFileTime(v->u64(8).value_or(0));
          w.stdInfo = true;
        }
        break;
      case kAttrAttributeList:
        if (base) w.listAt = at;
        break;
      case kAttrFileName: {
        uint32_t parent = 0;
        uint16_t pseq = 0;
        uint8_t ns = 0;
        std::string nm;
        if (resident && ReadFileName(*attr, parent, pseq, ns, nm)) {
          ChooseName(w.name, parent, pseq, ns, std::move(nm));
          if (auto v = attr->sub(attr->u16(20).value_or(0), 66)) w.nameSize = std::max(w.nameSize, v->u64(48).value_or(0));
        }
        break;
      }
      case kAttrData: {
        if (at == firstAttr) w.firstIsData = true;
        if (attr->u8(9).value_or(1) != 0) break;  // a named stream, not the file's data
        DataPiece d;
        d.recordLba = recordLba;
        if (resident) {
          d.resident = true;
          const uint32_t vlen = attr->u32(16).value_or(0);
          const uint16_t voff = attr->u16(20).value_or(0);
          d.size = (vlen > remaining || voff >= remaining) ? 0 : vlen;
          d.initialized = d.size;
        } else if (remaining >= 56) {
          d.lowestVcn = attr->u64(16).value_or(0);
          d.size = attr->u64(48).value_or(0);
          d.initialized = attr->u64(56).value_or(d.size);
          d.compressed = IsCompressedData(*attr);
          const uint16_t runOff = attr->u16(32).value_or(0);
          if (runOff < len && len <= remaining) d.runList.assign(attr->data() + runOff, attr->data() + len);
        } else {
          break;
        }
        w.pieces.push_back(std::move(d));
        break;
      }
      case kAttrIndexAllocation:
        if (!resident && spc) {
          std::vector<NtfsRun> runs;
          if (DecodeRunList(attr->from(attr->u16(32).value_or(0)), runs, 1024))
            for (const auto& e : RunsToExtents(runs, part.startLba, spc))
              if (e.sectorCount < 16ull * spc && e.firstLba < kNowhereLba)
                for (uint64_t i = 0; i < e.sectorCount / spc; ++i) out.indexBlockSectors.push_back(e.firstLba + i * spc);
        }
        break;
      default:
        break;
    }
    at += len;
  }
}

// Walks the extension records that the base record's attribute list names.
// Each must name this record as its base: a record reused by another file
// since is not taken.
void FollowAttributeList(const PartInfo& part, ByteView rec, uint32_t number, const RecordSource& rs, FileNode& n,
                         RecordWalk& w, ParsedRecord& out) {
  std::vector<uint8_t> list;
  if (!ReadAttributeValue(*rs.source, rs.geometry, rec, kAttrAttributeList, 256u << 10, list)) return;  // real lists stay far smaller
  std::vector<uint32_t> records;
  for (const auto& e : ParseAttributeList(ByteView(list.data(), list.size())))
    if (e.record != number && std::find(records.begin(), records.end(), e.record) == records.end()) records.push_back(e.record);
  std::vector<uint8_t> ext;
  for (size_t i = 0; i < records.size() && i < 4096; ++i) {
    uint64_t lba = 0;
    if (!ReadMftRecord(rs, records[i], ext, lba)) continue;
    ByteView er(ext.data(), ext.size());
    const uint16_t firstAttr = er.u16(20).value_or(0);
    if (er.u32(32).value_or(0) != number || firstAttr == 0 || firstAttr >= 512) continue;
    WalkAttributes(part, er, lba, false, n, w, out);
  }
}

}  // namespace

bool ParseFileRecord(const PartInfo& part, ByteView rec, uint64_t recordLba, const NtfsParseOptions& options,
                     ParsedRecord& out, const RecordSource* more) {
  out = ParsedRecord{};
  const uint32_t number = rec.u32(44).value_or(~0u);
  const uint16_t firstAttr = rec.u16(20).value_or(0);
  if (!rec.startsWith("FILE") || firstAttr == 0 || firstAttr >= 512 || rec.size() < kFileRecordBytes) return false;
  FileNode& n = out.node;
  // A record number beyond the table's ids still yields a node; it gets a
  // fresh id once the MFT has been read (like the system records).
  n.id = number < kMaxNodeId ? number : 3;
  const uint16_t hdrFlags = rec.u16(22).value_or(0);
  n.flags = static_cast<uint16_t>((hdrFlags & 1 ? kNodeInUse : 0) | (hdrFlags & 2 ? kNodeDirectory : 0));
  out.sequence = rec.u16(16).value_or(0);
  const uint32_t spc = NtfsClusterSectors(part.bootSector.data());
  RecordWalk w;
  WalkAttributes(part, rec, recordLba, true, n, w, out);
  // An extension record names its base record; its attributes are read with
  // the base. (Records whose first attribute is $DATA are taken as extension
  // records too, whatever their header says.)
  const uint32_t base = rec.u32(32).value_or(0);
  if ((base != 0 && base != number) || w.firstIsData) {
    n.flags |= kNodeRemoved;
    n.parentId = base;
    return true;
  }
  if (w.listAt) {
    if (more && more->source) FollowAttributeList(part, rec, number, *more, n, w, out);
    else n.flags |= kNodeAttributeList;  // not followed: only the base record's own data is known
  }
  if (w.name.taken && options.skipMetaFiles && number < 128 && !w.name.name.empty() && w.name.name[0] == '$')
    return false;
  if (w.name.taken) {
    n.name = w.name.name;
    n.parentId = w.name.parent;
    out.parentSequence = w.name.parentSeq;
  }
  if ((n.id == 0 || n.id == 4) && !n.name.empty() && n.name[0] == '$') n.id = 3;
  // The data: the piece at VCN 0 gives the size; a run list split over
  // several records becomes one list of extents.
  std::stable_sort(w.pieces.begin(), w.pieces.end(), [](const auto& a, const auto& b) { return a.lowestVcn < b.lowestVcn; });
  if (!w.pieces.empty() && w.pieces[0].lowestVcn == 0) {
    const DataPiece& d0 = w.pieces[0];
    n.size = d0.size;
    if (d0.resident) {
      n.flags |= kNodeResident;
      n.firstLba = d0.recordLba;
    } else {
      out.initialized = std::min(d0.initialized, d0.size);
      if (d0.compressed) n.flags |= kNodeCompressed;
      std::vector<SectorExtent> extents;
      uint64_t vcn = 0;
      for (const auto& d : w.pieces) {
        std::vector<NtfsRun> runs;
        if (d.resident || d.lowestVcn != vcn || !spc || !DecodeRunList(ByteView(d.runList.data(), d.runList.size()), runs))
          break;  // a piece missing: what follows is not placed
        auto pieceExtents = RunsToExtents(runs, part.startLba, spc);
        const size_t inside = ExtentsInsideVolume(runs, pieceExtents, part.startLba, VolumeSectors(part));
        for (size_t i = 0; i < inside; ++i) {
          extents.push_back(pieceExtents[i]);
          vcn += pieceExtents[i].sectorCount / spc;
        }
        if (inside < pieceExtents.size()) break;
      }
      if (w.pieces.size() == 1 && extents.size() == RunsToExtentsCount(d0.runList)) {
        n.blob = d0.runList;
      } else {
        AppendExtents(n.blob, extents);
        n.flags |= kNodeExtentList;
      }
      // Where the data starts on the disk: a hole is nowhere (a sparse file
      // may begin with one, or be all hole).
      const auto stored =
          std::find_if(extents.begin(), extents.end(), [](const SectorExtent& e) { return e.firstLba < kNowhereLba; });
      n.firstLba = stored == extents.end() ? 0 : stored->firstLba;
    }
  }
  if (n.IsFile() && w.listAt && (w.pieces.empty() || w.pieces[0].lowestVcn != 0) && w.nameSize > 0) {
    // The list names data in a record that could not be read: the size is
    // known from the name, where the data lies is not. Never a whole 0-byte file.
    n.size = w.nameSize;
    n.blob.clear();
    n.firstLba = 0;
    n.flags = static_cast<uint16_t>((n.flags | kNodeExtentList) & ~kNodeResident);
  }
  if (!n.name.empty() && n.IsFile()) n.typeId = static_cast<uint8_t>(TypeIdFromFileName(n.name));
  return !n.name.empty();
}

bool SummariseFileRecord(ByteView rec, FileRecordSummary& s) {
  s = FileRecordSummary{};
  const uint16_t hdr = rec.u16(22).value_or(0);
  s.flags = static_cast<uint8_t>(hdr & 3);
  s.recordNumber = rec.u32(44).value_or(0);
  if (!rec.startsWith("FILE")) return false;
  size_t at = rec.u16(20).value_or(0);
  bool haveStd = false, nameFinal = false, haveName = false, haveData = false;
  for (int guard = 0; guard < 128 && at && at + 8 <= rec.size(); ++guard) {
    const uint32_t type = rec.u32(at).value_or(0);
    const uint32_t len = rec.u32(at + 4).value_or(0);
    if (type == 0 || type == 0xFFFFFFFF || len == 0 || len > rec.size()) break;
    auto attr = rec.sub(at, std::min<size_t>(len, rec.size() - at));
    if (!attr) break;
    const bool resident = attr->u8(8).value_or(0) != 1;
    if (type == kAttrStandardInfo) {
      const uint16_t voff = attr->u16(20).value_or(0xFFFF);
      if (voff > 512) return false;
      if (auto v = attr->sub(voff, 16)) {
        s.created = PackFileTime(v->u64(0).value_or(0));
        s.modified = PackFileTime(v->u64(8).value_or(0));
        haveStd = true;
      }
    } else if (type == kAttrFileName && !nameFinal && resident) {
      uint32_t parent = 0;
      uint16_t pseq = 0;
      uint8_t ns = 0;
      std::string nm;
      if (ReadFileName(*attr, parent, pseq, ns, nm)) {
        s.parentNumber = parent;
        if (ns == 1 || ns == 3 || (ns == 0 && !haveName)) {
          s.name = nm;
          haveName = true;
          nameFinal = ns != 0;
        }
      }
    } else if (type == kAttrData && haveName && !haveData) {
      haveData = true;
      if (!resident) {
        s.size = attr->u64(48).value_or(0);
        s.allocated = attr->u64(40).value_or(0);
        if (IsCompressedData(*attr)) s.flags |= 16;
        const uint16_t runOff = attr->u16(32).value_or(0);
        if (runOff < attr->size() && attr->size() - runOff < kFileRecordBytes)
          s.runList.assign(attr->data() + runOff, attr->data() + attr->size());
        if (s.size > s.allocated && s.size > 0xFFFFFFFFull) s.size &= 0xFFFFFFFFull;
      } else {
        s.flags |= 4;
        const uint32_t vlen = attr->u32(16).value_or(0);
        const uint16_t voff = attr->u16(20).value_or(0);
        s.size = (vlen >= 1 && vlen <= 1023 && voff <= 1023) ? vlen : 0;
      }
    } else if (type == kAttrIndexAllocation) {
      s.flags |= 8;
    }
    at += len;
  }
  return haveStd && haveName;
}

bool NodeFromSummary(const PartInfo& part, const FileRecordSummary& s, uint64_t recordLba, FileNode& n) {
  if (s.name.empty()) return false;
  n = FileNode{};
  n.id = s.recordNumber;
  n.parentId = s.parentNumber;
  n.created = s.created;
  n.modified = s.modified;
  n.size = s.size;
  n.flags = static_cast<uint16_t>((s.flags & 1 ? kNodeInUse : 0) | (s.flags & 2 ? kNodeDirectory : 0) |
                                  (s.flags & 4 ? kNodeResident : 0) | (s.flags & 16 ? kNodeCompressed : 0));
  n.name = s.name;
  if (n.IsFile()) n.typeId = static_cast<uint8_t>(TypeIdFromFileName(n.name));
  n.blob = s.runList;
  if (n.flags & kNodeResident) {
    n.firstLba = recordLba;
  } else {
    std::vector<NtfsRun> runs;
    const uint32_t spc = NtfsClusterSectors(part.bootSector.data());
    // The first run that is stored: a sparse file may begin with a hole.
    if (spc && DecodeRunList(ByteView(n.blob.data(), n.blob.size()), runs, 4096))
      for (const auto& e : RunsToExtents(runs, part.startLba, spc))
        if (e.firstLba < kNowhereLba) {
          n.firstLba = e.firstLba;
          break;
        }
  }
  return true;
}

bool MakeSingleRunList(uint32_t spc, uint64_t start, FileNode& n) {
  if (spc == 0 || n.firstLba < start || (n.firstLba - start) % spc || n.size == 0) return false;
  const uint64_t lcn = (n.firstLba - start) / spc;
  const uint64_t clusters = (n.size + static_cast<uint64_t>(spc) * 512 - 1) / (static_cast<uint64_t>(spc) * 512);
  auto width = [](uint64_t v) {
    int b = 1;
    while (b < 8 && (v >> (8 * b)) != 0) ++b;
    if (b < 8 && ((v >> (8 * b - 8)) & 0x80)) ++b;  // keep it from reading as negative
    return b;
  };
  const int lb = width(clusters), ob = width(lcn);
  if (lb + ob > 15) return false;
  std::vector<uint8_t> list(lb + ob > 7 ? 16 : 8, 0);
  list[0] = static_cast<uint8_t>((ob << 4) | lb);
  for (int i = 0; i < lb; ++i) list[1 + i] = static_cast<uint8_t>(clusters >> (8 * i));
  for (int i = 0; i < ob; ++i) list[1 + lb + i] = static_cast<uint8_t>(lcn >> (8 * i));
  n.blob = list;
  return true;
}

void ResolveAttributeLists(PartInfo& p) {
  // The attribute lists were followed while the records were parsed; what
  // is left are the extension records themselves, which are never shown.
  for (uint32_t id = 1; id < p.nodeCount; ++id)
    if (FileNode* ext = GetNode(p, id, true); ext && (ext->flags & kNodeRemoved)) ClearNode(p, id);
}

}  // namespace kestrun
