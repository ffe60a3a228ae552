#include "parsefilesystem/parsentfs/NtfsRecord.h"

#include <cstring>

#include "parsefilesystem/parsentfs/NtfsGeometry.h"

namespace kestrun {

void ApplyFixedUpdateSequence(uint8_t* r) {
  r[510] = r[50];
  r[511] = r[51];
  r[1022] = r[52];
  r[1023] = r[53];
}

void ApplyUpdateSequence(uint8_t* r, uint32_t bytes) {
  if (bytes <= kFileRecordBytes) {
    ApplyFixedUpdateSequence(r);
    return;
  }
  const uint32_t blocks = bytes / 512;
  uint32_t at = static_cast<uint32_t>(r[4] | (r[5] << 8));
  const uint32_t count = static_cast<uint32_t>(r[6] | (r[7] << 8));
  // An array that does not fit the record is taken where the fixed repair
  // takes it.
  if (count != blocks + 1 || at % 2 || at + 2 * count > 512) at = 48;
  for (uint32_t i = 0; i < blocks; ++i) {
    r[512 * i + 510] = r[at + 2 + 2 * i];
    r[512 * i + 511] = r[at + 3 + 2 * i];
  }
}

bool ReadFileRecords(SectorSource& source, uint64_t lba, uint32_t count, std::vector<uint8_t>& out, uint32_t recordBytes) {
  if (recordBytes < kFileRecordBytes || recordBytes % 512) recordBytes = kFileRecordBytes;
  out.assign(static_cast<size_t>(count) * recordBytes, 0);
  if (!ReadSectorsToEnd(source, lba, count * (recordBytes / 512), out.data())) return false;
  for (uint32_t i = 0; i < count; ++i) ApplyUpdateSequence(out.data() + static_cast<size_t>(i) * recordBytes, recordBytes);
  return true;
}

std::optional<size_t> FindAttribute(ByteView rec, uint32_t type, size_t from) {
  size_t at = from ? from : rec.u16(20).value_or(0);
  if (at == 0) return std::nullopt;
  for (int guard = 0; guard < 256; ++guard) {
    auto t = rec.u32(at);
    auto len = rec.u32(at + 4);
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
    const size_t lenBytes = std::min<size_t>(*h & 0x0F, 8);
    const size_t offBytes = std::min<size_t>(*h >> 4, 8);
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
      e.firstLba = startLba + (k + kSparseRun) * spc;
    } else {
      k += static_cast<uint64_t>(r.offset);
      e.firstLba = startLba + k * spc;
    }
    e.sectorCount = r.length * spc;
    out.push_back(e);
  }
  return out;
}

NtfsGeometry ReadNtfsGeometry(const uint8_t* s, uint64_t startLba) {
  ByteView b(s, 512);
  NtfsGeometry g;
  g.startLba = startLba;
  g.sectorsPerCluster = NtfsClusterSectors(s);
  if (const uint32_t r = NtfsRecordBytes(s)) g.recordBytes = r;
  g.totalSectors = NtfsVolumeSectors(s);
  g.mftCluster = b.u64(48).value_or(0);
  g.mftMirrorCluster = b.u64(56).value_or(0);
  return g;
}

bool ReadMftExtents(SectorSource& source, const NtfsGeometry& g, uint64_t lba, std::vector<SectorExtent>& extents) {
  std::vector<uint8_t> rec;
  if (!ReadFileRecords(source, lba, 1, rec, g.recordBytes)) return false;
  ByteView r(rec.data(), rec.size());
  if (!r.startsWith("FILE")) return false;
  auto at = FindAttribute(r, kAttrData);
  if (!at || r.u8(*at + 8).value_or(0) != 1) return false;
  const uint32_t len = r.u32(*at + 4).value_or(0);
  const uint16_t runOff = r.u16(*at + 32).value_or(0);
  if (runOff >= len || len - runOff <= 2) return false;
  auto runBytes = r.sub(*at + runOff, len - runOff);
  std::vector<NtfsRun> runs;
  if (!runBytes || !DecodeRunList(*runBytes, runs)) return false;
  extents = RunsToExtents(runs, g.startLba, g.sectorsPerCluster);
  return true;
}

bool LocateMft(SectorSource& source, const NtfsGeometry& g, std::vector<SectorExtent>& extents) {
  if (g.sectorsPerCluster == 0) return false;
  return ReadMftExtents(source, g, g.startLba + g.mftCluster * g.sectorsPerCluster, extents) ||
         ReadMftExtents(source, g, g.startLba + g.mftMirrorCluster * g.sectorsPerCluster, extents);
}

std::optional<uint64_t> MftRecordLba(const std::vector<SectorExtent>& extents, uint64_t n, uint32_t recordSectors) {
  const uint64_t per = recordSectors ? recordSectors : 2;
  for (const auto& e : extents) {
    if (e.sectorCount >= (1ULL << 33)) return e.firstLba + per * n;
    const uint64_t records = e.sectorCount / per;
    if (n < records) return e.firstLba + per * n;
    n -= records;
  }
  return std::nullopt;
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
  return out.size() == want;
}

}  // namespace kestrun
