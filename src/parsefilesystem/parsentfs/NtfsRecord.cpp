/*
 * Turns raw sectors into repaired FILE records and finds a way from a boot sector to the MFT, its
 * records and their attribute values. ReadNtfsGeometry supplies the units; LocateMft uses them to
 * read record 0 and turn its run list into sector extents, through which the later functions map
 * record numbers to sectors and back. Records are repaired as they are read, before any attribute
 * is searched, because attributes may cover the sector ends that the repair restores. No state is
 * kept between calls: the caller holds the geometry and the extents.
 */
#include "parsefilesystem/parsentfs/NtfsRecord.h"

#include <algorithm>
#include <cstring>

#include "parsefilesystem/parsentfs/NtfsGeometry.h"

namespace kestrun {

bool ApplyFixedUpdateSequence(uint8_t* r) {
  // Compared before the lines below overwrite bytes 1022 and 1023. The first sector's end is not
  // checked, so false speaks of the second sector alone.
  const bool whole = r[1022] == r[48] && r[1023] == r[49];
  r[510] = r[50];
  r[511] = r[51];
  r[1022] = r[52];
  r[1023] = r[53];
  if (!whole) std::memset(r + 512, 0, 512);
  return whole;
}

bool ApplyUpdateSequence(uint8_t* r, uint32_t bytes) {
  if (bytes <= kFileRecordBytes) return ApplyFixedUpdateSequence(r);
  const uint32_t blocks = bytes / 512;
  // The count includes the sequence number itself: a 4,096-byte record has 8 blocks and needs a
  // count of 9. The whole array must lie in the first 512 bytes.
  uint32_t at = static_cast<uint32_t>(r[4] | (r[5] << 8));
  const uint32_t count = static_cast<uint32_t>(r[6] | (r[7] << 8));
  // An array that does not fit the record is taken where the fixed repair
  // takes it.
  if (count != blocks + 1 || at % 2 || at + 2 * count > 512) at = 48;
  for (uint32_t i = 0; i < blocks; ++i) {
    // Block 0 is repaired unchecked. The first later block without the sequence number is cleared
    // together with everything after it, while the blocks before it stay repaired: a mismatch at
    // block 3 of 8 zeroes bytes 1,536 to 4,095.
    if (i > 0 && (r[512 * i + 510] != r[at] || r[512 * i + 511] != r[at + 1])) {
      std::memset(r + 512 * i, 0, 512 * static_cast<size_t>(blocks - i));
      return false;
    }
    r[512 * i + 510] = r[at + 2 + 2 * i];
    r[512 * i + 511] = r[at + 3 + 2 * i];
  }
  return true;
}

// True does not vouch for each record: the repair results are dropped and no signature is tested,
// so callers look for "FILE" themselves.
bool ReadFileRecords(SectorSource& source, uint64_t lba, uint32_t count, std::vector<uint8_t>& out, uint32_t recordBytes) {
  if (recordBytes < kFileRecordBytes || recordBytes % 512) recordBytes = kFileRecordBytes;
  out.assign(static_cast<size_t>(count) * recordBytes, 0);
  // Of several records, those with an unreadable sector fail their update
  // sequence or signature on their own; the others are kept.
  if (!ReadSectorsToEnd(source, lba, count * (recordBytes / 512), out.data()) &&
      (count == 1 || platform::IsDeviceGoneError(source.lastError)))
    return false;
  for (uint32_t i = 0; i < count; ++i) ApplyUpdateSequence(out.data() + static_cast<size_t>(i) * recordBytes, recordBytes);
  return true;
}

std::optional<size_t> FindAttribute(ByteView rec, uint32_t type, size_t from) {
  // Offset 0 is the record's own header, so it can stand for "start at the first attribute". To
  // continue after a hit, pass its offset plus its length; passing the hit itself finds it again.
  size_t at = from ? from : rec.u16(20).value_or(0);
  if (at == 0) return std::nullopt;
  for (int guard = 0; guard < 256; ++guard) {
    auto t = rec.u32(at);
    auto len = rec.u32(at + 4);
    // A length of 0 would hold the walk in place. The length is compared with the view's size
    // without adding the offset, so a returned attribute may still reach past the end; callers
    // check that through sub().
    if (!t || !len || *t == 0 || *t == 0xFFFFFFFF || *len == 0 || *len > rec.size()) return std::nullopt;
    if (*t == type) return at;
    at += *len;
  }
  return std::nullopt;
}

bool DecodeRunList(ByteView b, std::vector<NtfsRun>& runs, size_t maxRuns) {
  runs.clear();
  size_t at = 0;
  while (runs.size() < maxRuns) {
    auto h = b.u8(at);
    if (!h || *h == 0) break;
    // A nibble can say up to 15 bytes; the cap at 8 keeps the shifts below within 64 bits.
    const size_t lenBytes = std::min<size_t>(*h & 0x0F, 8);
    const size_t offBytes = std::min<size_t>(*h >> 4, 8);
    // A run cut off by the end of the bytes is dropped while those before it stay, so true can
    // also mean a shortened list.
    if (!b.has(at + 1, lenBytes + offBytes)) break;
    uint64_t length = 0;
    for (size_t i = 0; i < lenBytes; ++i) length |= static_cast<uint64_t>(b.data()[at + 1 + i]) << (8 * i);
    NtfsRun run;
    run.length = length;
    if (offBytes == 0) {
      run.offset = static_cast<int64_t>(kSparseRun);
    } else {
      uint64_t off = 0;
      for (size_t i = 0; i < offBytes; ++i) off |= static_cast<uint64_t>(b.data()[at + 1 + lenBytes + i]) << (8 * i);
      // The offset is signed in its own width. Bytes 11 08 F0 give length 8 and offset 0xF0, which
      // becomes -16: 16 clusters before the previous run's start. With 8 bytes there is nothing to
      // extend, and a shift by 64 would be undefined.
      if (offBytes < 8 && (off >> (8 * offBytes - 1)) & 1) off |= ~0ULL << (8 * offBytes);  // sign-extend
      run.offset = static_cast<int64_t>(off);
    }
    runs.push_back(run);
    at += 1 + lenBytes + offBytes;
  }
  return !runs.empty();
}

std::vector<SectorExtent> RunsToExtents(const std::vector<NtfsRun>& runs, uint64_t startLba, uint32_t spc) {
  std::vector<SectorExtent> out;
  uint64_t k = 0;  // running cluster number; wraps harmlessly on hostile offsets
  for (const auto& r : runs) {
    SectorExtent e;
    if (r.offset == static_cast<int64_t>(kSparseRun)) {
      // A hole does not move k, so the next run's offset still counts from the last run that had
      // one.
      e.firstLba = startLba + (k + kSparseRun) * spc;
    } else {
      // With startLba 2048 and 8 sectors per cluster, offsets 100 and then -20 put k at 100 and
      // 80, so the extents start at LBA 2848 and 2688.
      k += static_cast<uint64_t>(r.offset);
      e.firstLba = startLba + k * spc;
    }
    e.sectorCount = r.length * spc;
    out.push_back(e);
  }
  return out;
}

size_t ExtentsInsideVolume(const std::vector<NtfsRun>& runs, const std::vector<SectorExtent>& extents, uint64_t startLba,
                           uint64_t totalSectors) {
  if (totalSectors == 0) return extents.size();
  for (size_t i = 0; i < extents.size() && i < runs.size(); ++i) {
    const SectorExtent& e = extents[i];
    if (runs[i].offset == static_cast<int64_t>(kSparseRun)) continue;  // a hole
    // Written with subtractions, since firstLba + sectorCount could wrap on a damaged run. In a
    // volume of 1,000 sectors, an extent starting 900 in may have 100 sectors but not 101.
    if (e.firstLba < startLba || e.firstLba - startLba > totalSectors || e.sectorCount > totalSectors - (e.firstLba - startLba))
      return i;
  }
  return extents.size();
}

NtfsGeometry ReadNtfsGeometry(const uint8_t* s, uint64_t startLba) {
  ByteView b(s, 512);
  NtfsGeometry g;
  g.startLba = startLba;
  // Stays 0 when the boot fields are invalid, which users must test before dividing by it or
  // mapping clusters. An unusable record size instead leaves the default of 1,024 bytes.
  g.sectorsPerCluster = NtfsClusterSectors(s);
  if (const uint32_t r = NtfsRecordBytes(s)) g.recordBytes = r;
  g.totalSectors = NtfsVolumeSectors(s);
  g.mftCluster = b.u64(48).value_or(0);
  g.mftMirrorCluster = b.u64(56).value_or(0);
  return g;
}

namespace {

// The runs of the unnamed, non-resident $DATA of a record that starts at
// VCN `vcn`; false when there is none.
bool MftDataRuns(ByteView r, uint64_t vcn, std::vector<NtfsRun>& runs) {
  for (auto at = FindAttribute(r, kAttrData); at; at = FindAttribute(r, kAttrData, *at + r.u32(*at + 4).value_or(0))) {
    // The defaults for missing fields are picked to fail the test, so a header cut off by the
    // record's end is passed over, as are resident and named $DATA.
    if (r.u8(*at + 8).value_or(0) != 1 || r.u8(*at + 9).value_or(1) != 0 || r.u64(*at + 16).value_or(~0ull) != vcn)
      continue;
    const uint32_t len = r.u32(*at + 4).value_or(0);
    const uint16_t runOff = r.u16(*at + 32).value_or(0);
    if (runOff >= len || len - runOff <= 2) return false;
    auto runBytes = r.sub(*at + runOff, len - runOff);
    return runBytes && DecodeRunList(*runBytes, runs);
  }
  return false;
}

}  // namespace

std::vector<AttributeListEntry> ParseAttributeList(ByteView list) {
  std::vector<AttributeListEntry> out;
  for (size_t at = 0; list.has(at, 26);) {
    const uint16_t len = list.u16(at + 4).value_or(0);
    // 26 bytes is the fixed part of an entry; accepting less, above all 0, could stall the walk.
    if (len < 26 || !list.has(at, len)) break;
    AttributeListEntry e;
    e.type = list.u32(at).value_or(0);
    if (e.type == 0 || e.type == 0xFFFFFFFF) break;
    e.nameLength = list.u8(at + 6).value_or(0);
    e.lowestVcn = list.u64(at + 8).value_or(0);
    e.record = list.u32(at + 16).value_or(0);
    out.push_back(e);
    at += len;
  }
  return out;
}

bool ReadMftRecord(const RecordSource& rs, uint32_t number, std::vector<uint8_t>& record, uint64_t& lba) {
  if (!rs.source || !rs.mft) return false;
  const auto pieces = MftRecordPieces(*rs.mft, number, rs.geometry.RecordSectors());
  for (const auto& piece : pieces)
    if (piece.firstLba >= kNowhereLba || piece.firstLba + piece.sectorCount - 1 > rs.source->LastLba) return false;
  if (pieces.empty()) return false;
  // Set before the read, so lba can change even when the result is false.
  lba = pieces[0].firstLba;
  return ReadRecordPieces(*rs.source, pieces, record, rs.geometry.recordBytes) &&
         ByteView(record.data(), record.size()).startsWith("FILE");
}

// Needs a nonzero sectorsPerCluster, which LocateMft checks. Once record 0 has given runs the
// result is true; trouble in the extension records merely leaves the extents shorter.
bool ReadMftExtents(SectorSource& source, const NtfsGeometry& g, uint64_t lba, std::vector<SectorExtent>& extents) {
  std::vector<uint8_t> rec;
  if (!ReadFileRecords(source, lba, 1, rec, g.recordBytes)) return false;
  ByteView r(rec.data(), rec.size());
  if (!r.startsWith("FILE")) return false;
  std::vector<NtfsRun> runs;
  if (!MftDataRuns(r, 0, runs)) return false;
  extents = RunsToExtents(runs, g.startLba, g.sectorsPerCluster);
  // A large, fragmented MFT continues its run list in extension records that
  // its attribute list names; they lie in the part already known.
  std::vector<uint8_t> list;
  if (!FindAttribute(r, kAttrAttributeList) || !ReadAttributeValue(source, g, r, kAttrAttributeList, 1u << 20, list))
    return true;
  std::vector<AttributeListEntry> pieces;
  for (const auto& e : ParseAttributeList(ByteView(list.data(), list.size())))
    if (e.type == kAttrData && e.nameLength == 0 && e.lowestVcn != 0) pieces.push_back(e);
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.lowestVcn < b.lowestVcn; });
  // Lookups use this copy because extents grows in the loop below. An extension record outside the
  // first run list is therefore not found and ends the loop.
  const std::vector<SectorExtent> first = extents;
  RecordSource rs{&source, g, &first};
  uint64_t vcn = 0;
  for (const auto& ex : extents) vcn += ex.sectorCount / g.sectorsPerCluster;
  // If the known extents cover 1,000 clusters, the next piece must start at VCN 1,000 and its
  // record must name record 0 as its base (offset 32). The first failure ends the loop: records
  // are numbered by position, so skipping a piece would shift all those after it.
  for (const auto& e : pieces) {
    std::vector<uint8_t> ext;
    uint64_t extLba = 0;
    std::vector<NtfsRun> more;
    // Each piece must continue exactly where the known ones end.
    if (e.lowestVcn != vcn || !ReadMftRecord(rs, e.record, ext, extLba) ||
        ByteView(ext.data(), ext.size()).u32(32).value_or(0) != 0 || !MftDataRuns(ByteView(ext.data(), ext.size()), vcn, more))
      break;
    for (const auto& x : RunsToExtents(more, g.startLba, g.sectorsPerCluster)) {
      extents.push_back(x);
      vcn += x.sectorCount / g.sectorsPerCluster;
    }
  }
  return true;
}

bool LocateMft(SectorSource& source, const NtfsGeometry& g, std::vector<SectorExtent>& extents) {
  if (g.sectorsPerCluster == 0) return false;
  // The mirror's copy of record 0 describes the main MFT, so either way the extents are those of
  // the MFT itself.
  return ReadMftExtents(source, g, g.startLba + g.mftCluster * g.sectorsPerCluster, extents) ||
         ReadMftExtents(source, g, g.startLba + g.mftMirrorCluster * g.sectorsPerCluster, extents);
}

std::vector<SectorExtent> MftRecordPieces(const std::vector<SectorExtent>& extents, uint64_t n, uint32_t recordSectors) {
  const uint64_t per = recordSectors ? recordSectors : 2;
  std::vector<SectorExtent> pieces;
  // Keeps n * per from overflowing.
  if (n > (1ULL << 40)) return pieces;
  uint64_t at = n * per;  // sectors into the MFT
  uint64_t left = per;
  for (const auto& e : extents) {
    // An extent this long is an open-ended guess: the rest lies in it.
    if (e.sectorCount >= (1ULL << 33)) {
      pieces.push_back({e.firstLba + at, left});
      return pieces;
    }
    if (at >= e.sectorCount) {
      at -= e.sectorCount;
      continue;
    }
    // With 2-sector records and extents of 3 sectors at LBA 100 and 5 at LBA 200, record 1 starts
    // 2 sectors in: it takes one sector at 102 and one at 200.
    const uint64_t take = std::min(left, e.sectorCount - at);
    pieces.push_back({e.firstLba + at, take});
    left -= take;
    at = 0;
    if (left == 0) return pieces;
  }
  pieces.clear();  // the extents end inside the record, or before it
  return pieces;
}

std::optional<uint64_t> MftRecordLba(const std::vector<SectorExtent>& extents, uint64_t n, uint32_t recordSectors) {
  const auto pieces = MftRecordPieces(extents, n, recordSectors);
  // Also empty when the record's start is known but the extents end before its last sector.
  if (pieces.empty()) return std::nullopt;
  return pieces[0].firstLba;
}

std::vector<SectorExtent> RecordPiecesAt(const std::vector<SectorExtent>& extents, uint64_t lba, uint32_t recordSectors) {
  const uint64_t per = recordSectors ? recordSectors : 2;
  uint64_t before = 0;  // sectors of the MFT ahead of the extent holding lba
  for (const auto& e : extents) {
    if (e.firstLba < kNowhereLba && lba >= e.firstLba && lba - e.firstLba < e.sectorCount) {
      // The reverse of MftRecordPieces. In the example there, LBA 102 is 2 sectors in and gives
      // record 1 with both pieces; LBA 200 is 3 sectors in, no record start, and is returned as
      // two contiguous sectors.
      const uint64_t at = before + (lba - e.firstLba);
      if (at % per == 0) return MftRecordPieces(extents, at / per, recordSectors);
      break;  // not where a record starts: taken as it lies
    }
    // Holes count too, since they take up record numbers; the cap keeps a damaged length from
    // overflowing the sum.
    before += std::min<uint64_t>(e.sectorCount, 1ULL << 40);
  }
  return {SectorExtent{lba, per}};
}

bool ReadRecordPieces(SectorSource& source, const std::vector<SectorExtent>& pieces, std::vector<uint8_t>& out,
                      uint32_t recordBytes) {
  if (recordBytes < kFileRecordBytes || recordBytes % 512) recordBytes = kFileRecordBytes;
  if (pieces.size() == 1) return ReadFileRecords(source, pieces[0].firstLba, 1, out, recordBytes);
  out.assign(recordBytes, 0);
  uint64_t done = 0;
  for (const auto& piece : pieces) {
    // The second test keeps the pieces from writing past the end of out.
    if (piece.firstLba >= kNowhereLba || piece.sectorCount > recordBytes / 512 - done) return false;
    if (!ReadSectorsToEnd(source, piece.firstLba, static_cast<uint32_t>(piece.sectorCount), out.data() + done * 512))
      return false;
    done += piece.sectorCount;
  }
  if (done != recordBytes / 512) return false;
  ApplyUpdateSequence(out.data(), recordBytes);
  return true;
}

bool ReadAttributeValue(SectorSource& source, const NtfsGeometry& g, ByteView rec, uint32_t type, size_t maxBytes,
                        std::vector<uint8_t>& out) {
  out.clear();
  auto at = FindAttribute(rec, type);
  if (!at) return false;
  const uint32_t len = rec.u32(*at + 4).value_or(0);
  auto attr = rec.sub(*at, len);
  if (!attr) return false;
  if (attr->u8(8).value_or(0) != 1) {  // resident
    const uint32_t vlen = attr->u32(16).value_or(0);
    const uint16_t voff = attr->u16(20).value_or(0);
    auto v = attr->sub(voff, vlen);
    if (!v) return false;
    // A value longer than maxBytes is cut and still counts as success.
    out.assign(v->data(), v->data() + std::min<size_t>(v->size(), maxBytes));
    return true;
  }
  const uint64_t realSize = attr->u64(48).value_or(0);
  const uint16_t runOff = attr->u16(32).value_or(0);
  if (runOff >= len || g.sectorsPerCluster == 0) return false;
  std::vector<NtfsRun> runs;
  if (!DecodeRunList(attr->from(runOff), runs)) return false;
  // The value cannot be longer than its runs, nor than the device holds.
  const auto extents = RunsToExtents(runs, g.startLba, g.sectorsPerCluster);
  // Adds up what the runs can deliver, so that a damaged real size cannot make the reserve below
  // ask for huge memory.
  uint64_t onDevice = 0;
  for (const auto& e : extents) {
    if (e.firstLba >= kNowhereLba) {
      onDevice += std::min<uint64_t>(e.sectorCount, 1ull << 40) * 512;  // holes read as zeros
    } else if (e.firstLba <= source.LastLba) {
      onDevice += std::min<uint64_t>(e.sectorCount, source.LastLba - e.firstLba + 1) * 512;
    }
    if (onDevice >= realSize) break;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>({realSize, maxBytes, onDevice}));
  out.reserve(want);
  std::vector<uint8_t> chunk;
  for (const auto& e : extents) {
    if (out.size() >= want) break;
    // Rounded up to whole sectors: 5,000 wanted bytes take 10 sectors, and the 5,120 bytes read
    // are trimmed to 5,000 on insertion.
    uint64_t left = (want - out.size() + 511) / 512;
    uint64_t sectors = std::min(e.sectorCount, left);
    for (uint64_t done = 0; done < sectors;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sectors - done, 2048));
      chunk.resize(static_cast<size_t>(n) * 512);
      if (!ReadSectorsToEnd(source, e.firstLba + done, n, chunk.data())) return false;
      const size_t take = std::min(chunk.size(), want - out.size());
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(take));
      done += n;
    }
  }
  // Measured against want, not the real size: a value shortened by maxBytes or by the device's end
  // also returns true.
  return out.size() == want;
}

}  // namespace kestrun
