// The content check of MP4, MOV, 3GP and M4A files. A clip whose bytes are
// its own has boxes that chain from its first byte to its last, a movie box
// whose sample tables place every sample inside a media-data box, and, in an
// H.264 or H.265 track, samples made of NAL units whose length prefixes add
// up to the sample's size. A cluster of another file inside the media data
// breaks that chain at the first sample it touches.
//
//   box header   0  size (32-bit BE; 1: a 64-bit size follows at 8; 0: to the end)
//                4  type (four characters)
//   stsz         12 sample size (0: per sample), 16 count, 20 sizes
//   stz2         15 field size (4, 8, 16), 16 count, 20 sizes
//   stsc         12 count, 16 entries of (first chunk, samples per chunk, description)
//   stco / co64  12 count, 16 offsets (32 / 64-bit)
#include <algorithm>
#include <cstring>
#include <vector>

#include "content/ContentCheck.h"

namespace kestrun {
namespace {

constexpr uint64_t kMaxSamples = 20000000;

struct Box {
  char type[4];
  uint64_t at = 0;      // of the header, in the file
  uint64_t body = 0;    // where the body starts
  uint64_t end = 0;
};

bool Printable(const char* t) {
  for (int i = 0; i < 4; ++i)
    if (static_cast<uint8_t>(t[i]) < 0x20 || static_cast<uint8_t>(t[i]) > 0x7E) return false;
  return true;
}

// The boxes inside [from, to); false when one does not fit or has no
// four-character type. Only a top-level box may run to the end (size 0).
bool Children(ByteView f, uint64_t from, uint64_t to, std::vector<Box>& out, uint64_t& failedAt, bool top = false) {
  out.clear();
  uint64_t at = from;
  while (at + 8 <= to) {
    const uint64_t size32 = *f.be32(static_cast<size_t>(at));
    Box b;
    std::memcpy(b.type, f.data() + at + 4, 4);
    b.at = at;
    uint64_t size = size32, header = 8;
    if (size32 == 1) {
      const auto large = f.be64(static_cast<size_t>(at + 8));
      if (!large || at + 16 > to) break;
      size = *large;
      header = 16;
    } else if (size32 == 0 && top) {
      size = to - at;
    }
    if (size < header || size > to - at || !Printable(b.type)) {
      failedAt = at;
      return false;
    }
    b.body = at + header;
    b.end = at + size;
    out.push_back(b);
    at = b.end;
  }
  // What is left is too short for a box: only padding of zeros may stand there.
  for (; at < to; ++at)
    if (f.data()[at] != 0) {
      failedAt = at;
      return false;
    }
  return true;
}

const Box* Find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& b : boxes)
    if (std::memcmp(b.type, type, 4) == 0) return &b;
  return nullptr;
}

struct TrackTables {
  uint32_t count = 0;       // samples
  uint64_t fixedSize = 0;   // every sample's size, when the table gives one for all
  std::vector<uint32_t> sizes;  // else each sample's
  std::vector<std::pair<uint32_t, uint32_t>> toChunk;  // first chunk (1-based), samples per chunk
  std::vector<uint64_t> chunks;
  int nalLength = 0;  // 0: no NAL structure to check
  bool hevc = false;
};

bool ReadSizes(ByteView f, const Box& b, bool compact, TrackTables& t) {
  const auto count = f.be32(static_cast<size_t>(b.body + 8));
  if (!count || *count > kMaxSamples) return false;
  t.count = *count;
  std::vector<uint32_t>& out = t.sizes;
  if (!compact) {
    const auto fixed = f.be32(static_cast<size_t>(b.body + 4));
    if (!fixed) return false;
    if (*fixed) {
      // One size for all: no list of millions of equal numbers.
      t.fixedSize = *fixed;
      return true;
    }
    if (b.body + 12 + 4ull * *count > b.end) return false;
    out.resize(*count);
    for (uint32_t i = 0; i < *count; ++i) out[i] = *f.be32(static_cast<size_t>(b.body + 12 + 4ull * i));
    return true;
  }
  const auto field = f.u8(static_cast<size_t>(b.body + 7));
  if (!field || (*field != 4 && *field != 8 && *field != 16)) return false;
  if (b.body + 12 + (uint64_t(*count) * *field + 7) / 8 > b.end) return false;
  out.resize(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    const size_t at = static_cast<size_t>(b.body + 12);
    if (*field == 16) out[i] = *f.be16(at + 2 * i);
    else if (*field == 8) out[i] = f.data()[at + i];
    else out[i] = (f.data()[at + i / 2] >> (i % 2 ? 0 : 4)) & 15;
  }
  return true;
}

// The NAL length size of the track's first sample description, when it is H.264 or H.265.
void ReadCoding(ByteView f, const Box& stsd, TrackTables& t, uint64_t& failedAt) {
  std::vector<Box> entries;
  if (stsd.body + 8 > stsd.end || !Children(f, stsd.body + 8, stsd.end, entries, failedAt) || entries.empty()) return;
  const Box& e = entries.front();
  const bool avc = !std::memcmp(e.type, "avc1", 4) || !std::memcmp(e.type, "avc3", 4);
  const bool hevc = !std::memcmp(e.type, "hvc1", 4) || !std::memcmp(e.type, "hev1", 4);
  if ((!avc && !hevc) || e.body + 78 > e.end) return;
  std::vector<Box> inner;
  uint64_t ignored = 0;
  if (!Children(f, e.body + 78, e.end, inner, ignored)) return;
  if (const Box* c = Find(inner, avc ? "avcC" : "hvcC")) {
    const auto b = f.u8(static_cast<size_t>(c->body + (avc ? 4 : 21)));
    if (b && c->body + (avc ? 5 : 22) <= c->end) {
      t.nalLength = (*b & 3) + 1;
      t.hevc = hevc;
    }
  }
}

// fragmented: the samples may live in movie fragments instead of these tables.
bool ReadTables(ByteView f, const Box& stbl, bool fragmented, TrackTables& t, uint64_t& failedAt) {
  std::vector<Box> boxes;
  if (!Children(f, stbl.body, stbl.end, boxes, failedAt)) return false;
  if (const Box* stsd = Find(boxes, "stsd")) ReadCoding(f, *stsd, t, failedAt);
  const Box* stsz = Find(boxes, "stsz");
  const Box* stz2 = Find(boxes, "stz2");
  const Box* stsc = Find(boxes, "stsc");
  const Box* stco = Find(boxes, "stco");
  const Box* co64 = Find(boxes, "co64");
  failedAt = stbl.at;
  if ((!stsz && !stz2) || !stsc || (!stco && !co64)) return fragmented;
  if (!ReadSizes(f, stsz ? *stsz : *stz2, !stsz, t)) return false;
  const auto entries = f.be32(static_cast<size_t>(stsc->body + 4));
  if (!entries || stsc->body + 8 + 12ull * *entries > stsc->end) return false;
  for (uint32_t i = 0; i < *entries; ++i) {
    const uint32_t first = *f.be32(static_cast<size_t>(stsc->body + 8 + 12ull * i));
    const uint32_t per = *f.be32(static_cast<size_t>(stsc->body + 12 + 12ull * i));
    if (first == 0 || (!t.toChunk.empty() && first <= t.toChunk.back().first)) return false;
    t.toChunk.push_back({first, per});
  }
  const Box& co = stco ? *stco : *co64;
  const auto count = f.be32(static_cast<size_t>(co.body + 4));
  const uint64_t width = stco ? 4 : 8;
  if (!count || co.body + 8 + width * *count > co.end) return false;
  t.chunks.resize(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    const size_t at = static_cast<size_t>(co.body + 8 + width * i);
    t.chunks[i] = stco ? *f.be32(at) : *f.be64(at);
  }
  return true;
}

// mdats in file order, as the top-level walk found them.
bool InMedia(const std::vector<Box>& mdats, uint64_t at, uint64_t size) {
  auto it = std::upper_bound(mdats.begin(), mdats.end(), at, [](uint64_t v, const Box& m) { return v < m.body; });
  if (it == mdats.begin()) return false;
  const Box& m = *(it - 1);
  return at <= m.end && size <= m.end - at;
}

// The NAL units of one sample fill it exactly. budget counts down the units
// walked for the whole file (tracks may all point at the same bytes).
bool NalsFit(ByteView f, uint64_t at, uint64_t size, const TrackTables& t, uint64_t& budget) {
  const uint64_t end = at + size;
  while (at < end) {
    if (budget == 0) return true;  // enough looked at: the rest is taken as it is
    --budget;
    if (end - at < static_cast<uint64_t>(t.nalLength)) return false;
    uint64_t len = 0;
    for (int i = 0; i < t.nalLength; ++i) len = len << 8 | f.data()[at + i];
    at += t.nalLength;
    if (len == 0 || len > end - at) return false;
    if (f.data()[at] & 0x80) return false;  // the forbidden bit of every NAL header
    at += len;
  }
  return true;
}

// Places every sample of the track; the first that lies outside the media
// data, or whose NAL units do not add up, is where the check fails. Work is
// bounded by the tables' own sizes: one step per chunk where all samples
// have one size, one per sample otherwise.
bool SamplesFit(ByteView f, const TrackTables& t, const std::vector<Box>& mdats, uint64_t& nalBudget, uint64_t& failedAt) {
  uint64_t sample = 0;
  for (size_t e = 0; e < t.toChunk.size() && sample < t.count; ++e) {
    const uint64_t firstChunk = t.toChunk[e].first;
    const uint64_t lastChunk = e + 1 < t.toChunk.size() ? t.toChunk[e + 1].first - 1 : t.chunks.size();
    const uint64_t per = t.toChunk[e].second;
    for (uint64_t c = firstChunk; c <= lastChunk && c <= t.chunks.size() && sample < t.count; ++c) {
      uint64_t at = t.chunks[c - 1];
      const uint64_t take = std::min<uint64_t>(per, t.count - sample);
      if (t.fixedSize) {
        const uint64_t bytes = take * t.fixedSize;  // below 2^32 * 2^32
        if (at > f.size() || bytes > f.size() - at || !InMedia(mdats, at, bytes)) {
          failedAt = std::min<uint64_t>(at, f.size());
          return false;
        }
        sample += take;
        continue;
      }
      for (uint64_t k = 0; k < take; ++k, ++sample) {
        const uint64_t size = t.sizes[sample];
        if (at > f.size() || size > f.size() - at || !InMedia(mdats, at, size)) {
          failedAt = std::min<uint64_t>(at, f.size());
          return false;
        }
        if (t.nalLength && size && !NalsFit(f, at, size, t, nalBudget)) {
          failedAt = at;
          return false;
        }
        at += size;
      }
    }
  }
  if (sample < t.count) {
    failedAt = f.size();
    return false;
  }
  return true;
}

ContentCheckResult Fail(uint64_t at, const char* why) { return {ContentVerdict::kFailed, at, why}; }

}  // namespace

ContentCheckResult CheckMp4Content(ByteView f) {
  std::vector<Box> top;
  uint64_t failedAt = 0;
  if (!Children(f, 0, f.size(), top, failedAt, true)) return Fail(failedAt, "its boxes do not chain to its end");
  if (top.empty()) return Fail(0, "no boxes");
  std::vector<Box> mdats;
  for (const Box& b : top)
    if (!std::memcmp(b.type, "mdat", 4)) mdats.push_back(b);
  const Box* moov = Find(top, "moov");
  if (!moov) {
    // Fragmented files carry their samples in movie fragments, which this
    // check does not follow; a file with neither has nothing to play.
    if (Find(top, "moof")) return {ContentVerdict::kPassed, 0, {}};
    return Fail(f.size(), "no movie box");
  }
  std::vector<Box> traks;
  if (!Children(f, moov->body, moov->end, traks, failedAt)) return Fail(failedAt, "the movie box is broken");
  uint64_t nalBudget = f.size() / 4 + 1024;
  const bool fragmented = Find(traks, "mvex") != nullptr;
  for (const Box& trak : traks) {
    if (std::memcmp(trak.type, "trak", 4)) continue;
    // trak / mdia / minf / stbl
    std::vector<Box> level;
    const Box* node = &trak;
    Box held;
    bool found = true;
    for (const char* name : {"mdia", "minf", "stbl"}) {
      if (!Children(f, node->body, node->end, level, failedAt)) return Fail(failedAt, "a track box is broken");
      const Box* next = Find(level, name);
      if (!next) {
        found = false;
        break;
      }
      held = *next;
      node = &held;
    }
    if (!found) continue;
    TrackTables t;
    if (!ReadTables(f, held, fragmented, t, failedAt)) return Fail(failedAt, "a sample table is broken");
    if (!t.fixedSize && t.sizes.size() < t.count) return Fail(held.at, "a sample table is broken");
    if (!SamplesFit(f, t, mdats, nalBudget, failedAt)) return Fail(failedAt, "a sample does not fit the media data");
  }
  return {ContentVerdict::kPassed, 0, {}};
}

}  // namespace kestrun
