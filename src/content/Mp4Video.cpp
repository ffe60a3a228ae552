// MP4/MOV clips put back together from their sample tables.
//
// While the medium is read, every chunk is searched for the atoms that
// start a clip ("ftyp" at a sector start, and the "mdat" behind it), for
// "moov" atoms (the clip's index), and for the starts of H.264/H.265 NAL
// units (a 4-byte length whose unit header is plausible and whose end is
// followed by another such unit).
//
// After the scan each moov is read and its tables give every sample's
// offset and size in the file. The clip starts at an ftyp whose mdat ends
// where the samples end; from there the samples are followed on the
// medium. A video sample is checked by walking its NAL lengths, which must
// add up to the sample's size exactly. Where a sample does not check, the
// clip went on elsewhere: the next piece is searched among the NAL starts
// found by the scan. Pieces of a file begin on cluster boundaries, both on
// the medium and in the file, so every piece keeps the clip's start offset
// modulo the cluster size, and the file offset where a piece begins is a
// multiple of the cluster size; the cluster size is estimated from the
// starts of all clips found.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>

#include "base/ByteView.h"
#include "content/FileTypes.h"
#include "content/FrameCheck.h"
#include "content/VideoFiles.h"
#include "io/SectorSource.h"

namespace kestrun {
namespace {

constexpr uint64_t kMaxMoov = 32u << 20;
constexpr uint32_t kMaxNal = 16u << 20;
constexpr size_t kMaxNalStarts = size_t{48} << 20;  // 768 MiB of starts: a card of some 700 GB of video
constexpr uint32_t kMaxPicture = 64u << 20;
constexpr uint64_t kMaxSamples = 1u << 22;  // a day and a half of pictures at 30 a second
constexpr uint64_t kSecondsFrom1904To1970 = 2082844800ull;

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The first two bytes of an H.264 or H.265 NAL unit as encoders write them
// into MP4 samples.
bool PlausibleNalHeader(uint8_t h, uint8_t h2) {
  if (h & 0x80) return false;
  const uint8_t avc = h & 0x1F;
  if (avc >= 1 && avc <= 9) return true;
  const uint8_t hevc = (h >> 1) & 0x3F;
  const bool hevcType = hevc <= 9 || (hevc >= 16 && hevc <= 21) || (hevc >= 32 && hevc <= 40);
  return hevcType && (h & 1) == 0 && (h2 & 0xF8) == 0 && (h2 & 7) != 0;
}

// The first slice of a picture: an H.264 slice (types 1 and 5) whose
// first_mb_in_slice is 0, or an H.265 picture slice whose
// first_slice_segment_in_pic_flag is set. Rare enough in other data to be
// taken alone, where a sample is followed by audio rather than another unit.
bool PictureStart(const uint8_t* p) {
  const uint8_t h = p[0];
  if ((h & 0x1F) == 5 && (h & 0x60)) return (p[1] & 0x80) != 0;
  if ((h & 0x1F) == 1 && !(h & 0x80)) return (p[1] & 0x80) != 0;
  const uint8_t hevc = (h >> 1) & 0x3F;
  if (!(h & 0x81) && (hevc <= 9 || (hevc >= 16 && hevc <= 21))) return p[1] == 1 && (p[2] & 0x80) != 0;
  return false;
}

struct NalStart {
  uint64_t at;
  uint32_t length;
  bool operator<(const NalStart& o) const { return at < o.at; }
  bool operator==(const NalStart& o) const { return at == o.at; }
};

struct AtomHit {
  uint64_t offset = 0;  // byte offset on the medium
  uint64_t size = 0;
};

struct FtypHit {
  uint64_t offset = 0;
  uint32_t size = 0;
  bool quickTime = false;  // major brand "qt  "
};

struct Sample {
  uint64_t offset = 0;  // in the file
  uint32_t size = 0;
  bool video = false;
};

struct Moov {
  uint64_t created = 0;  // seconds since 1904
  std::vector<Sample> samples;  // in file order
  uint32_t lengthSize = 4;      // bytes of a NAL length in the video samples
  bool checkable = false;       // video samples are NAL units with lengths
  VideoCodec codec = VideoCodec::kH264;
  std::vector<uint8_t> config;  // the decoder configuration record
  // Its boxes fill it exactly. A moov cut by a piece boundary may still hold
  // its tables whole, with foreign bytes behind them.
  bool whole = false;
  std::string model;
};

// ---- moov parsing ----------------------------------------------------------

struct Box {
  ByteView body;
  char type[5] = {};
};

// The boxes inside `v`, each with its body; stops at the first that does not fit.
std::vector<Box> Children(ByteView v) {
  std::vector<Box> out;
  size_t at = 0;
  while (at + 8 <= v.size() && out.size() < 4096) {
    uint64_t size = *v.be32(at);
    size_t header = 8;
    if (size == 1) {
      if (!v.has(at + 8, 8)) break;
      size = *v.be64(at + 8);
      header = 16;
    } else if (size == 0) {
      size = v.size() - at;
    }
    if (size < header || size > v.size() - at) break;
    Box b;
    std::memcpy(b.type, v.data() + at + 4, 4);
    b.body = *v.sub(at + header, static_cast<size_t>(size) - header);
    out.push_back(b);
    at += static_cast<size_t>(size);
  }
  return out;
}

const Box* Find(const std::vector<Box>& boxes, const char* type) {
  for (const auto& b : boxes)
    if (std::memcmp(b.type, type, 4) == 0) return &b;
  return nullptr;
}

struct Track {
  bool video = false, audio = false;
  uint32_t lengthSize = 0;  // 0: not a length-prefixed NAL stream
  bool hevc = false;
  std::vector<uint8_t> config;
  uint64_t count = 0;       // samples
  uint32_t fixedSize = 0;   // every sample's size, or 0: the sizes table
  std::vector<uint32_t> sizes;
  std::vector<uint64_t> chunkOffsets;
  struct ToChunk {
    uint32_t firstChunk, perChunk;
  };
  std::vector<ToChunk> toChunk;
};

bool ReadTrack(ByteView trak, Track& t) {
  const auto kids = Children(trak);
  const Box* mdia = Find(kids, "mdia");
  if (!mdia) return false;
  const auto m = Children(mdia->body);
  if (const Box* hdlr = Find(m, "hdlr"); hdlr && hdlr->body.has(8, 4)) {
    t.video = hdlr->body.startsWith(std::string_view("vide"), 8);
    t.audio = hdlr->body.startsWith(std::string_view("soun"), 8);
  }
  const Box* minf = Find(m, "minf");
  if (!minf) return false;
  const auto mi = Children(minf->body);
  const Box* stbl = Find(mi, "stbl");
  if (!stbl) return false;
  const auto st = Children(stbl->body);
  if (const Box* stsd = Find(st, "stsd"); stsd && stsd->body.size() > 16) {
    // The first sample description: avc1/avc3 with avcC, hvc1/hev1 with hvcC.
    const auto entries = Children(*stsd->body.sub(8, stsd->body.size() - 8));
    if (!entries.empty()) {
      const Box& e = entries[0];
      const bool avc = !std::memcmp(e.type, "avc1", 4) || !std::memcmp(e.type, "avc3", 4);
      const bool hevc = !std::memcmp(e.type, "hvc1", 4) || !std::memcmp(e.type, "hev1", 4);
      if ((avc || hevc) && e.body.size() > 78) {
        const auto ext = Children(*e.body.sub(78, e.body.size() - 78));
        if (const Box* c = Find(ext, avc ? "avcC" : "hvcC")) {
          const auto b = c->body.u8(avc ? 4 : 21);
          if (b) t.lengthSize = (*b & 3) + 1u;
          t.hevc = hevc;
          t.config.assign(c->body.data(), c->body.data() + c->body.size());
        }
      }
    }
  }
  const Box* stsz = Find(st, "stsz");
  const Box* stco = Find(st, "stco");
  const Box* co64 = Find(st, "co64");
  const Box* stsc = Find(st, "stsc");
  if (!stsz || !stsc || (!stco && !co64)) return false;
  const ByteView z = stsz->body;
  if (!z.has(0, 12)) return false;
  const uint32_t fixed = *z.be32(4);
  const uint64_t count = *z.be32(8);
  if (count == 0 || count > kMaxSamples) return false;
  t.count = count;
  t.fixedSize = fixed;
  if (fixed == 0) {
    // Every count is checked against the bytes that hold the table.
    if (!z.has(12, count * 4)) return false;
    t.sizes.resize(count);
    for (uint64_t i = 0; i < count; ++i) t.sizes[i] = *z.be32(12 + i * 4);
  }
  const ByteView o = stco ? stco->body : co64->body;
  const uint64_t width = stco ? 4 : 8;
  if (!o.has(0, 8)) return false;
  const uint64_t chunks = *o.be32(4);
  if (chunks == 0 || !o.has(8, chunks * width)) return false;
  t.chunkOffsets.resize(chunks);
  for (uint64_t i = 0; i < chunks; ++i) t.chunkOffsets[i] = stco ? *o.be32(8 + i * 4) : *o.be64(8 + i * 8);
  const ByteView c = stsc->body;
  if (!c.has(0, 8)) return false;
  const uint64_t runs = *c.be32(4);
  if (runs == 0 || !c.has(8, runs * 12)) return false;
  for (uint64_t i = 0; i < runs; ++i)
    t.toChunk.push_back({*c.be32(8 + i * 12), *c.be32(12 + i * 12)});
  return true;
}

// Samples of a track with their file offsets; false when the tables do not
// agree (more or fewer samples than the chunks hold).
bool PlaceSamples(const Track& t, std::vector<Sample>& out) {
  uint64_t sample = 0;
  for (size_t r = 0; r < t.toChunk.size(); ++r) {
    const uint64_t first = t.toChunk[r].firstChunk;
    const uint64_t last = r + 1 < t.toChunk.size() ? t.toChunk[r + 1].firstChunk : t.chunkOffsets.size() + 1;
    if (first == 0 || last < first || last > t.chunkOffsets.size() + 1) return false;
    for (uint64_t chunk = first; chunk < last; ++chunk) {
      const uint64_t start = t.chunkOffsets[chunk - 1];
      uint64_t at = start;
      for (uint32_t k = 0; k < t.toChunk[r].perChunk; ++k) {
        if (sample >= t.count) return false;
        const uint32_t size = t.fixedSize ? t.fixedSize : t.sizes[sample];
        ++sample;
        if (size == 0 || size == 0xFFFFFFFFu || at > (1ull << 44) || (t.video && size > kMaxPicture)) return false;
        if (out.size() >= kMaxSamples) return false;
        // Pictures one by one, for checking; sound a chunk at a time.
        if (t.video) out.push_back({at, size, true});
        at += size;
      }
      if (!t.video && at > start) {
        if (at - start > 0xFFFFFFF0u) return false;
        out.push_back({start, static_cast<uint32_t>(at - start), false});
      }
    }
  }
  return sample == t.count;
}

// QuickTime's text atoms: 16-bit length, 16-bit language, the text.
std::string UserText(const std::vector<Box>& udta, const char* type) {
  const Box* b = Find(udta, type);
  if (!b || !b->body.has(0, 4)) return {};
  const uint16_t len = *b->body.be16(0);
  if (!b->body.has(4, len)) return {};
  std::string s(reinterpret_cast<const char*>(b->body.data()) + 4, len);
  std::string clean;
  for (char ch : s)
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == ' ' || ch == '.') clean += ch;
  while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  return clean.substr(0, 32);
}

}  // namespace

namespace {

uint32_t PackSince1904(uint64_t seconds) {
  if (seconds <= kSecondsFrom1904To1970) return 0;
  const std::time_t t = static_cast<std::time_t>(seconds - kSecondsFrom1904To1970);
  std::tm tm{};
  if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1980 || tm.tm_year + 1900 > 2043) return 0;
  return uint32_t(tm.tm_year + 1900 - 1980) << 26 | uint32_t(tm.tm_mon + 1) << 22 | uint32_t(tm.tm_mday) << 17 |
         uint32_t(tm.tm_hour) << 12 | uint32_t(tm.tm_min) << 6 | uint32_t(tm.tm_sec);
}

}  // namespace

static bool ParseMoovForVideo(ByteView moovBody, Moov& out) {
  const auto kids = Children(moovBody);
  size_t filled = 0;
  for (const auto& k : kids) filled = static_cast<size_t>(k.body.data() + k.body.size() - moovBody.data());
  out.whole = filled == moovBody.size();
  if (const Box* mvhd = Find(kids, "mvhd"); mvhd && mvhd->body.has(0, 12)) {
    if (*mvhd->body.u8(0) == 1)
      out.created = mvhd->body.be64(4).value_or(0);
    else
      out.created = *mvhd->body.be32(4);
  }
  bool haveVideo = false;
  for (const auto& b : kids) {
    if (std::memcmp(b.type, "trak", 4) != 0) continue;
    Track t;
    if (!ReadTrack(b.body, t) || (!t.video && !t.audio)) continue;
    if (t.video && haveVideo) continue;  // one video track is followed
    const size_t before = out.samples.size();
    if (!PlaceSamples(t, out.samples)) {
      if (t.video) return false;
      out.samples.resize(before);
      continue;
    }
    if (out.samples.size() > kMaxSamples) return false;
    if (t.video) {
      haveVideo = true;
      out.lengthSize = t.lengthSize;
      out.checkable = t.lengthSize != 0;
      out.codec = t.hevc ? VideoCodec::kHevc : VideoCodec::kH264;
      out.config = t.config;
    }
  }
  if (!haveVideo) return false;
  if (const Box* udta = Find(kids, "udta")) {
    const auto u = Children(udta->body);
    std::string make = UserText(u, "\xA9mak"), model = UserText(u, "\xA9mod");
    out.model = model.empty() ? make : model;
  }
  std::sort(out.samples.begin(), out.samples.end(), [](const Sample& a, const Sample& b) { return a.offset < b.offset; });
  // Samples that overlap tell of tables that do not describe one file.
  for (size_t i = 1; i < out.samples.size(); ++i)
    if (out.samples[i].offset < out.samples[i - 1].offset + out.samples[i - 1].size) return false;
  return true;
}

std::string VideoFileName(uint32_t packed, uint64_t firstLba, const std::string& extension, bool partial) {
  char buf[96];
  // No creation time: zeros, not a date that never was.
  const unsigned year = packed ? (packed >> 26) + 1980u : 0;
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u_%02u%02u_%X%s.%s", year, (packed >> 22) & 15u, (packed >> 17) & 31u,
                (packed >> 12) & 31u, (packed >> 6) & 63u, static_cast<unsigned>(firstLba & 0xFFFF),
                partial ? "_partial" : "", extension.c_str());
  return buf;
}

MoovSummary SummariseMoov(const uint8_t* body, size_t size) {
  MoovSummary out;
  Moov m;
  if (!body || !ParseMoovForVideo(ByteView(body, size), m)) return out;
  out.valid = true;
  out.samples = m.samples.size();
  for (const auto& s : m.samples) out.videoSamples += s.video;
  out.dataEnd = m.samples.empty() ? 0 : m.samples.back().offset + m.samples.back().size;
  out.created = PackSince1904(m.created);
  out.checkable = m.checkable;
  out.model = m.model;
  return out;
}

namespace {

// Reads small pieces of the medium through cached 64 KiB blocks.
class MediumReader {
 public:
  explicit MediumReader(SectorSource& s) : source_(s) {}
  // Bytes at a medium offset; false when not readable.
  bool Get(uint64_t at, size_t n, uint8_t* out) {
    while (n) {
      const uint64_t block = at / kBlock;
      const uint8_t* b = Block(block);
      if (!b) return false;
      const size_t in = static_cast<size_t>(at % kBlock);
      const size_t take = std::min(n, static_cast<size_t>(kBlock) - in);
      std::memcpy(out, b + in, take);
      at += take;
      out += take;
      n -= take;
    }
    return true;
  }

 private:
  static constexpr uint64_t kBlock = 64u << 10;
  const uint8_t* Block(uint64_t block) {
    // A block that could not be read stays so: a bad area is not asked for again.
    for (auto& c : cache_)
      if (c.block == block) {
        c.used = ++tick_;
        return c.ok ? c.data.data() : nullptr;
      }
    Entry* e = nullptr;
    if (cache_.size() < 64) {
      cache_.emplace_back();
      e = &cache_.back();
    } else {
      e = &*std::min_element(cache_.begin(), cache_.end(), [](const Entry& a, const Entry& b) { return a.used < b.used; });
    }
    e->block = block;
    e->used = ++tick_;
    e->data.assign(kBlock, 0);
    const uint64_t lba = block * (kBlock / 512);
    if (source_.Empty || lba > source_.LastLba) {
      e->ok = false;
      return nullptr;
    }
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kBlock / 512, source_.LastLba + 1 - lba));
    e->ok = ReadSectorsToEnd(source_, lba, count, e->data.data());
    return e->ok ? e->data.data() : nullptr;
  }
  struct Entry {
    uint64_t block = ~0ull;
    uint64_t used = 0;
    bool ok = false;
    std::vector<uint8_t> data;
  };
  SectorSource& source_;
  std::vector<Entry> cache_;
  uint64_t tick_ = 0;
};

}  // namespace

struct Mp4VideoScanner::Impl {
  std::vector<FtypHit> ftyps;
  std::vector<AtomHit> moovs;
  // NAL starts with their lengths, so that the rebuilding walks most
  // pictures without reading the medium again.
  std::vector<NalStart> nalStarts;
  bool nalOverflow = false;  // more starts than kept: what is rebuilt may be partial
  std::atomic<uint32_t> moovCount{0};
  uint64_t lastChunkEnd = 0;

  void Scan(const uint8_t* d, size_t n, uint64_t base) {
    for (size_t s = 0; s + 12 <= n; s += 512) {
      const uint32_t v = Be32(d + s);
      if (v >= 8 && v <= 510 && std::memcmp(d + s + 4, "ftyp", 4) == 0)
        ftyps.push_back({base + s, v, std::memcmp(d + s + 8, "qt  ", 4) == 0});
    }
    // "moov" atoms: every 'm' that begins one. (A clip's mdat is read from
    // behind its ftyp when the clips are rebuilt.)
    for (const uint8_t* q = d + 4; q + 4 <= d + n;) {
      q = static_cast<const uint8_t*>(std::memchr(q, 'm', static_cast<size_t>(d + n - 3 - q)));
      if (!q) break;
      const size_t at = static_cast<size_t>(q - d) - 4;
      if (q[1] == 'o' && q[2] == 'o' && q[3] == 'v') {
        const uint32_t v = Be32(d + at);
        if (v > 16 && v < kMaxMoov) {
          moovs.push_back({base + at, v});
          ++moovCount;
        }
      }
      ++q;
    }
    // NAL starts: a length whose top byte is zero, a plausible unit header,
    // and another such unit right behind it (or the chunk's end).
    auto valid = [&](size_t p) {
      if (p + 6 > n) return false;
      const uint32_t v = Be32(d + p);
      return v != 0 && v < kMaxNal && PlausibleNalHeader(d[p + 4], d[p + 5]);
    };
    size_t p = 0;
    while (p + 6 <= n) {
      const void* f = std::memchr(d + p, 0, n - 6 - p + 1);
      if (!f) break;
      p = static_cast<size_t>(static_cast<const uint8_t*>(f) - d);
      if (d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 0) {
        // A run of zeros: the next length can start at most three bytes before its end.
        size_t z = p + 4;
        while (z < n && d[z] == 0) ++z;
        p = z >= 3 ? std::max(p + 1, z - 3) : p + 1;
        continue;
      }
      if (valid(p)) {
        const uint32_t len = Be32(d + p);
        const size_t next = p + 4 + len;
        if (nalStarts.size() >= kMaxNalStarts) {
          nalOverflow = true;
        } else if (next + 6 <= n && valid(next)) {
          nalStarts.push_back({base + p, len});
          nalStarts.push_back({base + next, Be32(d + next)});
        } else if (len >= 16 && len < (2u << 20) && p + 7 <= n && PictureStart(d + p + 4)) {
          nalStarts.push_back({base + p, len});
        }
      }
      ++p;
    }
  }
};

Mp4VideoScanner::Mp4VideoScanner() : impl_(std::make_unique<Impl>()) {}
Mp4VideoScanner::~Mp4VideoScanner() = default;

void Mp4VideoScanner::ScanChunk(const uint8_t* data, size_t bytes, uint64_t firstLba) {
  if (data && bytes >= 16) impl_->Scan(data, bytes, firstLba * 512);
}

uint32_t Mp4VideoScanner::MoovCount() const { return impl_->moovCount.load(); }

// Saved as three lists, each behind its count: ftyp atoms (offset, size,
// QuickTime flag), moov atoms (offset, size), and NAL starts (offset,
// length) behind the overflow flag.
void Mp4VideoScanner::SaveState(uint64_t cutByte, std::vector<uint32_t>& w) const {
  auto lo = [](uint64_t v) { return static_cast<uint32_t>(v); };
  auto hi = [](uint64_t v) { return static_cast<uint32_t>(v >> 32); };
  auto list = [&w](auto& items, auto put) {
    const size_t at = w.size();
    w.push_back(0);
    uint32_t n = 0;
    for (const auto& x : items)
      if (put(x)) ++n;
    w[at] = n;
  };
  list(impl_->ftyps, [&](const FtypHit& f) {
    if (f.offset >= cutByte) return false;
    w.insert(w.end(), {lo(f.offset), hi(f.offset), f.size, f.quickTime ? 1u : 0u});
    return true;
  });
  list(impl_->moovs, [&](const AtomHit& m) {
    if (m.offset >= cutByte) return false;
    w.insert(w.end(), {lo(m.offset), hi(m.offset), lo(m.size), hi(m.size)});
    return true;
  });
  w.push_back(impl_->nalOverflow ? 1 : 0);
  list(impl_->nalStarts, [&](const NalStart& n) {
    if (n.at >= cutByte) return false;
    w.insert(w.end(), {lo(n.at), hi(n.at), n.length});
    return true;
  });
}

bool Mp4VideoScanner::LoadState(const uint32_t* w, size_t count) {
  size_t at = 0;
  auto take = [&](size_t width, uint32_t& n) {
    if (at >= count) return false;
    n = w[at++];
    return n <= (count - at) / width;
  };
  auto u64 = [&](size_t i) { return w[i] | static_cast<uint64_t>(w[i + 1]) << 32; };
  Impl& m = *impl_;
  uint32_t n = 0;
  if (!take(4, n)) return false;
  for (uint32_t i = 0; i < n; ++i, at += 4) {
    if (w[at + 2] < 8 || w[at + 2] > 510 || w[at + 3] > 1) return false;
    m.ftyps.push_back({u64(at), w[at + 2], w[at + 3] != 0});
  }
  if (!take(4, n)) return false;
  for (uint32_t i = 0; i < n; ++i, at += 4) {
    const uint64_t size = u64(at + 2);
    if (size <= 16 || size >= kMaxMoov) return false;
    m.moovs.push_back({u64(at), size});
    ++m.moovCount;
  }
  if (at >= count || w[at] > 1) return false;
  m.nalOverflow = w[at++] != 0;
  if (!take(3, n) || n > kMaxNalStarts) return false;
  m.nalStarts.reserve(m.nalStarts.size() + n);
  for (uint32_t i = 0; i < n; ++i, at += 3) {
    if (w[at + 2] == 0 || w[at + 2] >= kMaxNal) return false;
    m.nalStarts.push_back({u64(at), w[at + 2]});
  }
  return at == count;
}

namespace {

// A clip being followed: pieces of (file offset, shift = medium - file).
struct Piece {
  uint64_t from = 0;
  int64_t shift = 0;
  // For every piece after the first: the file offsets (in 512-byte steps)
  // where it may begin, as far as the sample headers tell.
  std::vector<uint64_t> splits;
  // All the splits the headers allow, before the cluster size narrowed them.
  std::vector<uint64_t> allSplits;
};

int64_t Mod(int64_t v, int64_t m) { return (v % m + m) % m; }

class Builder {
 public:
  Builder(MediumReader& r, const std::vector<NalStart>& nals, uint64_t grid)
      : reader_(r), nals_(nals), grid_(grid) {
    for (const auto& n : nals) buckets_[n.at % 512].push_back(n.at);
  }

  // Walks a sample's NAL lengths; headers before `split` are read at
  // shift `a`, the others at `b`. True when they add up to its size.
  bool Check(const Moov& m, const Sample& s, int64_t a, uint64_t split, int64_t b, uint64_t* failedAt = nullptr) {
    uint64_t at = s.offset;
    const uint64_t end = s.offset + s.size;
    const uint32_t ls = m.lengthSize;
    while (at < end) {
      // A header cut by the split is read from both sides of it.
      uint8_t h[6] = {};
      bool ok = true;
      if (at + ls + 2 <= split || at >= split) {
        const uint64_t medium = static_cast<uint64_t>(static_cast<int64_t>(at) + (at >= split ? b : a));
        if (const uint32_t known = ls == 4 ? KnownLength(medium) : 0) {
          // A unit the scan saw, header checked then.
          if (known > end - at - ls) {
            if (failedAt) *failedAt = at;
            return false;
          }
          at += ls + known;
          continue;
        }
        ok = reader_.Get(medium, ls + 2, h);
      } else {
        for (uint32_t i = 0; i < ls + 2 && ok; ++i)
          ok = reader_.Get(static_cast<uint64_t>(static_cast<int64_t>(at + i) + (at + i < split ? a : b)), 1, &h[i]);
      }
      uint32_t len = 0;
      for (uint32_t i = 0; i < ls; ++i) len = len << 8 | h[i];
      if (!ok || len == 0 || len > end - at - ls || !PlausibleNalHeader(h[ls], h[ls + 1])) {
        if (failedAt) *failedAt = at;
        return false;
      }
      at += ls + len;
    }
    return at == end;
  }

  // The pieces of a clip whose file offset 0 lies at medium offset `start`.
  // False when a piece could not be found: the rest is then a guess.
  // tailShift: where the moov behind the samples says the file's end lies
  // (0 when the moov is in front); the last samples may lie there too.
  // certainUntil: where the samples stopped checking when it is false.
  bool Follow(const Moov& m, uint64_t start, int64_t tailShift, std::vector<Piece>& pieces, uint64_t& certainUntil) {
    pieces = {{0, static_cast<int64_t>(start), {}, {}}};
    certainUntil = 0;
    if (!m.checkable) return false;
    uint64_t lastHeaderEnd = 0;  // file offset after the last header that checked
    const auto& S = m.samples;
    size_t i = 0;
    while (i < S.size()) {
      const Sample& s = S[i];
      if (!s.video) {
        ++i;
        continue;
      }
      const int64_t cur = pieces.back().shift;
      uint64_t failedAt = 0;
      if (Check(m, s, cur, ~0ull, cur, &failedAt)) {
        lastHeaderEnd = LastHeaderEnd(m, s, cur);
        ++i;
        continue;
      }
      // The clip goes on elsewhere from a cluster boundary in
      // (lastHeaderEnd, failedAt + header]: find where. A cluster size
      // guessed too large is halved until a piece fits.
      const uint64_t lo = std::max(lastHeaderEnd, pieces.back().from + 1);
      const uint64_t hi = failedAt + m.lengthSize + 2;
      if (hi - lo > kMaxPicture) {
        // Tables that put the pictures far apart: not followed.
        certainUntil = lo;
        return false;
      }
      Found f;
      for (uint64_t g = grid_; g >= 512 && !f.score; g /= 2)
        f = Search(m, i, cur, lo, hi, Mod(static_cast<int64_t>(start), static_cast<int64_t>(g)), g);
      if (!f.score && tailShift && tailShift != cur) {
        // No later picture to find the next piece by: the rest may be the
        // piece that holds the moov.
        for (uint64_t t = (lo + 511) / 512 * 512; t <= hi; t += 512) {
          bool all = true;
          for (size_t q = i; q < S.size() && all; ++q)
            if (S[q].video) all = Check(m, S[q], cur, t, tailShift);
          if (all) f.splits.push_back(t);
        }
        if (!f.splits.empty()) {
          pieces.push_back({f.splits.front(), tailShift, std::move(f.splits), {}});
          return true;
        }
      }
      if (!f.score) {
        certainUntil = lo;
        return false;
      }
      pieces.push_back({f.splits.front(), f.shift, std::move(f.splits), {}});
      i = f.sample + 1;
      lastHeaderEnd = LastHeaderEnd(m, S[f.sample], f.shift);
    }
    return true;
  }

  // The piece that holds the file's last bytes (the moov behind the
  // samples) must meet it: one more piece when the shifts differ.
  bool JoinTail(const Moov& m, std::vector<Piece>& pieces, uint64_t tailFrom, int64_t tailShift) {
    if (pieces.back().shift == tailShift) return true;
    uint64_t lo = pieces.back().from + 1;
    // Only the pictures' headers say where the last piece still holds;
    // sound samples behind them may lie in either.
    for (auto it = m.samples.rbegin(); it != m.samples.rend(); ++it)
      if (it->video) {
        lo = std::max(lo, LastHeaderEnd(m, *it, pieces.back().shift));
        break;
      }
    Piece tail{0, tailShift, {}, {}};
    for (uint64_t t = (lo + 511) / 512 * 512; t <= tailFrom; t += 512) tail.splits.push_back(t);
    if (tail.splits.empty() || Mod(tailShift - pieces.front().shift, 512) != 0) return false;
    tail.from = tail.splits.front();
    pieces.push_back(std::move(tail));
    return true;
  }

  // Where the headers of the clip's last picture end, read in its last
  // piece: the bytes behind them (sound, or the picture's own data) are
  // checked by nothing.
  uint64_t LastPictureHeaderEnd(const Moov& m, const Piece& last) {
    for (auto it = m.samples.rbegin(); it != m.samples.rend(); ++it)
      if (it->video) return LastHeaderEnd(m, *it, last.shift);
    return 0;
  }
  uint64_t Grid() const { return grid_; }

 private:
  struct Found {
    size_t score = 0, sample = 0;
    int64_t shift = 0;
    std::vector<uint64_t> splits;
  };
  // The best next piece for the samples from i on: a NAL start found by
  // the scan where a sample checks, in line with the clip's clusters, with
  // the splits in [lo, hi] across which the samples before it check too.
  Found Search(const Moov& m, size_t i, int64_t cur, uint64_t lo, uint64_t hi, int64_t residue, uint64_t g) {
    const auto& S = m.samples;
    const int64_t gi = static_cast<int64_t>(g);
    Found best;
    size_t videos = 0;
    for (size_t k = i; k < S.size() && videos < 12; ++k) {
      if (!S[k].video) continue;
      ++videos;
      for (uint64_t c : buckets_[S[k].offset % 512]) {
        const int64_t shift = static_cast<int64_t>(c) - static_cast<int64_t>(S[k].offset);
        if (shift == cur || Mod(shift - residue, gi) != 0) continue;
        if (!Check(m, S[k], shift, 0, shift)) continue;
        std::vector<uint64_t> splits;
        for (uint64_t t = (lo + 511) / 512 * 512; t <= hi && t <= S[k].offset; t += 512) {
          bool all = true;
          for (size_t q = i; q < k && all; ++q)
            if (S[q].video) all = Check(m, S[q], cur, t, shift);
          if (all) splits.push_back(t);
        }
        if (splits.empty()) continue;
        size_t score = 0;
        for (size_t q = k; q < S.size() && score < 16; ++q) {
          if (!S[q].video) continue;
          if (!Check(m, S[q], shift, 0, shift)) break;
          ++score;
        }
        if (score > best.score || (score == best.score && score && Closer(shift, best.shift, cur)))
          best = {score, k, shift, std::move(splits)};
      }
      if (best.score) break;
    }
    return best;
  }

  uint64_t LastHeaderEnd(const Moov& m, const Sample& s, int64_t shift) {
    uint64_t at = s.offset, last = s.offset;
    while (at < s.offset + s.size) {
      uint8_t h[4] = {};
      if (!reader_.Get(static_cast<uint64_t>(static_cast<int64_t>(at) + shift), m.lengthSize, h)) break;
      uint32_t len = 0;
      for (uint32_t i = 0; i < m.lengthSize; ++i) len = len << 8 | h[i];
      last = at + m.lengthSize + 2;
      if (len == 0) break;
      at += m.lengthSize + len;
    }
    return last;
  }
  static bool Closer(int64_t a, int64_t b, int64_t cur) {
    // Forward pieces first, then the nearer.
    const bool fa = a > cur, fb = b > cur;
    if (fa != fb) return fa;
    return std::llabs(a - cur) < std::llabs(b - cur);
  }

  uint32_t KnownLength(uint64_t medium) const {
    const auto it = std::lower_bound(nals_.begin(), nals_.end(), NalStart{medium, 0});
    return it != nals_.end() && it->at == medium ? it->length : 0;
  }

  MediumReader& reader_;
  const std::vector<NalStart>& nals_;
  uint64_t grid_;
  std::vector<std::vector<uint64_t>> buckets_ = std::vector<std::vector<uint64_t>>(512);
};

// A first guess of the cluster size: the largest power of two (512 to
// 1 MiB) that every clip start agrees on.
uint64_t EstimateGrid(const std::vector<uint64_t>& starts) {
  uint64_t grid = 1u << 20;
  for (size_t i = 1; i < starts.size(); ++i) {
    const uint64_t d = starts[i] > starts[0] ? starts[i] - starts[0] : starts[0] - starts[i];
    while (grid > 512 && d % grid) grid /= 2;
  }
  return starts.size() < 2 ? 4096 : grid;
}

struct Clip {
  VideoFile file;
  Moov moov;
  std::vector<Piece> pieces;
  std::string extension, model;
  bool uncertain = false;  // a split had to be guessed
};

// Where each piece begins. A piece of a file begins on a cluster boundary
// of the file, so the cluster size is the largest power of two that every
// split can be a multiple of. Between splits that still fit, what other
// pieces surely hold decides: a piece never runs over another's bytes.
void ChooseSplits(std::vector<Clip>& clips, MediumReader& reader) {
  uint64_t grid = 1u << 20;
  for (const auto& c : clips)
    for (const auto& p : c.pieces) {
      if (p.splits.empty()) continue;
      while (grid > 512 && std::none_of(p.splits.begin(), p.splits.end(), [&](uint64_t t) { return t % grid == 0; }))
        grid /= 2;
    }
  // The grid is the medium's own, not an accident of a few pieces, when
  // pieces whose splits leave little room fall on it: one lands on a
  // multiple of it by chance only about as often as its room is to the grid.
  size_t tight = 0;
  for (const auto& c : clips)
    for (const auto& p : c.pieces)
      if (!p.splits.empty() && p.splits.back() - p.splits.front() < grid / 4 &&
          std::any_of(p.splits.begin(), p.splits.end(), [&](uint64_t t) { return t % grid == 0; }))
        ++tight;
  const bool gridProven = grid >= 4096 && tight >= 4;
  for (auto& c : clips)
    for (auto& p : c.pieces) {
      p.allSplits = p.splits;
      std::vector<uint64_t> on;
      for (uint64_t t : p.splits)
        if (t % grid == 0) on.push_back(t);
      if (!on.empty()) p.splits = std::move(on);
      if (!p.splits.empty()) p.from = p.splits.front();
    }
  // The bytes each piece holds whichever split wins.
  auto sure = [&](std::vector<std::pair<uint64_t, uint64_t>>& out) {
    out.clear();
    for (const auto& c : clips)
      for (size_t k = 0; k < c.pieces.size(); ++k) {
        const Piece& p = c.pieces[k];
        const uint64_t from = p.splits.empty() ? p.from : p.splits.back();
        const uint64_t to = k + 1 < c.pieces.size()
                                ? (c.pieces[k + 1].splits.empty() ? c.pieces[k + 1].from : c.pieces[k + 1].splits.front())
                                : c.file.size;
        if (to > from)
          out.push_back({static_cast<uint64_t>(static_cast<int64_t>(from) + p.shift),
                         static_cast<uint64_t>(static_cast<int64_t>(to) + p.shift)});
      }
  };
  std::vector<std::pair<uint64_t, uint64_t>> held;
  auto overlaps = [&](uint64_t a, uint64_t b) {
    for (const auto& h : held)
      if (h.first < b && h.second > a) return true;
    return false;
  };
  for (bool changed = true; changed;) {
    changed = false;
    sure(held);
    for (auto& c : clips)
      for (size_t k = 1; k < c.pieces.size(); ++k) {
        Piece& p = c.pieces[k];
        if (p.splits.size() < 2) continue;
        const int64_t before = c.pieces[k - 1].shift;
        const uint64_t lo = p.splits.front(), hi = p.splits.back();
        std::vector<uint64_t> keep;
        for (uint64_t t : p.splits) {
          // Split t: the old piece runs on over [lo, t), the new one starts
          // early over [t, hi); neither may hold bytes another piece holds.
          const bool oldRuns = t > lo && overlaps(static_cast<uint64_t>(static_cast<int64_t>(lo) + before),
                                                  static_cast<uint64_t>(static_cast<int64_t>(t) + before));
          const bool newEarly = t < hi && overlaps(static_cast<uint64_t>(static_cast<int64_t>(t) + p.shift),
                                                   static_cast<uint64_t>(static_cast<int64_t>(hi) + p.shift));
          if (!oldRuns && !newEarly) keep.push_back(t);
        }
        if (!keep.empty() && keep.size() < p.splits.size()) {
          p.splits = std::move(keep);
          p.from = p.splits.front();
          changed = true;
        }
      }
  }
  // Then the pictures cut by the splits are decoded: the right bytes decode
  // cleanly. Errors of each candidate split, without the pictures before
  // it decoded first (cheap), then with two, then four, until the
  // candidates differ (or, for one candidate, until it decodes cleanly);
  // empty when nothing could be decoded.
  std::vector<uint8_t> bytes;
  auto decode = [&](const Clip& c, size_t k, const std::vector<uint64_t>& cands) {
    const Piece& p = c.pieces[k];
    const int64_t before = c.pieces[k - 1].shift;
    const uint64_t lo = cands.front(), hi = cands.back();
    const auto& S = c.moov.samples;
    std::vector<int> errors(cands.size(), 0);
    bool tried = false;
    for (size_t priming : {size_t{0}, size_t{2}, size_t{4}}) {
      std::fill(errors.begin(), errors.end(), 0);
      tried = false;
      for (size_t q = 0; q < S.size(); ++q) {
        const Sample& s = S[q];
        // The pictures that one of the splits cuts.
        if (!s.video || s.offset >= hi || s.offset + s.size <= lo || (lo == hi && s.offset == lo)) continue;
        std::vector<std::vector<uint8_t>> earlierPictures;
        for (size_t r = q; r-- > 0 && earlierPictures.size() < priming;) {
          if (!S[r].video || S[r].offset + S[r].size > lo) continue;
          int64_t shift = c.pieces.front().shift;
          for (const Piece& earlier : c.pieces)
            if (earlier.from <= S[r].offset) shift = earlier.shift;
          std::vector<uint8_t> b(S[r].size);
          if (!reader.Get(static_cast<uint64_t>(static_cast<int64_t>(S[r].offset) + shift), b.size(), b.data())) break;
          earlierPictures.insert(earlierPictures.begin(), std::move(b));
        }
        bytes.resize(s.size);
        for (size_t n = 0; n < cands.size(); ++n) {
          const uint64_t t = cands[n];
          // The sample's bytes before the split from the old piece, the rest from the new.
          const uint64_t cut = std::clamp<uint64_t>(t, s.offset, s.offset + s.size) - s.offset;
          const bool ok =
              (cut == 0 || reader.Get(static_cast<uint64_t>(static_cast<int64_t>(s.offset) + before), cut, bytes.data())) &&
              (cut == s.size || reader.Get(static_cast<uint64_t>(static_cast<int64_t>(s.offset + cut) + p.shift),
                                           s.size - cut, bytes.data() + cut));
          const int e = ok ? FrameDecodeErrors(c.moov.codec, c.moov.config, earlierPictures, bytes.data(), bytes.size()) : -1;
          if (e < 0) {
            errors[n] = 1 << 20;
          } else {
            errors[n] += e;
            tried = true;
          }
        }
      }
      // Only a clean picture is evidence: the pictures it refers to may be
      // missing, and then every candidate has errors.
      if (!tried || std::count(errors.begin(), errors.end(), 0) == 1) break;
    }
    if (!tried) errors.clear();
    return errors;
  };
  constexpr size_t kMostDecoded = 64;
  for (auto& c : clips)
    for (size_t k = 1; k < c.pieces.size(); ++k) {
      Piece& p = c.pieces[k];
      if (p.allSplits.size() < 2) continue;  // the headers alone told
      if (c.moov.config.empty()) {
        // Nothing to decode with: a choice the cluster size made is a guess.
        if (p.splits.size() < p.allSplits.size()) {
          c.uncertain = true;
          c.file.guessedFrom = std::min(c.file.guessedFrom, p.allSplits.front());
        }
        continue;
      }
      if (p.splits.size() >= 2 && p.splits.size() <= kMostDecoded) {
        const auto errors = decode(c, k, p.splits);
        std::vector<uint64_t> clean;
        for (size_t n = 0; n < errors.size(); ++n)
          if (errors[n] == 0) clean.push_back(p.splits[n]);
        if (!clean.empty()) {
          p.splits = std::move(clean);
          p.from = p.splits.front();
        }
      }
      if (p.splits.size() != 1) continue;
      // One split left, chosen by the cluster size (which a few pieces can
      // overstate) or by fewer errors: it must decode cleanly, or the
      // splits on every 4 KiB are tried.
      const auto mine = decode(c, k, p.splits);
      if (!mine.empty() && mine[0] == 0) continue;
      if (mine.empty()) {
        // No picture crosses it. It stands when it is the only split the
        // headers allow, when the grid that chose it is proven by other
        // pieces, or when the pictures the other splits would cut decode
        // cleanly with it and with none of the others.
        if (p.splits.size() >= p.allSplits.size() || gridProven) continue;
        bool confirmed = false;
        if (p.allSplits.size() <= kMostDecoded) {
          const auto all = decode(c, k, p.allSplits);
          const auto chosen = std::find(p.allSplits.begin(), p.allSplits.end(), p.splits.front());
          if (!all.empty() && chosen != p.allSplits.end()) {
            const size_t at = static_cast<size_t>(chosen - p.allSplits.begin());
            confirmed = all[at] == 0;
            for (size_t n = 0; n < all.size() && confirmed; ++n)
              if (n != at && all[n] == 0) confirmed = false;
          }
        }
        if (!confirmed) {
          c.uncertain = true;
          c.file.guessedFrom = std::min(c.file.guessedFrom, p.allSplits.front());
        }
        continue;
      }
      std::vector<uint64_t> wider;
      for (uint64_t t : p.allSplits)
        if (t % 4096 == 0) wider.push_back(t);
      std::vector<int> errors;
      if (!wider.empty() && wider.size() <= kMostDecoded) errors = decode(c, k, wider);
      std::vector<uint64_t> clean;
      for (size_t n = 0; n < errors.size(); ++n)
        if (errors[n] == 0) clean.push_back(wider[n]);
      if (clean.size() == 1) {
        p.splits = clean;
        p.from = clean.front();
      } else {
        c.uncertain = true;
        c.file.guessedFrom = std::min(c.file.guessedFrom, p.allSplits.front());
      }
    }
  // What is still open is a guess: the boundary on the largest power of two.
  for (auto& c : clips)
    for (auto& p : c.pieces) {
      if (p.splits.size() < 2) continue;
      c.uncertain = true;
      c.file.guessedFrom = std::min(c.file.guessedFrom, p.splits.front());
      p.from = *std::max_element(p.splits.begin(), p.splits.end(), [](uint64_t a, uint64_t b) {
        return (a ? __builtin_ctzll(a) : 64) < (b ? __builtin_ctzll(b) : 64);
      });
    }
}

// Bytes of a clip at file offset `at`, through its pieces.
bool ReadClip(MediumReader& reader, const Clip& c, uint64_t at, size_t n, uint8_t* out) {
  while (n) {
    size_t k = 0;
    while (k + 1 < c.pieces.size() && c.pieces[k + 1].from <= at) ++k;
    const uint64_t to = k + 1 < c.pieces.size() ? c.pieces[k + 1].from : ~0ull;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, to - at));
    if (!reader.Get(static_cast<uint64_t>(static_cast<int64_t>(at) + c.pieces[k].shift), take, out)) return false;
    at += take;
    out += take;
    n -= take;
  }
  return true;
}

// A picture's NAL lengths, each header read from the piece that holds it,
// add up to its size.
// add up to its size. `certain` moves behind each header that checked.
// unseen: a key picture (H.264 IDR, H.265 IRAP) with a unit so long that a
// whole block of `block` bytes lies inside it, where no header tells
// whether the bytes are its own.
bool PictureFits(MediumReader& reader, const Clip& c, const Sample& s, uint64_t block, uint64_t& certain, bool& unseen) {
  const uint32_t ls = c.moov.lengthSize;
  unseen = false;
  if (ls < 1 || ls > 4) return false;
  const uint64_t end = s.offset + s.size;
  uint64_t at = s.offset;
  bool key = false, covers = false;
  while (at < end) {
    uint8_t h[6] = {};
    if (end - at < ls + 2 || !ReadClip(reader, c, at, ls + 2, h)) return false;
    uint32_t len = 0;
    for (uint32_t i = 0; i < ls; ++i) len = len << 8 | h[i];
    if (len == 0 || len > end - at - ls || !PlausibleNalHeader(h[ls], h[ls + 1])) return false;
    certain = at + ls + 2;
    const uint8_t hevcType = (h[ls] >> 1) & 0x3F;
    key = key || (c.moov.codec == VideoCodec::kHevc ? hevcType >= 16 && hevcType <= 21 : (h[ls] & 0x1F) == 5);
    const uint64_t firstBlock = (certain + block - 1) / block * block;
    covers = covers || firstBlock + block <= at + ls + len;
    at += ls + len;
  }
  unseen = key && covers;
  return at == end;
}

}  // namespace

std::vector<VideoFile> Mp4VideoScanner::BuildFiles(SectorSource& source, const VideoProgress& progress,
                                                    const std::function<bool()>& stopped) {
  Impl& im = *impl_;
  std::vector<VideoFile> out;
  std::sort(im.nalStarts.begin(), im.nalStarts.end());
  im.nalStarts.erase(std::unique(im.nalStarts.begin(), im.nalStarts.end()), im.nalStarts.end());
  std::sort(im.moovs.begin(), im.moovs.end(), [](const AtomHit& a, const AtomHit& b) { return a.offset < b.offset; });
  im.moovs.erase(std::unique(im.moovs.begin(), im.moovs.end(),
                             [](const AtomHit& a, const AtomHit& b) { return a.offset == b.offset; }),
                 im.moovs.end());
  std::sort(im.ftyps.begin(), im.ftyps.end(), [](const FtypHit& a, const FtypHit& b) { return a.offset < b.offset; });
  MediumReader reader(source);

  // What each clip start says: its mdat, where that ends in the file.
  struct Start {
    FtypHit ftyp;
    uint64_t mdatAt = 0;   // file offset of the mdat atom
    uint64_t dataAt = 0;   // file offset of its first byte of data
    uint64_t mdatEnd = 0;  // file offset after it; 0 when it runs to the end
    uint64_t moovAt = 0;   // file offset of a moov in front of the mdat, 0 when none
    uint64_t moovSize = 0;
    bool used = false;
  };
  std::vector<Start> starts;
  for (const FtypHit& f : im.ftyps) {
    // The top-level atoms from the ftyp on, up to the mdat: a moov in front
    // (and a free atom behind it, as exporters write) may take more than
    // the first sectors. Read as if the file lay in one piece; a moov cut
    // by a piece boundary shows in its own boxes.
    Start s{f};
    uint64_t at = 0;
    for (int n = 0; n < 16; ++n) {
      uint8_t h[16];
      if (!reader.Get(f.offset + at, sizeof h, h)) break;
      ByteView v(h, sizeof h);
      uint64_t size = *v.be32(0);
      uint64_t header = 8;
      if (size == 1) {
        size = *v.be64(8);
        header = 16;
      }
      if (v.startsWith(std::string_view("mdat"), 4)) {
        s.mdatAt = at;
        s.dataAt = at + header;
        s.mdatEnd = size >= header && size < (1ull << 44) ? at + size : 0;
        break;
      }
      if (v.startsWith(std::string_view("moov"), 4)) {
        s.moovAt = at;
        s.moovSize = size;
      }
      if (size < 8 || size > kMaxMoov) break;
      at += size;
    }
    if (s.dataAt) starts.push_back(s);
  }
  std::vector<uint64_t> startOffsets;
  for (const auto& s : starts) startOffsets.push_back(s.ftyp.offset);
  const uint64_t grid = EstimateGrid(startOffsets);
  Builder builder(reader, im.nalStarts, grid);

  std::vector<uint8_t> moovBytes;
  std::vector<Clip> clips;
  uint64_t done = 0;
  const uint64_t total = im.moovs.size();
  for (const AtomHit& hit : im.moovs) {
    if (stopped && stopped()) break;
    if (progress) progress(done, total);
    ++done;
    moovBytes.assign(static_cast<size_t>(hit.size), 0);
    if (!reader.Get(hit.offset, moovBytes.size(), moovBytes.data())) continue;
    Moov m;
    if (!ParseMoovForVideo(*ByteView(moovBytes.data(), moovBytes.size()).sub(8, moovBytes.size() - 8), m) ||
        m.samples.empty())
      continue;
    const uint64_t dataEnd = m.samples.back().offset + m.samples.back().size;
    const uint64_t dataBegin = m.samples.front().offset;
    // The clip's start: moov in front at this very place, or an ftyp whose
    // mdat holds exactly these samples with the moov behind it.
    Start* chosen = nullptr;
    bool moovInFront = false;
    for (auto& s : starts) {
      if (s.used) continue;
      if (s.moovAt && s.ftyp.offset + s.moovAt == hit.offset && s.moovSize == hit.size) {
        chosen = &s;
        moovInFront = true;
        break;
      }
    }
    // The first picture must be where this start puts it: clips of one
    // camera share their headers, not their pictures.
    const Sample* first = nullptr;
    for (const Sample& s : m.samples)
      if (s.video) {
        first = &s;
        break;
      }
    auto firstPictureFits = [&](const Start& s) {
      return !m.checkable || !first ||
             builder.Check(m, *first, static_cast<int64_t>(s.ftyp.offset), ~0ull, static_cast<int64_t>(s.ftyp.offset));
    };
    if (chosen && !firstPictureFits(*chosen)) chosen = nullptr;
    if (!chosen) {
      uint64_t bestSlack = ~0ull;
      for (auto& s : starts) {
        if (s.used || s.moovAt || s.dataAt > dataBegin || !s.mdatEnd || s.mdatEnd < dataEnd) continue;
        const uint64_t slack = s.mdatEnd - dataEnd;
        // The moov lies behind the mdat, at the file offset where it ends.
        if (hit.offset < s.mdatEnd || slack > (1u << 20) || slack >= bestSlack || !firstPictureFits(s)) continue;
        if (slack < bestSlack) {
          bestSlack = slack;
          chosen = &s;
        }
      }
    }
    if (!chosen) continue;  // no start of this clip on the medium
    chosen->used = true;
    Clip c;
    const int64_t moovShift = moovInFront ? 0 : static_cast<int64_t>(hit.offset) - static_cast<int64_t>(chosen->mdatEnd);
    uint64_t certainUntil = 0;
    bool whole = builder.Follow(m, chosen->ftyp.offset, moovShift, c.pieces, certainUntil);
    if (moovInFront) {
      // The mdat ends where the samples do, give or take a little.
      const uint64_t e = chosen->mdatEnd;
      c.file.size = e >= dataEnd && e - dataEnd <= (1u << 20) ? e : dataEnd;
      // Nothing after the file's end anchors its last piece (as a moov
      // behind the samples does): in a clip found in pieces, a cluster
      // boundary behind the last picture's headers may have started one
      // that was never found. (A clip found in one piece is taken as the
      // one run it shows.)
      if (whole && m.checkable && c.pieces.size() > 1) {
        const uint64_t cluster = std::min<uint64_t>(builder.Grid(), 4096);
        const uint64_t from = builder.LastPictureHeaderEnd(m, c.pieces.back());
        const uint64_t boundary = (from + cluster - 1) / cluster * cluster;
        if (from && boundary < c.file.size && boundary > c.pieces.back().from) {
          whole = false;
          certainUntil = boundary;
        }
      }
    } else {
      c.file.size = chosen->mdatEnd + hit.size;
      if (whole && !builder.JoinTail(m, c.pieces, chosen->mdatEnd, moovShift)) {
        whole = false;
        certainUntil = c.pieces.back().from;
      }
    }
    if (!whole) c.file.guessedFrom = certainUntil;
    if (!m.whole) {
      // The moov's own bytes are not all its own: from there on, a guess.
      whole = false;
      c.file.guessedFrom = std::min(c.file.guessedFrom, moovInFront ? chosen->moovAt : chosen->mdatEnd);
    }
    c.file.typeId = chosen->ftyp.quickTime ? kTypeMov : kTypeMp4;
    c.file.created = PackSince1904(m.created);
    c.file.partial = !whole;
    c.extension = c.file.typeId == kTypeMov ? "mov" : "mp4";
    c.model = m.model;
    c.moov = std::move(m);
    clips.push_back(std::move(c));
  }
  ChooseSplits(clips, reader);
  for (Clip& c : clips) {
    VideoFile& v = c.file;
    // Every picture's NAL lengths once more, read through the pieces as
    // chosen: a split the choices moved, or a picture that two boundaries
    // cut, must still add up. From the first that does not, a guess.
    // A key picture decodes alone: where its structure cannot tell (a long
    // unit over whole blocks), its decoding does. Pictures that refer to
    // others are left to their headers.
    if (c.moov.checkable && !c.pieces.empty()) {
      uint64_t certain = 0;  // behind the last header that checked
      std::vector<uint8_t> picture;
      for (const Sample& s : c.moov.samples) {
        if (!s.video) continue;
        bool unseen = false;
        bool fits = PictureFits(reader, c, s, 4096, certain, unseen);
        if (fits && unseen && !c.moov.config.empty()) {
          picture.resize(s.size);
          const int e = ReadClip(reader, c, s.offset, s.size, picture.data())
                            ? FrameDecodeErrors(c.moov.codec, c.moov.config, {}, picture.data(), picture.size())
                            : 1;
          if (e > 0) {
            // Its bytes behind its first header are in doubt.
            fits = false;
            certain = s.offset + c.moov.lengthSize + 2;
          }
        }
        if (fits) continue;
        c.uncertain = true;
        v.guessedFrom = std::min(v.guessedFrom, certain);
        break;
      }
    }
    v.partial = v.partial || c.uncertain;
    // A clip that is not whole is damaged from somewhere: from its start
    // when nothing narrower is known.
    if (v.partial && v.guessedFrom >= v.size) v.guessedFrom = 0;
    for (size_t k = 0; k < c.pieces.size(); ++k) {
      const uint64_t from = c.pieces[k].from;
      const uint64_t to = k + 1 < c.pieces.size() ? c.pieces[k + 1].from : v.size;
      if (to <= from) continue;
      const uint64_t medium = static_cast<uint64_t>(static_cast<int64_t>(from) + c.pieces[k].shift);
      v.extents.push_back({medium / 512, (to - from + 511) / 512});
    }
    if (v.extents.empty()) continue;
    v.name = VideoFileName(v.created, v.extents.front().lba, c.extension, v.partial);
    if (!c.model.empty()) {
      const size_t mark = v.name.rfind(v.partial ? "_partial." : ".");
      v.name.insert(mark, "_" + c.model);
    }
    out.push_back(std::move(v));
  }
  if (progress) progress(total, total);
  return out;
}

}  // namespace kestrun
