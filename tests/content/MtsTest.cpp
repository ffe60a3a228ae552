#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/StrFormat.h"
#include "content/Carving.h"
#include "content/FileTypes.h"
#include "content/Mts.h"
#include "support/Fixtures.h"

namespace kestrun {
namespace {

constexpr uint64_t kMiB = 1048576;

// Packets of a camcorder-like stream: tables, video (some packets carry only
// an adaptation field), audio and null packets, with running counters.
struct StreamMaker {
  uint32_t packetSize = 192;
  int8_t cc[4] = {-1, -1, -1, -1};
  uint32_t n = 0;
  std::mt19937 rng{7};

  // stuffing >= 0: an adaptation field of that length before the payload,
  // as in the last packet of a PES.
  void Packet(std::vector<uint8_t>& out, uint16_t pid, bool payload = true, int stuffing = -1) {
    const size_t at = out.size();
    out.resize(at + packetSize);
    uint8_t* p = out.data() + at;
    for (uint32_t i = 0; i < packetSize; ++i) p[i] = static_cast<uint8_t>(rng());
    if (packetSize == 192) {
      const uint32_t tc = 0x01000000 + n * 1200;
      p[0] = uint8_t(tc >> 24 & 0x3F), p[1] = uint8_t(tc >> 16), p[2] = uint8_t(tc >> 8), p[3] = uint8_t(tc);
      p += 4;
    }
    int counter = static_cast<int>(rng() & 15);
    for (int i = 0; i < 4; ++i) {
      if (kMtsWatchedPids[i] != pid) continue;
      counter = cc[i] < 0 ? 0 : payload ? (cc[i] + 1) & 15 : cc[i];
      cc[i] = static_cast<int8_t>(counter);
    }
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pid >> 8 & 0x1F) | (pid < 0x1000 ? 0x40 : 0));  // tables start in their packet
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((payload ? 0x10 : 0x20) | counter);
    if (stuffing >= 0) {
      p[3] = static_cast<uint8_t>(0x30 | counter);
      p[4] = static_cast<uint8_t>(stuffing);
    }
    ++n;
  }

  // A recording's end: video and audio finish their last PES, a null packet pads.
  void End(std::vector<uint8_t>& out) {
    Packet(out, 0x1011, true, 120);
    Packet(out, 0x1100, true, 60);
    Packet(out, 0x1FFF);
  }

  std::vector<uint8_t> Make(size_t packets) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < packets; ++i) {
      const uint32_t k = n % 50;
      if (k == 0) Packet(out, 0x0000);
      else if (k == 1) Packet(out, 0x0100);
      else if (k % 4 == 2) Packet(out, 0x1100);
      else if (k == 29) Packet(out, 0x1FFF);
      else Packet(out, 0x1011, k % 10 != 9);
    }
    return out;
  }
};

std::vector<uint8_t> Noise(size_t bytes, uint32_t seed) {
  std::vector<uint8_t> v(bytes);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<MtsFragment> Walk(const std::vector<uint8_t>& img, size_t chunk, uint32_t packetSize = 192) {
  MtsWalker w(packetSize);
  for (size_t at = 0; at < img.size(); at += chunk) w.Feed(img.data() + at, std::min(chunk, img.size() - at), at / 512);
  w.Gap();
  return w.Fragments();
}

// A file's bytes as the writer copies them: whole sectors of its extents, cut to its size.
std::vector<uint8_t> Contents(const std::vector<uint8_t>& img, const VideoFile& f) {
  std::vector<uint8_t> out;
  for (const auto& e : f.extents) {
    if ((e.lba + e.sectors) * 512 > img.size()) return {};
    out.insert(out.end(), img.begin() + e.lba * 512, img.begin() + (e.lba + e.sectors) * 512);
  }
  if (out.size() < f.size) return {};
  out.resize(f.size);
  return out;
}

MtsFragment Frag(uint64_t lba, uint64_t sectors, std::array<int8_t, 4> start, std::array<int8_t, 4> end) {
  MtsFragment f;
  f.startPos = lba * 512;
  f.endPos = (lba + sectors) * 512;
  std::copy(start.begin(), start.end(), f.startCc);
  std::copy(end.begin(), end.end(), f.endCc);
  f.afterEnd = 0;  // each could be a recording's last piece: its end is shown
  return f;
}

std::vector<VideoFile> Build(const std::vector<MtsFragment>& list) { return BuildMtsFiles(list, nullptr, nullptr); }

// ---- the walk ----

TEST(MtsWalk, AlignmentFoundAtEachPacketPhase) {
  // Sync bytes at 4, 196, 388 (phase 0), 68, 260, 452 (phase 64), 132, 324, 516 (phase 128).
  for (const uint32_t phase : {0u, 64u, 128u}) {
    std::vector<uint8_t> img = Noise(64 * 512, phase);
    StreamMaker m;
    const auto s = m.Make(40);
    std::copy(s.begin(), s.end(), img.begin() + 3 * 512 + phase);
    const auto frags = Walk(img, img.size());
    ASSERT_EQ(frags.size(), 1u) << phase;
    EXPECT_EQ(frags[0].StartLba(), 3u) << phase;
    EXPECT_EQ(frags[0].StartOffset(), phase);
    EXPECT_EQ(frags[0].endPos, 3 * 512 + phase + s.size()) << phase;
    EXPECT_EQ(frags[0].startCc[0], 0);
    EXPECT_EQ(frags[0].startCc[3], -1);  // no subtitles
  }
}

TEST(MtsWalk, CountersDecideWhereARunEnds) {
  struct Case {
    const char* what;
    uint16_t pid;
    bool payload;  // of the packet altered
    int delta;     // added to its counter
    bool ends;
  } cases[] = {
      {"a jump on the video PID", 0x1011, true, 3, true},
      {"a jump on the audio PID", 0x1100, true, 1, true},
      {"a repeated video counter with payload", 0x1011, true, -1, true},
      {"an adaptation-only video packet repeats its counter", 0x1011, false, 0, false},
      {"an adaptation-only video packet that moves its counter on", 0x1011, false, 1, true},
      {"an unwatched PID may jump", 0x0100, true, 5, false},
  };
  for (const auto& c : cases) {
    StreamMaker m;
    std::vector<uint8_t> s = m.Make(120);
    // The first packet of the PID and kind from packet 60 on gets the altered counter.
    size_t k = 60;
    while (((s[k * 192 + 5] & 0x1F) << 8 | s[k * 192 + 6]) != c.pid || ((s[k * 192 + 7] & 0x10) != 0) != c.payload) ++k;
    uint8_t& b = s[k * 192 + 7];
    b = static_cast<uint8_t>((b & 0xF0) | ((b + c.delta) & 15));
    std::vector<uint8_t> img = Noise(128 * 512, 3);
    std::copy(s.begin(), s.end(), img.begin() + 512);
    const auto frags = Walk(img, img.size());
    ASSERT_FALSE(frags.empty()) << c.what;
    EXPECT_EQ(frags[0].endPos, c.ends ? 512 + k * 192 : 512 + s.size()) << c.what;
  }
}

TEST(MtsWalk, EndSectorRule) {
  // 319 bytes into a sector: that sector is not the run's; 320: it is.
  EXPECT_EQ(Frag(0, 0, {}, {}).EndLba(), 0u);
  MtsFragment f;
  f.endPos = 10 * 512 + 319;
  EXPECT_EQ(f.EndLba(), 10u);
  f.endPos = 10 * 512 + 320;
  EXPECT_EQ(f.EndLba(), 11u);
  // Through the walk: 7 packets end 320 bytes into a sector, 4 packets 256.
  for (const auto& [packets, endLba] : {std::pair{7, 5u}, std::pair{4, 3u}}) {
    std::vector<uint8_t> img(16 * 512, 0);
    StreamMaker m;
    const auto s = m.Make(packets);
    std::copy(s.begin(), s.end(), img.begin() + 2 * 512);
    const auto frags = Walk(img, img.size());
    ASSERT_EQ(frags.size(), 1u);
    EXPECT_EQ(frags[0].EndLba(), endLba) << packets;
  }
}

TEST(MtsWalk, ChunkBoundariesDoNotChangeTheRuns) {
  // Two streams, one broken in the middle, between noise; chunks cut
  // everywhere (inside headers, between the three sync bytes of the search).
  std::vector<uint8_t> img = Noise(2000 * 512, 11);
  StreamMaker a, b;
  auto s1 = a.Make(2000);
  s1[900 * 192 + 4] = 0x46;
  const auto s2 = b.Make(1500);
  std::copy(s1.begin(), s1.end(), img.begin() + 7 * 512);
  std::copy(s2.begin(), s2.end(), img.begin() + 1200 * 512 + 128);
  const auto whole = Walk(img, img.size());
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].endPos, 7 * 512 + 900 * 192);
  EXPECT_EQ(whole[1].endPos, 7 * 512 + s1.size());
  EXPECT_EQ(whole[2].startPos, 1200 * 512 + 128);
  for (const size_t chunk : {512u, 1024u, 3u * 512, 8u * 512, 333u * 512}) {
    const auto frags = Walk(img, chunk);
    ASSERT_EQ(frags.size(), whole.size()) << chunk;
    for (size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].startPos, whole[i].startPos) << chunk;
      EXPECT_EQ(frags[i].endPos, whole[i].endPos) << chunk;
      EXPECT_EQ(0, std::memcmp(frags[i].startCc, whole[i].startCc, 4));
      EXPECT_EQ(0, std::memcmp(frags[i].endCc, whole[i].endCc, 4));
    }
  }
}

TEST(MtsWalk, MissingOrOutOfOrderChunksEndTheRun) {
  StreamMaker m;
  const auto s = m.Make(1000);
  std::vector<uint8_t> img(s.size() + 4096, 0);
  std::copy(s.begin(), s.end(), img.begin());
  for (const bool missing : {true, false}) {
    MtsWalker w(192);
    w.Feed(img.data(), 64 * 512, 0);
    if (missing) w.Gap();
    w.Feed(img.data() + 80 * 512, 64 * 512, 80);  // sectors 64-79 never come
    w.Gap();
    ASSERT_EQ(w.Fragments().size(), 2u);
    EXPECT_EQ(w.Fragments()[0].endPos, 64 * 512u);  // cut at the data's end, not past it
    EXPECT_EQ(w.Fragments()[1].StartLba(), 80u);
  }
}

TEST(MtsWalk, DamagedStreamsStayBoundedAndEnd) {
  // A sync byte broken every seventh packet; runs of 0x47 bytes; a cap on runs.
  StreamMaker m;
  auto s = m.Make(20000);
  for (size_t k = 3; k < 20000; k += 7) s[k * 192 + 4] = 0;
  std::vector<uint8_t> img(s);
  img.insert(img.end(), 64 * 512, 0x47);
  const auto frags = Walk(img, 8 * 512);
  EXPECT_GT(frags.size(), 1000u);
  EXPECT_LE(frags.size(), 20000u / 7 + 2);
  for (size_t i = 0; i < frags.size(); ++i) {
    EXPECT_LT(frags[i].startPos, frags[i].endPos);
    EXPECT_LE(frags[i].endPos, img.size());
    if (i) {
      EXPECT_LE(frags[i - 1].endPos, frags[i].startPos);
    }
  }
  MtsWalker capped(192, 10);
  capped.Feed(img.data(), img.size(), 0);
  capped.Gap();
  EXPECT_EQ(capped.Fragments().size(), 10u);
  EXPECT_TRUE(capped.Overflowed());
}

// ---- joining runs ----

TEST(MtsBuild, NameSizeAndExtents) {
  const auto files = Build({Frag(0x1A2B, 1500, {0, 0, 0, -1}, {4, 9, 2, -1}), Frag(0x9000, 1500, {5, 10, 3, -1}, {1, 1, 1, -1})});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "0x1A2B.mts");
  EXPECT_EQ(files[0].typeId, kTypeMts);
  EXPECT_EQ(files[0].size, 3000u * 512);
  ASSERT_EQ(files[0].extents.size(), 2u);
  EXPECT_EQ(files[0].extents[1].lba, 0x9000u);
  EXPECT_FALSE(files[0].partial);
}

TEST(MtsBuild, AJoinThatTwoPiecesFitIsAGuessAndSaysSo) {
  // Two pieces continue the recording's first one equally well.
  const auto files = Build({Frag(0x1A2B, 1500, {0, 0, 0, -1}, {4, 9, 2, -1}), Frag(0x9000, 1500, {5, 10, 3, -1}, {1, 1, 1, -1}),
                            Frag(0xC000, 1500, {5, 10, 3, -1}, {7, 7, 7, -1})});
  ASSERT_FALSE(files.empty());
  EXPECT_TRUE(files[0].partial);
  EXPECT_EQ(files[0].name, "0x1A2B_partial.mts");
  EXPECT_EQ(files[0].guessedFrom, 1500u * 512);
}

TEST(MtsBuild, ThePieceLeftOverByAGuessIsAGuessToo) {
  // Two recordings whose second pieces both fit either: the second chain
  // takes what the first left, on the same guess.
  const auto files = Build({Frag(0x1000, 1500, {0, 0, 0, -1}, {4, 9, 2, -1}), Frag(0x3000, 1500, {0, 0, 0, -1}, {4, 9, 2, -1}),
                            Frag(0x5000, 1500, {5, 10, 3, -1}, {1, 1, 1, -1}), Frag(0x7000, 1500, {5, 10, 3, -1}, {7, 7, 7, -1})});
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_TRUE(f.partial) << f.name;
    EXPECT_EQ(f.guessedFrom, 1500u * 512) << f.name;
  }
}

TEST(MtsBuild, FragmentsFoundOutOfOrderComeOutInRecordingOrder) {
  const auto first = Frag(100, 1200, {0, 0, 0, -1}, {3, 3, 3, -1});
  const auto second = Frag(5000, 1200, {4, 4, 4, -1}, {7, 7, 7, -1});
  const auto third = Frag(2000, 1200, {8, 8, 8, -1}, {9, 9, 9, -1});
  const auto files = Build({third, first, second});
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(files[0].extents.size(), 3u);
  EXPECT_EQ(files[0].extents[0].lba, 100u);
  EXPECT_EQ(files[0].extents[1].lba, 5000u);
  EXPECT_EQ(files[0].extents[2].lba, 2000u);
  EXPECT_EQ(files[0].name, "0x64.mts");
  // Without the recording start the chain still forms, from its first piece
  // found, and is marked partial.
  const auto rest = Build({third, second});
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].extents[0].lba, 5000u);
  EXPECT_TRUE(rest[0].partial);
  EXPECT_EQ(rest[0].name, "0x1388_partial.mts");
  // Its bytes are not the recording's from the first on: damaged, not whole.
  EXPECT_EQ(rest[0].guessedFrom, 0u);
}

TEST(MtsBuild, SizeLimits) {
  // One recording in one piece is a file; 1 MiB exactly is discarded.
  const auto single = Build({Frag(0, 10008, {0, 0, 0, -1}, {1, 1, 1, -1})});
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].size, 10008u * 512);
  EXPECT_FALSE(single[0].partial);
  EXPECT_TRUE(Build({Frag(0, 1023, {0, 0, 0, -1}, {1, 1, 1, -1}), Frag(4096, 1025, {2, 2, 2, -1}, {1, 1, 1, -1})}).empty());
  const auto files = Build({Frag(0, 1023, {0, 0, 0, -1}, {1, 1, 1, -1}), Frag(4096, 1026, {2, 2, 2, -1}, {1, 1, 1, -1})});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].size, kMiB + 512);
}

TEST(MtsBuild, CounterRules) {
  struct Case {
    const char* what;
    int pid;              // index of the watched PID
    int8_t aEnd, bStart;  // its counters
    bool bare;            // B's first packet of it has no payload
    bool joined;
  } cases[] = {
      {"continuing", 1, 7, 8, false, true},
      {"a jump", 1, 7, 9, false, false},
      {"a repeat without payload", 1, 7, 7, true, true},
      {"a repeat with payload", 1, 7, 7, false, false},
      {"wrapping", 2, 15, 0, false, true},
      {"absent from both", 3, -1, -1, false, true},
      {"starting in the second", 3, -1, 0, false, true},
      {"mid-way in the second only", 3, -1, 5, false, false},
      {"gone from the second", 3, 7, -1, false, false},
  };
  for (const auto& c : cases) {
    std::array<int8_t, 4> aEnd = {5, 5, 5, -1}, bStart = {6, 6, 6, -1};
    aEnd[c.pid] = c.aEnd;
    bStart[c.pid] = c.bStart;
    const auto a = Frag(0, 2100, {0, 0, 0, -1}, aEnd);
    auto b = Frag(3000, 2100, bStart, {1, 1, 1, -1});
    if (c.bare) b.startBare = static_cast<uint8_t>(1u << c.pid);
    // Found either way round, the chain is the same.
    for (const auto& list : {std::vector<MtsFragment>{a, b}, std::vector<MtsFragment>{b, a}}) {
      const auto files = Build(list);
      ASSERT_EQ(files.size(), c.joined ? 1u : 2u) << c.what;
      if (c.joined) {
        EXPECT_EQ(files[0].extents[0].lba, 0u) << c.what;
      }
    }
  }
  // A run carrying none of the watched PIDs joins nothing, not even in front
  // of a recording start whose counters begin at 0.
  const auto files = Build({Frag(0, 2100, {-1, -1, -1, -1}, {-1, -1, -1, -1}), Frag(5000, 2100, {0, 0, 0, -1}, {1, 1, 1, -1}),
                            Frag(9000, 2100, {-1, -1, -1, -1}, {-1, -1, -1, -1})});
  EXPECT_EQ(files.size(), 3u);
  // Counters that wrap from 15 to 0 lead into a recording start as well as
  // into a piece whose counters wrapped there: only times that continue
  // put a piece in front of what looks like a start.
  auto start = Frag(5000, 2100, {0, 0, 0, -1}, {1, 1, 1, -1});
  auto before = Frag(0, 2100, {3, 3, 3, -1}, {15, 15, 15, -1});
  EXPECT_EQ(Build({start, before}).size(), 2u);
  before.timed = start.timed = true;
  before.lastTc[0] = 1000, before.lastTc[1] = 2200;
  start.firstTc[0] = 3400, start.firstTc[1] = 4600;
  EXPECT_EQ(Build({start, before}).size(), 1u);
  start.firstTc[0] = 0x2000000, start.firstTc[1] = 0x2000000 + 1200;  // a second and more apart
  EXPECT_EQ(Build({start, before}).size(), 2u);
}

TEST(MtsBuild, AFirstPieceStartingInsideASectorStartsAtAPacketBoundary) {
  // Offsets 128 and 64: the next sector that starts a packet is 1 and 2 on.
  for (const auto& [offset, skip] : {std::pair{128u, 1u}, std::pair{64u, 2u}}) {
    auto a = Frag(100, 1500, {0, 0, 0, -1}, {4, 4, 4, -1});
    a.startPos += offset;
    auto b = Frag(3000, 1500, {5, 5, 5, -1}, {1, 1, 1, -1});
    b.startPos += offset;  // 1500 sectors hold whole packets: the phase repeats
    const auto files = Build({a, b});
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extents[0].lba, 100 + skip);
    EXPECT_EQ(files[0].size, (3000 - skip) * 512);
    EXPECT_TRUE(files[0].partial);
    EXPECT_EQ(files[0].name, "0x64_partial.mts");
  }
}

TEST(MtsBuild, TheNextPieceMustStartWherePacketsFall) {
  struct Case {
    const char* what;
    uint32_t aTail;    // bytes of A's run past its last whole sector
    uint32_t bOffset;  // of B's first packet in its sector
    bool joined;
    uint64_t aSectors;  // A's share when joined
  } cases[] = {
      {"in phase", 0, 0, true, 1500},
      {"out of phase", 0, 64, false, 0},
      {"a header's overrun into the next sector", 184, 0, true, 1500},
      // A noise byte that passed as one more sync byte: the end rule takes
      // a sector too many; the phase gives it back.
      {"two packets' overrun", 376, 0, true, 1500},
  };
  for (const auto& c : cases) {
    auto a = Frag(0, 1500, {0, 0, 0, -1}, {5, 5, 5, -1});
    a.endPos += c.aTail;
    auto b = Frag(3000, 1500, {6, 6, 6, -1}, {1, 1, 1, -1});
    b.startPos += c.bOffset;
    const auto files = Build({a, b});
    ASSERT_EQ(files.size(), c.joined ? 1u : 0u) << c.what;  // apart, each is under 1 MiB
    if (!c.joined) continue;
    EXPECT_EQ(files[0].extents[0].sectors, c.aSectors) << c.what;
    EXPECT_EQ(files[0].size, 3000u * 512) << c.what;
  }
}

TEST(MtsBuild, StoppedEarlyGivesWhatWasBuilt) {
  const auto list = std::vector<MtsFragment>{Frag(0, 3000, {0, 0, 0, -1}, {5, 5, 5, -1}), Frag(9000, 3000, {0, 0, 0, -1}, {5, 5, 5, -1})};
  EXPECT_TRUE(BuildMtsFiles(list, nullptr, [] { return true; }).empty());
  EXPECT_EQ(BuildMtsFiles(list, nullptr, [] { return false; }).size(), 2u);
}

// ---- a real recording, cut into pieces ----

std::vector<uint8_t> Clip() {
  namespace fs = std::filesystem;
  const fs::path out = fs::path(KESTRUN_BIN_DIR) / ".." / "fixtures" / "mts_clip.m2ts";
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  if (!fs::exists(out, ec)) {
    const std::string tmp = out.string() + "." + std::to_string(getpid());
    if (!test::DecompressSparse(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/mts_clip.m2ts.xz", tmp)) return {};
    fs::rename(tmp, out, ec);
  }
  return test::ReadFileBytes(out.string());
}

// A recording as a muxer writes it at a variable rate: null packets only to
// pad its last aligned unit. whole.m2ts lies in one piece in the
// fragmented-video fixture (video_frag.manifest.tsv says where).
std::vector<uint8_t> VariableRateClip() {
  const std::string img = test::FixtureImage("video_frag");
  std::ifstream man(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/video_frag.manifest.tsv");
  for (std::string line; std::getline(man, line);) {
    if (line.rfind("whole.m2ts\t", 0) != 0) continue;
    const size_t tab = line.rfind('\t');
    const uint64_t at = std::stoull(line.substr(tab + 1)), n = std::stoull(line.substr(line.find(':', tab) + 1));
    std::ifstream in(img, std::ios::binary);
    std::vector<uint8_t> out(n);
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n))) return {};
    return out;
  }
  return {};
}

TEST(MtsScanner, RecordingCutIntoPiecesComesBackWhole) {
  const auto clip = VariableRateClip();
  ASSERT_EQ(clip.size(), 1228800u);  // video_frag.manifest.tsv
  // Cut on a 32 KiB grid (never on a packet boundary) and stored third,
  // first, second, between noise.
  const size_t cut1 = 13 * 32768, cut2 = 26 * 32768;
  std::vector<uint8_t> img = Noise(4 * kMiB, 5);
  const size_t at3 = 2 * 32768, at1 = at3 + (clip.size() - cut2) + 3 * 32768, at2 = at1 + cut1 + 32768;
  ASSERT_LE(at2 + (cut2 - cut1), img.size());
  std::copy(clip.begin() + cut2, clip.end(), img.begin() + at3);
  std::copy(clip.begin(), clip.begin() + cut1, img.begin() + at1);
  std::copy(clip.begin() + cut1, clip.begin() + cut2, img.begin() + at2);
  for (const size_t chunk : {size_t(8 * kMiB), size_t(96 * 512)}) {
    MtsFragmentScanner s;
    for (size_t at = 0; at < img.size(); at += chunk) s.ScanChunk(img.data() + at, std::min(chunk, img.size() - at), at / 512);
    s.Finish();
    EXPECT_EQ(s.FragmentCount(), 3u);
    uint64_t last = 0;
    const auto files = s.BuildFiles([&](uint64_t done, uint64_t total) { EXPECT_LE(done, total); last = done; },
                                    [] { return false; });
    EXPECT_EQ(last, 3u);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, StrFormat("0x%llX.mts", static_cast<unsigned long long>(at1 / 512)));
    EXPECT_FALSE(files[0].partial);
    EXPECT_EQ(files[0].size, clip.size());
    EXPECT_TRUE(Contents(img, files[0]) == clip);
  }
}

// The last pieces of a recording were never found. The chain ends in the
// middle of a packet and of an aligned unit of 32 packets, or (on clusters
// of 16 KiB and more, one cut in three) right at a unit's end: either way
// it is not whole, and its last unit is in doubt. Only the stream's own end
// (its last PES finished, null packets padding the unit) makes it whole.
TEST(MtsScanner, ARecordingWithoutItsLastPieceSaysSo) {
  const auto clip = VariableRateClip();
  ASSERT_EQ(clip.size() % (32 * 192), 0u);
  for (const size_t cut2 : {size_t(35 * 32768), size_t(22 * 49152), size_t(23 * 49152)}) {
    const size_t cut1 = 13 * 32768;  // the rest after cut2 is lost
    std::vector<uint8_t> img = Noise(4 * kMiB, 6);
    const size_t at1 = 2 * 32768, at2 = at1 + cut1 + 3 * 32768;
    std::copy(clip.begin(), clip.begin() + cut1, img.begin() + at1);
    std::copy(clip.begin() + cut1, clip.begin() + cut2, img.begin() + at2);
    MtsFragmentScanner s;
    s.ScanChunk(img.data(), img.size(), 0);
    s.Finish();
    const auto files = s.BuildFiles([](uint64_t, uint64_t) {}, [] { return false; });
    ASSERT_EQ(files.size(), 1u) << cut2;
    EXPECT_TRUE(files[0].partial) << cut2;
    EXPECT_EQ(files[0].name, StrFormat("0x%llX_partial.mts", static_cast<unsigned long long>(at1 / 512)));
    const uint64_t unit = 32 * 192, certain = cut2 % unit ? cut2 - cut2 % unit : cut2 - unit;
    EXPECT_EQ(files[0].guessedFrom, certain) << cut2;
    const auto got = Contents(img, files[0]);
    ASSERT_GE(got.size(), certain);
    EXPECT_TRUE(std::equal(clip.begin(), clip.begin() + certain, got.begin()));
  }
}

// Two recordings written back to back: the walk of the first takes the
// second's opening table (a PID it does not follow) before the counters
// stop it. The second still starts where it starts, and both are whole.
TEST(MtsScanner, RecordingsBackToBackKeepTheirOwnPackets) {
  auto recording = [](uint32_t seed, size_t packets) {
    StreamMaker m;
    m.rng.seed(seed);
    std::vector<uint8_t> out;
    m.Packet(out, 0x0011);  // a service table before the program tables
    const auto body = m.Make(packets);
    out.insert(out.end(), body.begin(), body.end());
    m.End(out);
    while (out.size() % (32 * 192)) m.Packet(out, 0x1FFF);
    return out;
  };
  const auto a = recording(3, 5700), b = recording(4, 5800);
  std::vector<uint8_t> img = Noise(32768, 1);
  const size_t atA = img.size(), atB = atA + a.size();
  img.insert(img.end(), a.begin(), a.end());
  img.insert(img.end(), b.begin(), b.end());
  const auto tail = Noise(32768, 2);
  img.insert(img.end(), tail.begin(), tail.end());
  MtsFragmentScanner s;
  s.ScanChunk(img.data(), img.size(), 0);
  s.Finish();
  const auto files = s.BuildFiles(nullptr, nullptr);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& [at, bytes] : {std::pair{atA, &a}, std::pair{atB, &b}}) {
    const auto it = std::find_if(files.begin(), files.end(), [&](const VideoFile& f) { return f.extents[0].lba == at / 512; });
    ASSERT_NE(it, files.end()) << at;
    EXPECT_EQ(it->name, StrFormat("0x%llX.mts", static_cast<unsigned long long>(at / 512)));
    EXPECT_FALSE(it->partial);
    EXPECT_TRUE(Contents(img, *it) == *bytes) << it->name;
  }
}

// A stream padded with null packets all along (a constant rate) looks the
// same at its end as at any cut among its padding: even whole, its last
// unit is not called certain.
TEST(MtsScanner, AConstantRateStreamShowsNoEnd) {
  const auto clip = Clip();
  ASSERT_EQ(clip.size(), 1216512u);  // mts_clip.manifest.tsv
  std::vector<uint8_t> img = Noise(2 * kMiB, 8);
  std::copy(clip.begin(), clip.end(), img.begin() + 32768);
  for (const size_t cut : {clip.size(), size_t(22 * 49152)}) {
    std::vector<uint8_t> part(img.begin(), img.begin() + 32768 + cut);
    MtsFragmentScanner s;
    s.ScanChunk(part.data(), part.size(), 0);
    s.Finish();
    const auto files = s.BuildFiles(nullptr, nullptr);
    ASSERT_EQ(files.size(), 1u) << cut;
    EXPECT_TRUE(files[0].partial) << cut;
    EXPECT_EQ(files[0].guessedFrom, cut - 32 * 192) << cut;
  }
}

TEST(MtsScanner, PlainPacketsToo) {
  StreamMaker m;
  m.packetSize = 188;
  auto stream = m.Make(7300);  // 1.3 MiB
  m.End(stream);
  const size_t cut = 20 * 32768;
  std::vector<uint8_t> img = Noise(3 * kMiB, 9);
  const size_t at2 = 32768, at1 = (at2 + (stream.size() - cut)) / 32768 * 32768 + 65536;
  std::copy(stream.begin() + cut, stream.end(), img.begin() + at2);
  std::copy(stream.begin(), stream.begin() + cut, img.begin() + at1);
  MtsFragmentScanner s;
  for (size_t at = 0; at < img.size(); at += 2 * kMiB) s.ScanChunk(img.data() + at, std::min<size_t>(2 * kMiB, img.size() - at), at / 512);
  s.Finish();
  EXPECT_EQ(s.FragmentCount(), 2u);
  const auto files = s.BuildFiles(nullptr, nullptr);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, StrFormat("0x%llX.ts", static_cast<unsigned long long>(at1 / 512)));
  EXPECT_FALSE(files[0].partial);
  EXPECT_TRUE(Contents(img, files[0]) == stream);
}

// A plain stream cut between two frames: every stream has just closed its
// PES, as at the real end, but no null packet follows. Its tail is in doubt.
TEST(MtsScanner, APlainStreamCutBetweenFramesIsNotWhole) {
  StreamMaker m;
  m.packetSize = 188;
  auto stream = m.Make(14000);  // 2.5 MiB: a recording, not a scrap
  m.End(stream);
  // From three quarters on, the first place where every stream has just
  // closed its PES (its last packet stuffed short by an adaptation field).
  size_t cut = 0;
  std::set<uint16_t> open;
  for (size_t i = 0; i + 1 < stream.size() / 188 && !cut; ++i) {
    const uint8_t* h = &stream[i * 188];
    const uint16_t pid = static_cast<uint16_t>((h[1] & 0x1F) << 8 | h[2]);
    if (pid < 0x1011 || pid == 0x1FFF || !(h[3] & 0x10)) continue;
    const bool starts = (h[1] & 0x40) != 0, closes = (h[3] & 0x20) && (!starts || h[4] > 8);
    if (closes) open.erase(pid); else open.insert(pid);
    if (closes && open.empty() && i > stream.size() / 188 * 3 / 4) cut = (i + 1) * 188;
  }
  ASSERT_NE(cut, 0u);
  std::vector<uint8_t> img = Noise(4 * kMiB, 10);
  std::copy(stream.begin(), stream.begin() + static_cast<long>(cut), img.begin() + 32768);
  MtsFragmentScanner s;
  s.ScanChunk(img.data(), img.size(), 0);
  s.Finish();
  const auto files = s.BuildFiles(nullptr, nullptr);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].partial || files[0].guessedFrom < files[0].size) << files[0].name;
}

// ---- carving a stream stored in one piece ----

uint32_t ValidateAt(const std::vector<uint8_t>& img, uint32_t type, uint64_t endLba, CarveContext& c) {
  c = CarveContext{};
  c.type = type;
  CarveWindow w{img.data(), 0, img.size(), endLba, nullptr};
  return ValidateHit(c, w);
}

TEST(MtsCarving, StreamsEndAtTheirLastPacket) {
  const auto clip = Clip();
  ASSERT_FALSE(clip.empty());
  // Slack after the end (a noise byte that happens to be 47 where the next
  // sync byte would be passes for one more packet).
  std::vector<uint8_t> img(clip);
  img.resize(img.size() + 64 * 512, 0);
  CarveContext c;
  EXPECT_EQ(ValidateAt(img, kTypeMts, img.size() / 512, c), kCarveValid);
  EXPECT_EQ(c.size, clip.size());
  // The next recording right behind: its counters start again (a stream
  // that opens with its tables; one that opens with other packets keeps
  // those up to the first watched one).
  StreamMaker m1, m2;
  std::vector<uint8_t> two = m1.Make(3000);
  const size_t firstSize = two.size();
  const auto next = m2.Make(3000);
  two.insert(two.end(), next.begin(), next.end());
  EXPECT_EQ(ValidateAt(two, kTypeMts, two.size() / 512, c), kCarveValid);
  EXPECT_EQ(c.size, firstSize);
  // The medium ends inside: whole up to the last packet on it.
  const uint64_t endLba = 1001;
  EXPECT_EQ(ValidateAt(img, kTypeMts, endLba, c), kCarveValid);
  EXPECT_EQ(c.size, endLba * 512 / 192 * 192);
  // Plain packets (HDV and broadcast streams).
  StreamMaker m;
  m.packetSize = 188;
  std::vector<uint8_t> ts = m.Make(500);
  const size_t tsSize = ts.size();
  ts.resize(tsSize + 4096, 0);
  EXPECT_EQ(ValidateAt(ts, kTypeM2t, ts.size() / 512, c), kCarveValid);
  EXPECT_EQ(c.size, tsSize);
  ts[2 * 188] = 0;
  EXPECT_EQ(ValidateAt(ts, kTypeM2t, ts.size() / 512, c), kCarveNoValidator);  // two packets: no measure
}

TEST(MtsCarving, WalkResumesAcrossBlocks) {
  // A recording that starts with its program association table, as the
  // signature wants.
  StreamMaker m;
  const auto clip = m.Make(7000);
  std::vector<uint8_t> img = Noise(16 * 512, 4);
  img.insert(img.end(), clip.begin(), clip.end());
  const auto tail = Noise(100 * 512, 6);
  img.insert(img.end(), tail.begin(), tail.end());
  const uint64_t sectors = img.size() / 512;
  CarveSession s;
  s.Begin(sectors);
  for (uint64_t lba = 0; lba < sectors; lba += 300)
    s.ProcessBlock(img.data() + lba * 512, lba, static_cast<uint32_t>(std::min<uint64_t>(300, sectors - lba)));
  s.End();
  const auto it = std::find_if(s.Tags().begin(), s.Tags().end(), [](const FileTag& t) { return t.lba == 16; });
  ASSERT_NE(it, s.Tags().end());
  EXPECT_EQ(it->type, kTypeMts);
  EXPECT_EQ(it->status, kCarveValid);
  EXPECT_EQ(it->size, clip.size());
}

}  // namespace
}  // namespace kestrun
