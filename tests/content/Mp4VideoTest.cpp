// MP4/MOV clips rebuilt from their sample tables: the moov parser on hostile
// tables, the names, and clips cut into pieces and interleaved on a medium.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "content/FileTypes.h"
#include "content/VideoFiles.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

// Creation times are shown in local time: the tests run in UTC.
[[maybe_unused]] const bool kUtc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
Bytes Box(const char* type, const Bytes& body) {
  Bytes b;
  Put32(b, static_cast<uint32_t>(body.size() + 8));
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words) Put32(b, w);
  return b;
}

struct TrackTables {
  bool video = true;
  std::vector<uint32_t> sizes;
  std::vector<uint32_t> offsets;  // one sample per chunk
  uint32_t perChunk = 1;
  uint32_t firstChunk = 1;
  uint32_t claimedSizes = ~0u;    // the sample count written, when not sizes.size()
};

Bytes Trak(const TrackTables& t) {
  Bytes hdlr = Words({0, 0});
  hdlr.insert(hdlr.end(), t.video ? "vide" : "soun", (t.video ? "vide" : "soun") + 4);
  hdlr.resize(hdlr.size() + 13, 0);
  Bytes entry(78, 0);
  const Bytes avcc = {1, 0x64, 0, 0x1F, 0xFF, 0xE0, 0};
  const Bytes stsd = Cat({Words({0, 1}), Box(t.video ? "avc1" : "mp4a", Cat({entry, t.video ? Box("avcC", avcc) : Bytes{}}))});
  Bytes stsz = Words({0, 0, t.claimedSizes == ~0u ? static_cast<uint32_t>(t.sizes.size()) : t.claimedSizes});
  for (uint32_t s : t.sizes) Put32(stsz, s);
  const Bytes stsc = Words({0, 1, t.firstChunk, t.perChunk, 1});
  Bytes stco = Words({0, static_cast<uint32_t>(t.offsets.size())});
  for (uint32_t o : t.offsets) Put32(stco, o);
  const Bytes stbl = Cat({Box("stsd", stsd), Box("stsz", stsz), Box("stsc", stsc), Box("stco", stco)});
  return Box("trak", Box("mdia", Cat({Box("hdlr", hdlr), Box("minf", Box("stbl", stbl))})));
}

// 2019-05-04 13:07:00 UTC in seconds since 1904.
constexpr uint32_t kCreated = 3639820020u;

Bytes MoovBody(const std::vector<TrackTables>& tracks, uint32_t created = kCreated) {
  Bytes mvhd = Words({0, created, created, 1000, 10000});
  mvhd.resize(100, 0);
  Bytes body = Box("mvhd", mvhd);
  for (const auto& t : tracks) {
    const Bytes trak = Trak(t);
    body.insert(body.end(), trak.begin(), trak.end());
  }
  return body;
}

TEST(Mp4Video, MoovTablesAreCheckedAgainstWhatHoldsThem) {
  TrackTables good{true, {100, 200, 300}, {48, 148, 348}};
  struct Case {
    const char* what;
    std::vector<TrackTables> tracks;
    bool valid;
  };
  TrackTables tooMany = good;
  tooMany.claimedSizes = 0x40000000;  // a count far larger than the table
  TrackTables zero = good;
  zero.sizes[1] = 0;
  TrackTables huge = good;
  huge.sizes[2] = 0xFFFFFFFF;
  TrackTables fewChunks = good;
  fewChunks.offsets = {48, 148};  // three samples, two chunks of one
  TrackTables overlap = good;
  overlap.offsets = {48, 100, 348};
  TrackTables chunkZero = good;
  chunkZero.firstChunk = 0;
  TrackTables pastEnd = good;
  pastEnd.offsets = {48, 148, 0xFFFFFF00};  // a chunk offset past any medium: still one clip's tables
  TrackTables sound = good;
  sound.video = false;
  const Case cases[] = {
      {"good", {good}, true},
      {"good with sound", {good, TrackTables{false, {10, 10}, {648, 658}}}, true},
      {"count beyond the table", {tooMany}, false},
      {"sample of size 0", {zero}, false},
      {"sample of size 2^32-1", {huge}, false},
      {"more samples than chunks hold", {fewChunks}, false},
      {"overlapping samples", {overlap}, false},
      {"chunk number 0", {chunkZero}, false},
      {"chunk past the end", {pastEnd}, true},
      {"sound only", {sound}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    const Bytes body = MoovBody(c.tracks);
    const MoovSummary m = SummariseMoov(body.data(), body.size());
    EXPECT_EQ(m.valid, c.valid) << c.what;
    // Every prefix is parsed without reading past it.
    for (size_t cut = 0; cut < body.size(); cut += 7) {
      const Bytes part(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
      SummariseMoov(part.data(), part.size());
    }
  }
  const Bytes body = MoovBody({good});
  const MoovSummary m = SummariseMoov(body.data(), body.size());
  EXPECT_EQ(m.videoSamples, 3u);
  EXPECT_EQ(m.dataEnd, 648u);
  EXPECT_TRUE(m.checkable);
  EXPECT_NE(m.created, 0u);
}

TEST(Mp4Video, NamesFromCreationTimeAndFirstSector) {
  const Bytes body = MoovBody({TrackTables{true, {100}, {48}}});
  EXPECT_EQ(SummariseMoov(body.data(), body.size()).created >> 17, (2019u - 1980u) << 9 | 5u << 5 | 4u);
  const uint32_t packed = (2019u - 1980u) << 26 | 5u << 22 | 4u << 17 | 13u << 12 | 7u << 6;
  EXPECT_EQ(VideoFileName(packed, 0x12345678, "mp4", false), "2019-05-04_1307_5678.mp4");
  EXPECT_EQ(VideoFileName(packed, 0x1A2B, "mov", true), "2019-05-04_1307_1A2B_partial.mov");
  EXPECT_EQ(VideoFileName(0, 0x100, "mp4", false), "0000-00-00_0000_100.mp4");
}

// A clip as a camera writes it: ftyp, mdat with a picture and a sound
// sample in turn (pictures of several NAL units), moov at the end; or, as
// exporters write it, ftyp, moov (larger than a few sectors), free, mdat.
struct Clip {
  Bytes bytes;
};

enum class Layout { kMoovLast, kMoovFirst };

// The moov in front: a padding box inside it makes it span sectors, as a
// long clip's tables do.
Bytes FrontMoov(const std::vector<TrackTables>& tracks) {
  return Box("moov", Cat({MoovBody(tracks), Box("free", Bytes(6000, 0))}));
}

Clip MakeClip(std::mt19937& rng, int frames, Layout layout = Layout::kMoovLast, bool bigKeys = false) {
  Bytes data;
  TrackTables video{true, {}, {}}, sound{false, {}, {}};
  const Bytes freeBox = Box("free", Bytes(40, 0));
  // The offsets do not change the moov's size: measure it with the samples' count.
  uint32_t front = 0;
  if (layout == Layout::kMoovFirst) {
    TrackTables v{true, std::vector<uint32_t>(frames, 1), std::vector<uint32_t>(frames, 0)};
    TrackTables a{false, std::vector<uint32_t>(frames, 1), std::vector<uint32_t>(frames, 0)};
    front = static_cast<uint32_t>(FrontMoov({v, a}).size() + freeBox.size());
  }
  const uint32_t dataStart = 24 + front + 8;
  for (int f = 0; f < frames; ++f) {
    Bytes sample;
    // Units shorter than a sector: the headers alone tell where each piece
    // begins (real pictures, cut inside one unit, are told apart by decoding).
    // bigKeys: every eighth picture one large unit, as a key picture is,
    // that spans cluster boundaries with no header inside to check them by.
    const bool key = bigKeys && f % 8 == 0;
    const int units = key ? 1 : 4 + static_cast<int>(rng() % 12);
    for (int u = 0; u < units; ++u) {
      const uint32_t len = key ? 12000 + rng() % 14000 : 100 + rng() % 300;
      Put32(sample, len);
      sample.push_back(u == 0 ? 0x65 : 0x41);
      for (uint32_t i = 1; i < len; ++i) sample.push_back(static_cast<uint8_t>(rng() | 1));
    }
    video.offsets.push_back(dataStart + static_cast<uint32_t>(data.size()));
    video.sizes.push_back(static_cast<uint32_t>(sample.size()));
    data.insert(data.end(), sample.begin(), sample.end());
    const uint32_t audio = 20 + rng() % 40;
    sound.offsets.push_back(dataStart + static_cast<uint32_t>(data.size()));
    sound.sizes.push_back(audio);
    for (uint32_t i = 0; i < audio; ++i) data.push_back(static_cast<uint8_t>(rng()));
  }
  Bytes ftyp = Box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'i', 's', 'o', '2'});
  Clip c;
  if (layout == Layout::kMoovFirst)
    c.bytes = Cat({ftyp, FrontMoov({video, sound}), freeBox, Box("mdat", data)});
  else
    c.bytes = Cat({ftyp, Box("mdat", data), Box("moov", MoovBody({video, sound}))});
  return c;
}

class Mp4VideoMedium : public ::testing::Test {
 protected:
  static constexpr uint64_t kGrid = 4096;
  void Lay(const std::vector<Clip>& clips, uint32_t seed) {
    std::mt19937 rng(seed);
    medium.assign(64 * 1024, 0);
    for (auto& b : medium) b = static_cast<uint8_t>(rng() | 0x80);
    // Pieces of 4 to 16 grid units, the clips' pieces in turn, noise between.
    std::vector<size_t> at(clips.size(), 0);
    for (bool more = true; more;) {
      more = false;
      for (size_t i = 0; i < clips.size(); ++i) {
        const Bytes& b = clips[i].bytes;
        if (at[i] >= b.size()) continue;
        more = true;
        const size_t n = std::min<size_t>((4 + rng() % 13) * kGrid, b.size() - at[i]);
        medium.insert(medium.end(), b.begin() + static_cast<std::ptrdiff_t>(at[i]),
                      b.begin() + static_cast<std::ptrdiff_t>(at[i] + n));
        at[i] += n;
        const size_t gap = (kGrid - medium.size() % kGrid) % kGrid + (rng() % 3) * kGrid;
        for (size_t g = 0; g < gap; ++g) medium.push_back(static_cast<uint8_t>(rng() | 0x80));
      }
    }
    medium.resize(medium.size() + 64 * 1024, 0x9D);
  }
  std::vector<VideoFile> Rebuild() {
    medium.resize((medium.size() + 511) / 512 * 512, 0x9D);
    ReadContext ctx;
    test::DiskShelf shelf;
    shelf.Add("card", std::make_shared<test::MemoryDevice>(medium));
    shelf.Install(ctx);
    Mp4VideoScanner scanner;
    // Chunks of 8 MiB as the scan reads them; the last one padded.
    Bytes chunk;
    for (size_t at = 0; at < medium.size(); at += 8u << 20) {
      chunk.assign(8u << 20, 0);
      std::memcpy(chunk.data(), medium.data() + at, std::min<size_t>(chunk.size(), medium.size() - at));
      scanner.ScanChunk(chunk.data(), chunk.size(), at / 512);
    }
    SectorSource source(ctx);
    EXPECT_TRUE(OpenSource(test::RegionOf("card", medium.size() / 512), source));
    return scanner.BuildFiles(source, nullptr, nullptr);
  }
  Bytes Read(const VideoFile& v) {
    Bytes out;
    for (const auto& e : v.extents)
      out.insert(out.end(), medium.begin() + static_cast<std::ptrdiff_t>(e.lba * 512),
                 medium.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>((e.lba + e.sectors) * 512, medium.size())));
    out.resize(std::min<size_t>(out.size(), v.size));
    return out;
  }
  Bytes medium;
};

TEST_F(Mp4VideoMedium, InterleavedClipsComeBackWhole) {
  // The moov behind the samples or in front of them: both are rebuilt from their tables.
  for (const Layout layout : {Layout::kMoovLast, Layout::kMoovFirst}) {
    std::mt19937 rng(11);
    const std::vector<Clip> clips = {MakeClip(rng, 60, layout), MakeClip(rng, 45, layout), MakeClip(rng, 70, layout)};
    for (uint32_t seed : {1u, 2u, 4u, 5u, 6u, 7u}) {
      Lay(clips, seed);
      const auto videos = Rebuild();
      ASSERT_EQ(videos.size(), clips.size()) << seed;
      for (const auto& clip : clips) {
        const auto it = std::find_if(videos.begin(), videos.end(), [&](const VideoFile& v) { return Read(v) == clip.bytes; });
        ASSERT_NE(it, videos.end()) << "seed " << seed << (layout == Layout::kMoovFirst ? ", moov first" : "");
        EXPECT_FALSE(it->partial);
        EXPECT_EQ(it->typeId, kTypeMp4);
        EXPECT_EQ(it->name.substr(0, 16), "2019-05-04_1307_");
      }
    }
  }
}

// A piece lost inside a large key picture leaves no header to miss it:
// whatever comes back is the clip's bytes, or says where it stops being
// certain (never later than the first wrong byte).
TEST_F(Mp4VideoMedium, APieceLostInsideAKeyPictureIsNeverCalledWhole) {
  std::mt19937 rng(23);
  const std::vector<Clip> clips = {MakeClip(rng, 40, Layout::kMoovLast, true),
                                   MakeClip(rng, 40, Layout::kMoovFirst, true)};
  int lost = 0;
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    Lay(clips, seed);
    // Overwrite one grid unit in the middle of each clip's second key picture.
    for (const Clip& clip : clips) {
      const std::string text(medium.begin(), medium.end());
      const std::string bytes(clip.bytes.begin(), clip.bytes.end());
      // The key picture's unit header: a length, then 0x65.
      size_t key = 0;
      for (int n = 0; n < 2; ++n) key = bytes.find('\x65', key + 1);
      while (key != std::string::npos && (key < 4 || clip.bytes[key - 4] != 0)) key = bytes.find('\x65', key + 1);
      ASSERT_NE(key, std::string::npos);
      const size_t at = text.find(bytes.substr(key + 6000, 64));
      if (at == std::string::npos) continue;
      std::mt19937 noise(seed);
      for (size_t i = at / kGrid * kGrid; i < at / kGrid * kGrid + kGrid; ++i) medium[i] = static_cast<uint8_t>(noise() | 0x80);
      ++lost;
    }
    for (const VideoFile& v : Rebuild()) {
      const Bytes back = Read(v);
      for (const Clip& clip : clips) {
        if (back.size() < 64 || !std::equal(back.begin(), back.begin() + 64, clip.bytes.begin())) continue;
        if (back == clip.bytes) continue;
        size_t diff = 0;
        while (diff < back.size() && diff < clip.bytes.size() && back[diff] == clip.bytes[diff]) ++diff;
        EXPECT_TRUE(v.partial) << v.name << " seed " << seed;
        EXPECT_LE(v.guessedFrom, diff) << v.name << " seed " << seed;
      }
    }
  }
  EXPECT_GT(lost, 8);
}

TEST_F(Mp4VideoMedium, WhatCannotBeCompletedSaysSo) {
  std::mt19937 rng(5);
  Clip a = MakeClip(rng, 50);
  // The moov twice (a copy left behind), and a clip whose start is gone.
  const size_t moovAt = std::string(a.bytes.begin(), a.bytes.end()).rfind("moov") - 4;
  Clip moovOnly;
  moovOnly.bytes.assign(a.bytes.begin() + static_cast<std::ptrdiff_t>(moovAt), a.bytes.end());
  Clip headless = MakeClip(rng, 40);
  headless.bytes.erase(headless.bytes.begin(), headless.bytes.begin() + 8192);
  Lay({a, moovOnly, headless}, 4);
  // A piece of the first clip is overwritten: it can only come back partial.
  const auto videos = Rebuild();
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(Read(videos[0]), a.bytes);

  const std::string text(medium.begin(), medium.end());
  const size_t piece = text.find(std::string(a.bytes.begin() + 40000, a.bytes.begin() + 40100));
  ASSERT_NE(piece, std::string::npos);
  std::fill(medium.begin() + static_cast<std::ptrdiff_t>(piece / kGrid * kGrid),
            medium.begin() + static_cast<std::ptrdiff_t>(piece / kGrid * kGrid + kGrid), 0x9D);
  const auto damaged = Rebuild();
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_TRUE(damaged[0].partial);
  EXPECT_NE(damaged[0].name.find("_partial.mp4"), std::string::npos);
  EXPECT_EQ(damaged[0].size, a.bytes.size());
  // Up to the lost piece it is certain; from there on a guess, and said to be.
  EXPECT_LE(damaged[0].guessedFrom, 40000u);
  EXPECT_GT(damaged[0].guessedFrom, 0u);
  const Bytes back = Read(damaged[0]);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(damaged[0].guessedFrom), a.bytes.begin()));
}

}  // namespace
}  // namespace kestrun
