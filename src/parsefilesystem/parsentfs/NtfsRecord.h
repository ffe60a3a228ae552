// NTFS at the level of single records: the update-sequence repair of FILE
// records, attribute lookup, run lists, the location of the MFT and of its
// records, and reading the value of an attribute.
//
// FILE record (1024 bytes, two sectors):
//   0   4  "FILE"              20  2  first attribute offset
//   22  2  flags (1 in use, 2 directory)
//   44  4  record number       50, 52  update-sequence words for the two sector ends
// Attribute header:
//   0   4  type (0 or 0xFFFFFFFF ends)   4  4  length   8  1  non-resident
//   16  4  value length (resident)       20 2  value offset (resident)
//   32  2  run-list offset (non-resident) 40 8 allocated size   48 8 real size
// Run list: header byte H, then H&15 bytes of length and H>>4 bytes of signed
// cluster offset relative to the previous run; H = 0 ends; no offset = sparse.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/ByteView.h"
#include "io/SectorSource.h"

namespace kestrun {

constexpr uint32_t kFileRecordBytes = 1024;
constexpr uint32_t kAttrStandardInfo = 0x10;
constexpr uint32_t kAttrAttributeList = 0x20;
constexpr uint32_t kAttrFileName = 0x30;
constexpr uint32_t kAttrVolumeName = 0x60;
constexpr uint32_t kAttrData = 0x80;
constexpr uint32_t kAttrIndexAllocation = 0xA0;
constexpr uint64_t kSparseRun = 1ULL << 48;

struct NtfsRun {
  int64_t offset = 0;  // clusters, relative to the previous run; kSparseRun for a hole
  uint64_t length = 0; // clusters
};

struct SectorExtent {
  uint64_t firstLba = 0;
  uint64_t sectorCount = 0;
};

// The fixed repair: the words at 50 and 52 go over bytes 510 and 1022.
// Every sector of a record written whole ends with the sequence number at
// 48; a later sector that does not is not the record's (a torn write, or a
// record read across the end of an MFT piece): it is cleared, so that what
// stood there is not taken for the record's attributes. False then.
bool ApplyFixedUpdateSequence(uint8_t* record);
// The repair for a record of any size: 1,024-byte records get the fixed
// repair; larger ones (4 KiB on volumes with 4 KiB sectors) take their
// update-sequence array from the header, one word per 512 bytes.
bool ApplyUpdateSequence(uint8_t* record, uint32_t recordBytes);
bool ReadFileRecords(SectorSource& source, uint64_t lba, uint32_t count, std::vector<uint8_t>& out,
                     uint32_t recordBytes = kFileRecordBytes);

// Offset of the first attribute of `type` at or after `from` (0: the
// record's first attribute); stops at a length of 0 or above 1024, or at
// the record's end.
std::optional<size_t> FindAttribute(ByteView record, uint32_t type, size_t from = 0);

// Decodes a run list; stops at its end marker, at the end of the bytes, or
// after maxRuns runs. False when no run was decoded.
bool DecodeRunList(ByteView bytes, std::vector<NtfsRun>& runs, size_t maxRuns = 65536);
// Runs to sectors on a partition starting at startLba. Holes map to LBAs at
// or above 2^48, which read as zeros.
std::vector<SectorExtent> RunsToExtents(const std::vector<NtfsRun>& runs, uint64_t startLba, uint32_t sectorsPerCluster);

// How many of the extents, from the first, are holes or lie inside the
// volume [startLba, startLba + totalSectors); a run list bent by damage
// (a negative or huge offset) is cut at its first run outside. totalSectors
// 0: the volume's size is not known, nothing is cut.
size_t ExtentsInsideVolume(const std::vector<NtfsRun>& runs, const std::vector<SectorExtent>& extents, uint64_t startLba,
                           uint64_t totalSectors);

// All counts in 512-byte sectors, whatever the volume's own sector size.
struct NtfsGeometry {
  uint64_t startLba = 0;
  uint32_t sectorsPerCluster = 0;
  uint32_t recordBytes = kFileRecordBytes;
  uint64_t totalSectors = 0;
  uint64_t mftCluster = 0;
  uint64_t mftMirrorCluster = 0;
  uint32_t RecordSectors() const { return recordBytes / 512; }
};
NtfsGeometry ReadNtfsGeometry(const uint8_t* bootSector, uint64_t startLba);

// Record 0 ($MFT) at lba: the extents of the MFT from its $DATA run list.
bool ReadMftExtents(SectorSource& source, const NtfsGeometry& g, uint64_t lba, std::vector<SectorExtent>& extents);
// At the MFT cluster, else at the mirror.
bool LocateMft(SectorSource& source, const NtfsGeometry& g, std::vector<SectorExtent>& extents);
// Records are numbered by their byte offset in the MFT, across its extents:
// where clusters are smaller than a record (512-byte clusters, 1 KiB
// records), an extent may end mid-record and the record go on at the start
// of the next. MftRecordLba gives the record's first sector; MftRecordPieces
// all its sectors, in order (empty when the extents end before it).
std::optional<uint64_t> MftRecordLba(const std::vector<SectorExtent>& extents, uint64_t recordNumber,
                                     uint32_t recordSectors = 2);
std::vector<SectorExtent> MftRecordPieces(const std::vector<SectorExtent>& extents, uint64_t recordNumber,
                                          uint32_t recordSectors = 2);
// The sectors of the record whose first sector is `lba`: through the
// extents when one of them holds it, else the record's own contiguous ones.
std::vector<SectorExtent> RecordPiecesAt(const std::vector<SectorExtent>& extents, uint64_t lba, uint32_t recordSectors);
// Reads one record from its pieces and repairs it; false when a piece lies
// in a hole, or cannot be read, or the pieces do not make one record.
bool ReadRecordPieces(SectorSource& source, const std::vector<SectorExtent>& pieces, std::vector<uint8_t>& out,
                      uint32_t recordBytes);

// An attribute list entry: which record holds an attribute, and for an
// attribute split over several records, the first cluster (VCN) it covers.
struct AttributeListEntry {
  uint32_t type = 0;
  uint8_t nameLength = 0;  // 0: the unnamed attribute (the file's own data)
  uint64_t lowestVcn = 0;
  uint32_t record = 0;     // low 32 bits of the record reference
};
// Entries follow one another by their own lengths; a length that does not
// fit ends the walk.
std::vector<AttributeListEntry> ParseAttributeList(ByteView list);

// Where extension records and attribute lists stored outside their record
// are read from, while a whole MFT is parsed.
struct RecordSource {
  SectorSource* source = nullptr;
  NtfsGeometry geometry;
  const std::vector<SectorExtent>* mft = nullptr;
};
// The repaired record `number` of the MFT and its sector; false when it
// cannot be read or does not carry the "FILE" signature.
bool ReadMftRecord(const RecordSource& rs, uint32_t number, std::vector<uint8_t>& record, uint64_t& lba);

// The value of the first attribute of `type` in a repaired record, resident or
// not (non-resident data read through the source), at most maxBytes.
bool ReadAttributeValue(SectorSource& source, const NtfsGeometry& g, ByteView record, uint32_t type, size_t maxBytes,
                        std::vector<uint8_t>& out);

}  // namespace kestrun
