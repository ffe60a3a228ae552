// The picture of a video: clips made by ffmpeg (tools/fixtures/make_video_thumbs.sh)
// of SMPTE colour bars, decoded whole, scaled, cut short and damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "content/FileTypes.h"
#include "content/preview/Preview.h"

namespace kestrun {
namespace {

std::vector<uint8_t> Clip(const std::string& name) {
  std::ifstream in(std::filesystem::path(KESTRUN_SOURCE_DIR) / "tests/fixtures/video_thumbs" / name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where a four-letter box type first occurs (its header starts 4 bytes
// before); the clips hold each of the boxes patched here once.
size_t Find(const std::vector<uint8_t>& b, const char* type) {
  const auto it = std::search(b.begin(), b.end(), type, type + 4);
  EXPECT_NE(it, b.end()) << type;
  return static_cast<size_t>(it - b.begin());
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// The end of the first video sample, read from the clip's stco and stsz.
size_t FirstSampleEnd(const std::vector<uint8_t>& b) {
  const size_t stco = Find(b, "stco"), stsz = Find(b, "stsz");
  const uint32_t fixed = Be32(b, stsz + 8);
  return Be32(b, stco + 12) + (fixed ? fixed : Be32(b, stsz + 16));
}

// The bars' colours at 75%: grey, yellow, cyan, green, magenta, red, blue.
constexpr QRgb kBars[7] = {qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191), qRgb(0, 191, 0),
                           qRgb(191, 0, 191),   qRgb(191, 0, 0),   qRgb(0, 0, 191)};

// Each bar's middle, across the picture's upper third or, for a clip turned
// a quarter to the left, down its left third from the bottom.
void ExpectBars(const QImage& img, bool turned, int tolerance, const std::string& what) {
  for (int i = 0; i < 7; ++i) {
    const double along = (i + 0.5) / 7;
    const QPoint at = turned ? QPoint(img.width() / 3, static_cast<int>((1 - along) * img.height()))
                             : QPoint(static_cast<int>(along * img.width()), img.height() / 3);
    const QRgb got = img.pixel(at), want = kBars[i];
    const int diff = std::max({std::abs(qRed(got) - qRed(want)), std::abs(qGreen(got) - qGreen(want)),
                               std::abs(qBlue(got) - qBlue(want))});
    EXPECT_LE(diff, tolerance) << what << " bar " << i << " got " << std::hex << got << " want " << want;
  }
}

struct ClipCase {
  const char* name;
  uint32_t type;
  int width, height;  // as shown
  bool turned;
};

// Sizes and colours as ffmpeg shows them.
const ClipCase kClips[] = {
    {"h264_faststart.mp4", kTypeMp4, 160, 120, false},
    {"h264_422.mov", kTypeMov, 160, 120, false},
    {"h264_full709.mp4", kTypeMp4, 160, 120, false},
    {"hevc.mp4", kTypeMp4, 160, 120, false},
    {"hevc_10bit.mp4", kTypeMp4, 160, 120, false},
    {"clip.3gp", kType3gp, 160, 120, false},
    {"rotated.mp4", kTypeMp4, 120, 160, true},
    {"anamorphic.mp4", kTypeMp4, 213, 120, false},
};

TEST(VideoPicture, EveryClipShowsItsBarsUprightAtItsShownSize) {
  for (const ClipCase& c : kClips) {
    const std::vector<uint8_t> bytes = Clip(c.name);
    ASSERT_FALSE(bytes.empty()) << c.name;
    const QImage img = VideoPicture(bytes, c.type, 0);
    ASSERT_FALSE(img.isNull()) << c.name;
    EXPECT_EQ(img.size(), QSize(c.width, c.height)) << c.name;
    // Coding loses a few levels; a wrong range or matrix loses more than 12.
    ExpectBars(img, c.turned, 12, c.name);
  }
}

TEST(VideoPicture, SideBoundsTheLongerSideAndKeepsTheShape) {
  struct Fit {
    int side;
    QSize unturned, turned, anamorphic;
  };
  const Fit fits[] = {{64, {64, 48}, {48, 64}, {64, 36}},
                      {118, {118, 88}, {88, 118}, {118, 66}},
                      {1000, {160, 120}, {120, 160}, {213, 120}}};
  for (const Fit& f : fits) {
    const QImage plain = VideoPicture(Clip("hevc.mp4"), kTypeMp4, f.side);
    const QImage turned = VideoPicture(Clip("rotated.mp4"), kTypeMp4, f.side);
    const QImage wide = VideoPicture(Clip("anamorphic.mp4"), kTypeMp4, f.side);
    EXPECT_EQ(plain.size(), f.unturned) << f.side;
    EXPECT_EQ(turned.size(), f.turned) << f.side;
    EXPECT_EQ(wide.size(), f.anamorphic) << f.side;
    if (!turned.isNull()) ExpectBars(turned, true, 24, "rotated at " + std::to_string(f.side));
  }
}

TEST(VideoPicture, ACoverPictureComesBeforeTheVideo) {
  const QImage img = VideoPicture(Clip("cover.mp4"), kTypeMp4, 0);
  ASSERT_EQ(img.size(), QSize(48, 32));
  const QRgb c = img.pixel(24, 16);
  EXPECT_NEAR(qRed(c), 0x20, 12);
  EXPECT_NEAR(qGreen(c), 0x40, 12);
  EXPECT_NEAR(qBlue(c), 0xE0, 12);
  EXPECT_EQ(VideoPicture(Clip("cover.mp4"), kTypeMp4, 24).size(), QSize(24, 16));
}

// A camera's small JPEG thumbnail in moov/udta/thmb: used when it is as
// large as asked, or when the video itself cannot be decoded.
TEST(VideoPicture, ACameraThumbnailServesSmallSizesAndUndecodableVideos) {
  const std::vector<uint8_t> cover = Clip("cover.mp4");
  const size_t data = Find(cover, "data");
  const std::vector<uint8_t> jpeg(cover.begin() + static_cast<ptrdiff_t>(data + 12),
                                  cover.begin() + static_cast<ptrdiff_t>(data - 4 + Be32(cover, data - 4)));
  ASSERT_EQ(jpeg[0], 0xFF);
  // The moov ends the file: a udta box appended to it moves no sample.
  const auto withThumbnail = [&](std::vector<uint8_t> b) {
    const size_t moov = Find(b, "moov") - 4;
    EXPECT_EQ(moov + Be32(b, moov), b.size());
    std::vector<uint8_t> udta(16);
    PutBe32(udta, 0, static_cast<uint32_t>(16 + 4 + jpeg.size()));
    std::memcpy(&udta[4], "udta", 4);
    PutBe32(udta, 8, static_cast<uint32_t>(8 + 4 + jpeg.size()));
    std::memcpy(&udta[12], "thmb", 4);
    udta.insert(udta.end(), {0, 0, 0, 0});  // what a camera puts before the JPEG
    udta.insert(udta.end(), jpeg.begin(), jpeg.end());
    b.insert(b.end(), udta.begin(), udta.end());
    PutBe32(b, moov, static_cast<uint32_t>(b.size() - moov));
    return b;
  };
  std::vector<uint8_t> b = withThumbnail(Clip("h264_422.mov"));
  EXPECT_EQ(VideoPicture(b, kTypeMov, 32).size(), QSize(32, 21));
  EXPECT_EQ(VideoPicture(b, kTypeMov, 118).size(), QSize(118, 88));
  EXPECT_EQ(VideoPicture(b, kTypeMov, 0).size(), QSize(160, 120));
  const size_t avcC = Find(b, "avcC");
  std::fill(b.begin() + static_cast<ptrdiff_t>(avcC + 4), b.begin() + static_cast<ptrdiff_t>(avcC + 12), 0xEE);
  EXPECT_EQ(VideoPicture(b, kTypeMov, 118).size(), QSize(48, 32));
}

TEST(VideoPicture, ThumbnailsOfVideosAreMade) {
  const std::vector<uint8_t> bytes = Clip("h264_422.mov");
  const PreviewRequest r = MakePreviewRequest(kPreviewThumbnail, 0, 1, 0, bytes.size(), kTypeMov, false, "clip.mov");
  const Thumbnail t = BuildThumbnail(
      r,
      [&](const PreviewRequest&, uint8_t* out, uint64_t n) {
        n = std::min<uint64_t>(n, bytes.size());
        std::memcpy(out, bytes.data(), n);
        return n;
      },
      PreviewOptions{});
  EXPECT_TRUE(t.ok) << t.why;
  EXPECT_EQ(t.width, 118);
  EXPECT_EQ(t.height, 88);
}

// A clip larger than a preview reads whole is shown by its first picture,
// read from its beginning; its dump stays that of its first 1 MiB. Its
// thumbnail needs no more than its first 4 MiB when they hold its index.
TEST(VideoPicture, LongClipsArePreviewedFromTheirBeginning) {
  for (const char* name : {"h264_faststart.mp4", "h264_422.mov"}) {
    std::vector<uint8_t> bytes = Clip(name);
    ASSERT_FALSE(bytes.empty()) << name;
    bytes.resize(26u << 20, 0);  // the clip, then zeros to 26 MiB
    std::vector<uint64_t> asked;
    const PreviewReader read = [&](const PreviewRequest&, uint8_t* out, uint64_t n) {
      asked.push_back(n);
      n = std::min<uint64_t>(n, bytes.size());
      std::memcpy(out, bytes.data(), n);
      return n;
    };
    const uint32_t type = std::string(name).ends_with(".mov") ? kTypeMov : kTypeMp4;
    const PreviewMessage m =
        BuildPreview(MakePreviewRequest(kPreviewFull, 0, 1, 0, bytes.size(), type, false, name), read, PreviewOptions{});
    EXPECT_FALSE(m.picture.isNull()) << name;
    EXPECT_EQ(m.raw.size(), 1048576u) << name;
    asked.clear();
    const Thumbnail t =
        BuildThumbnail(MakePreviewRequest(kPreviewThumbnail, 0, 1, 0, bytes.size(), type, false, name), read, PreviewOptions{});
    EXPECT_TRUE(t.ok) << name << ": " << t.why;
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front(), 4u << 20) << name;
    EXPECT_EQ(asked.size(), 1u) << name;
  }
}

// A file whose moov comes first gives its picture as soon as the first
// sample is whole, however much of the rest is lost; cut anywhere before,
// it gives none.
TEST(VideoPicture, ACutFileHasAPictureOnlyWhenItsFirstSampleIsWhole) {
  const std::vector<uint8_t> whole = Clip("h264_faststart.mp4");
  const size_t end = FirstSampleEnd(whole);
  ASSERT_LT(end, whole.size());
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_EQ(VideoPicture(part, kTypeMp4, 64).isNull(), cut < end) << cut;
  }
  // With the moov at the end, half the file has no index left.
  const std::vector<uint8_t> mov = Clip("h264_422.mov");
  EXPECT_TRUE(VideoPicture({mov.begin(), mov.begin() + static_cast<ptrdiff_t>(mov.size() / 2)}, kTypeMov, 0).isNull());
}

// A wrong mdat size ends the walk over the top-level boxes; the moov behind it is still found.
TEST(VideoPicture, TheMoovIsFoundBehindADamagedMdat) {
  for (uint32_t size : {0u, 9u, 0x7FFFFFFFu}) {
    std::vector<uint8_t> b = Clip("h264_422.mov");
    PutBe32(b, Find(b, "mdat") - 4, size);
    EXPECT_FALSE(VideoPicture(b, kTypeMov, 0).isNull()) << size;
  }
}

struct Damage {
  const char* what;
  const char* clip;
  void (*apply)(std::vector<uint8_t>&);
};

const Damage kDamage[] = {
    {"no moov", "h264_faststart.mp4", [](std::vector<uint8_t>& b) { std::memcpy(&b[Find(b, "moov")], "free", 4); }},
    {"random avcC", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) {
       const size_t at = Find(b, "avcC");
       std::mt19937 random(7);
       for (size_t i = at + 4; i < at - 4 + Be32(b, at - 4); ++i) b[i] = static_cast<uint8_t>(random());
     }},
    {"random hvcC", "hevc.mp4",
     [](std::vector<uint8_t>& b) {
       const size_t at = Find(b, "hvcC");
       std::mt19937 random(7);
       for (size_t i = at + 4; i < at - 4 + Be32(b, at - 4); ++i) b[i] = static_cast<uint8_t>(random());
     }},
    {"first sample overwritten", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) {
       const size_t end = FirstSampleEnd(b), start = Be32(b, Find(b, "stco") + 12);
       std::mt19937 random(3);
       for (size_t i = start; i < end; ++i) b[i] = static_cast<uint8_t>(random());
     }},
    {"stsz count 2^32-1, table", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "stsz") + 12, 0xFFFFFFFF); }},
    {"stsz count 2^32-1, one size", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) {
       const size_t at = Find(b, "stsz");
       PutBe32(b, at + 8, 0x7FFFFFFF);
       PutBe32(b, at + 12, 0xFFFFFFFF);
     }},
    {"stco count past its box", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "stco") + 8, 0x40000001); }},
    {"chunk offset past the end", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "stco") + 12, 0xFFFFFFF0); }},
    {"stco read as co64", "h264_faststart.mp4", [](std::vector<uint8_t>& b) { std::memcpy(&b[Find(b, "stco")], "co64", 4); }},
    {"stsc first chunk 0", "h264_faststart.mp4", [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "stsc") + 12, 0); }},
    {"stsc 0 samples per chunk", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "stsc") + 16, 0); }},
    {"key sample 0", "h264_faststart.mp4", [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "stss") + 12, 0); }},
    {"key sample past the samples", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "stss") + 12, 0x10000); }},
    {"trak largesize 8", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) {
       const size_t at = Find(b, "trak") - 4;
       PutBe32(b, at, 1);
       PutBe32(b, at + 8, 0);
       PutBe32(b, at + 12, 8);
     }},
    {"stbl size 4", "h264_faststart.mp4", [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "stbl") - 4, 4); }},
    {"minf larger than mdia", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) { PutBe32(b, Find(b, "minf") - 4, Be32(b, Find(b, "mdia") - 4)); }},
    {"not a video track", "h264_faststart.mp4",
     [](std::vector<uint8_t>& b) { std::memcpy(&b[Find(b, "vide")], "soun", 4); }},
};

TEST(VideoPicture, DamagedTablesGiveNoPicture) {
  for (const Damage& d : kDamage) {
    std::vector<uint8_t> b = Clip(d.clip);
    ASSERT_FALSE(VideoPicture(b, kTypeMp4, 0).isNull()) << d.what;
    d.apply(b);
    EXPECT_TRUE(VideoPicture(b, kTypeMp4, 0).isNull()) << d.what;
    EXPECT_TRUE(VideoPicture(b, kTypeMp4, 118).isNull()) << d.what;
  }
}

TEST(VideoPicture, NothingIsNotAVideo) {
  EXPECT_TRUE(VideoPicture({}, kTypeMp4, 0).isNull());
  std::vector<uint8_t> zeros(4096, 0);
  EXPECT_TRUE(VideoPicture(zeros, kTypeMp4, 0).isNull());
  std::vector<uint8_t> moovs;
  for (int i = 0; i < 512; ++i) moovs.insert(moovs.end(), {0, 0, 0, 8, 'm', 'o', 'o', 'v'});
  EXPECT_TRUE(VideoPicture(moovs, kTypeMov, 0).isNull());
}

}  // namespace
}  // namespace kestrun
