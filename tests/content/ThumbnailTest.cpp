// Thumbnails and picture decoding: sizes, orientation, the camera's Exif
// thumbnail, pictures made by real tools (tests/fixtures/preview, made by
// tools/fixtures/make_preview.sh), camera RAW files, and headers that claim
// more pixels than any photo has.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <random>

#include "content/FileTypes.h"
#include "content/PreviewSupport.h"
#include "content/preview/Picture.h"
#include "content/preview/Preview.h"

namespace kestrun {
namespace {

using testing::Bytes;
using testing::MemoryFile;
using testing::ReadFixture;
using testing::Request;

ByteView View(const std::vector<uint8_t>& v) { return ByteView(v.data(), v.size()); }

const QColor kRed(0xE0, 0x10, 0x10), kBlue(0x10, 0x20, 0xE0), kGreen(0x10, 0xC0, 0x10);

// Which of the three test colours a pixel is nearest to.
char ColourAt(const QImage& img, int x, int y) {
  const QColor c = img.pixelColor(x, y);
  const auto dist = [&](const QColor& k) {
    return std::abs(c.red() - k.red()) + std::abs(c.green() - k.green()) + std::abs(c.blue() - k.blue());
  };
  const int r = dist(kRed), b = dist(kBlue), g = dist(kGreen);
  if (std::min({r, b, g}) > 150) return '?';
  return r <= b && r <= g ? 'r' : b <= g ? 'b' : 'g';
}

// Top-left, top-right, bottom-left, bottom-right, a few pixels in.
std::string Corners(const QImage& img) {
  const int x0 = 2, y0 = 2, x1 = img.width() - 3, y1 = img.height() - 3;
  return {ColourAt(img, x0, y0), ColourAt(img, x1, y0), ColourAt(img, x0, y1), ColourAt(img, x1, y1)};
}

// A picture red on top and blue below (or left and right), with noise when
// the file must be large, saved as JPEG by Qt.
std::vector<uint8_t> MakeJpeg(int w, int h, bool sideBySide, int noise = 0, int quality = 80) {
  QImage img(w, h, QImage::Format_RGB32);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const QColor& k = (sideBySide ? x < w / 2 : y < h / 2) ? kRed : kBlue;
      const int n = noise ? static_cast<int>(rng() % (2 * noise + 1)) - noise : 0;
      line[x] = qRgb(std::clamp(k.red() + n, 0, 255), std::clamp(k.green() + n, 0, 255), std::clamp(k.blue() + n, 0, 255));
    }
  }
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(img.save(&buffer, "JPG", quality));
  return std::vector<uint8_t>(out.begin(), out.end());
}

void Put16(std::vector<uint8_t>& v, uint32_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); }
void Put32(std::vector<uint8_t>& v, uint32_t x) { Put16(v, x & 0xFFFF), Put16(v, x >> 16); }

struct ExifParts {
  int orientation = 1;
  std::vector<uint8_t> thumbnail;
  int64_t thumbnailAt = -1;     // spoilt offset of the thumbnail, when >= 0
  int64_t secondIfd = -1;       // spoilt offset of IFD1, when >= 0
  uint16_t firstCount = 1;      // entries IFD0 claims
};

// An Exif APP1 segment (little-endian TIFF): IFD0 with the orientation,
// IFD1 with the thumbnail's place, then the thumbnail.
std::vector<uint8_t> ExifSegment(const ExifParts& p) {
  std::vector<uint8_t> t = {'I', 'I', 42, 0};
  Put32(t, 8);
  Put16(t, p.firstCount), Put16(t, 0x0112), Put16(t, 3), Put32(t, 1), Put16(t, uint32_t(p.orientation)), Put16(t, 0);
  const uint32_t ifd1 = 8 + 2 + 12 + 4;
  Put32(t, p.secondIfd >= 0 ? uint32_t(p.secondIfd) : ifd1);
  const uint32_t thumbAt = ifd1 + 2 + 24 + 4;
  Put16(t, 2);
  Put16(t, 0x0201), Put16(t, 4), Put32(t, 1), Put32(t, p.thumbnailAt >= 0 ? uint32_t(p.thumbnailAt) : thumbAt);
  Put16(t, 0x0202), Put16(t, 4), Put32(t, 1), Put32(t, uint32_t(p.thumbnail.size()));
  Put32(t, 0);
  t.insert(t.end(), p.thumbnail.begin(), p.thumbnail.end());
  std::vector<uint8_t> seg = {0xFF, 0xE1};
  const size_t len = 2 + 6 + t.size();
  seg.push_back(uint8_t(len >> 8)), seg.push_back(uint8_t(len));
  for (char c : std::string("Exif\0\0", 6)) seg.push_back(uint8_t(c));
  seg.insert(seg.end(), t.begin(), t.end());
  return seg;
}

// A JPEG with the segment put right after its start marker.
std::vector<uint8_t> WithExif(const std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& segment) {
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

std::vector<uint8_t> GreenThumbnail(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(kGreen);
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  img.save(&buffer, "JPG", 90);
  return std::vector<uint8_t>(out.begin(), out.end());
}

QImage FromJpeg(const std::vector<uint8_t>& jpeg) {
  QImage img;
  img.loadFromData(jpeg.data(), static_cast<int>(jpeg.size()), "JPG");
  return img;
}

TEST(ThumbnailSize, LongerSideBecomes118) {
  const struct {
    int w, h, tw, th;
  } cases[] = {
      {4000, 3000, 118, 88}, {3000, 4000, 88, 118}, {300, 200, 118, 78}, {118, 118, 118, 118},
      {100, 50, 100, 50},    {119, 1, 118, 1},      {10000, 10, 118, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ThumbnailSize(c.w, c.h, 118), QSize(c.tw, c.th)) << c.w << "x" << c.h;
}

TEST(Thumbnail, A12MegapixelPhotoGets118By88) {
  MemoryFile f;
  f.bytes = MakeJpeg(4000, 3000, false);
  const Thumbnail t = BuildThumbnail(Request(kTypeJpg, f.bytes.size(), "photo.jpg", kPreviewThumbnail), f.Reader(), {});
  ASSERT_TRUE(t.ok) << t.why;
  EXPECT_FALSE(t.isText);
  EXPECT_EQ(QSize(t.width, t.height), QSize(118, 88));
  const QImage img = FromJpeg(t.jpeg);
  EXPECT_EQ(img.size(), QSize(118, 88));
  EXPECT_EQ(Corners(img), "rrbb");
}

// Pictures written by ImageMagick, exiftool and a hand-made DNG: size and
// which way up.
TEST(Thumbnail, PicturesMadeByRealTools) {
  const struct {
    const char* file;
    uint32_t type;
    QSize size;
    const char* corners;
  } cases[] = {
      {"halves.png", kTypePng, {118, 78}, "rbrb"},
      {"halves.gif", kTypeGif, {118, 78}, "rbrb"},
      {"halves.tif", kTypeTif, {118, 78}, "rbrb"},
      {"halves.bmp", kTypeBmp, {118, 59}, "rbrb"},
      {"halves.webp", kTypePng, {118, 78}, "rbrb"},  // decided by the content, not the type
      // Stored on its side with orientation 6: shown upright, red on top.
      {"rotated.jpg", kTypeJpg, {88, 118}, "rrbb"},
      // The red and blue photo itself, not the camera's green thumbnail.
      {"exif_thumb.jpg", kTypeJpg, {118, 88}, "rbrb"},
      // The RAW file's RGB preview (40 x 30, kept at its size).
      {"preview.dng", kTypeDng, {40, 30}, "rbrb"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> b = ReadFixture(c.file);
    ASSERT_FALSE(b.empty()) << c.file;
    std::string why;
    const QImage img = DecodeThumbnail(View(b), c.type, 118, &why);
    ASSERT_FALSE(img.isNull()) << c.file << ": " << why;
    EXPECT_EQ(img.size(), c.size) << c.file;
    EXPECT_EQ(Corners(img), c.corners) << c.file;
    // The same through the builder, as JPEG.
    MemoryFile f;
    f.bytes = b;
    const Thumbnail t = BuildThumbnail(Request(c.type, b.size(), c.file, kPreviewThumbnail), f.Reader(), {});
    ASSERT_TRUE(t.ok) << c.file << ": " << t.why;
    EXPECT_EQ(FromJpeg(t.jpeg).size(), c.size) << c.file;
  }
}

TEST(Thumbnail, RawMosaicWithoutAPreviewIsDeveloped) {
  const std::vector<uint8_t> b = ReadFixture("mosaic.dng");
  std::string why;
  const QImage img = DecodeThumbnail(View(b), kTypeDng, 118, &why);
  ASSERT_FALSE(img.isNull()) << why;
  // Half-size development of the 64 x 48 mosaic.
  EXPECT_EQ(img.size(), QSize(32, 24));
  // Red on the left, blue on the right, whatever the white balance made of them.
  const QColor left = img.pixelColor(4, 12), right = img.pixelColor(27, 12);
  EXPECT_GT(left.red(), left.blue());
  EXPECT_GT(right.blue(), right.red());
  // A DNG is a TIFF: the full preview decodes it the same way.
  QSize original;
  EXPECT_FALSE(DecodePicture(View(b), kTypeDng, 0, &why, &original).isNull()) << why;
}

// The thumbnail is the photo decoded, turned by its orientation; the
// camera's own thumbnail (green here) is not what the user is shown.
TEST(Thumbnail, PhotoTurnedByTheOrientationNotItsExifThumbnail) {
  const std::vector<uint8_t> jpeg =
      WithExif(MakeJpeg(640, 480, false), ExifSegment({.orientation = 6, .thumbnail = GreenThumbnail(160, 120)}));
  int orientation = 0;
  EXPECT_FALSE(ExifThumbnail(View(jpeg), &orientation).empty());
  EXPECT_EQ(orientation, 6);
  const QImage img = DecodeThumbnail(View(jpeg), kTypeJpg, 118);
  EXPECT_EQ(img.size(), QSize(88, 118));
  EXPECT_EQ(Corners(img), "brbr");
}

TEST(Thumbnail, LargePhotoIsDecodedWholeWhateverItsExifThumbnail) {
  for (const int height : {2000, 2250}) {  // a thumbnail of another shape, and one that fits
    MemoryFile f;
    f.bytes = WithExif(MakeJpeg(3000, height, false, 40, 90), ExifSegment({.thumbnail = GreenThumbnail(160, 120)}));
    ASSERT_GT(f.bytes.size(), 1u << 20);
    const Thumbnail t = BuildThumbnail(Request(kTypeJpg, f.bytes.size(), "a.jpg", kPreviewThumbnail), f.Reader(), {});
    ASSERT_TRUE(t.ok) << t.why;
    EXPECT_EQ(Corners(FromJpeg(t.jpeg)), "rrbb") << height;
  }
}

// A photo whose data was overwritten by zeros from a third of the way on:
// its thumbnail shows it, though its Exif thumbnail is intact.
TEST(Thumbnail, OverwrittenPhotoLooksOverwritten) {
  MemoryFile f;
  f.bytes = WithExif(MakeJpeg(1200, 900, false, 40, 90), ExifSegment({.thumbnail = GreenThumbnail(160, 120)}));
  std::fill(f.bytes.begin() + static_cast<ptrdiff_t>(f.bytes.size() / 3), f.bytes.end() - 2, 0);
  const Thumbnail t = BuildThumbnail(Request(kTypeJpg, f.bytes.size(), "a.jpg", kPreviewThumbnail), f.Reader(), {});
  ASSERT_TRUE(t.ok) << t.why;
  const std::string corners = Corners(FromJpeg(t.jpeg));
  EXPECT_EQ(corners.substr(0, 2), "rr");
  EXPECT_NE(corners.substr(2), "bb");
  EXPECT_EQ(corners.find('g'), std::string::npos);
}

TEST(ExifThumbnail, DamagedBlocksGiveNone) {
  const std::vector<uint8_t> photo = MakeJpeg(64, 48, false);
  const std::vector<uint8_t> thumb = GreenThumbnail(16, 12);
  const ExifParts good{.thumbnail = thumb};
  {
    const std::vector<uint8_t> j = WithExif(photo, ExifSegment(good));
    const ByteView found = ExifThumbnail(View(j));
    EXPECT_EQ(std::vector<uint8_t>(found.data(), found.data() + found.size()), thumb);
  }
  const struct {
    const char* what;
    ExifParts parts;
  } cases[] = {
      {"thumbnail past the segment", {.thumbnail = thumb, .thumbnailAt = 60000}},
      {"IFD1 is IFD0", {.thumbnail = thumb, .secondIfd = 8}},
      {"IFD1 past the segment", {.thumbnail = thumb, .secondIfd = 0x7FFFFFFF}},
      {"IFD0 claims 65535 entries", {.thumbnail = thumb, .firstCount = 0xFFFF}},
      {"no thumbnail bytes", {.thumbnail = {}}},
      {"thumbnail not a JPEG", {.thumbnail = Bytes("not a picture at all")}},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> j = WithExif(photo, ExifSegment(c.parts));
    EXPECT_TRUE(ExifThumbnail(View(j)).empty()) << c.what;
    // The photo itself still makes a thumbnail.
    EXPECT_EQ(DecodeThumbnail(View(j), kTypeJpg, 118).size(), QSize(64, 48)) << c.what;
  }
  // Cut anywhere inside the Exif block: never a read past the end.
  const std::vector<uint8_t> j = WithExif(photo, ExifSegment(good));
  for (size_t n = 0; n < 2 + ExifSegment(good).size() + 4; ++n) {
    std::unique_ptr<uint8_t[]> cut(new uint8_t[n + 1]);
    std::copy(j.begin(), j.begin() + static_cast<ptrdiff_t>(n), cut.get());
    ExifThumbnail(ByteView(cut.get(), n));
  }
}

void PutChunk(std::vector<uint8_t>& p, const char* type, const std::vector<uint8_t>& body) {
  for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(body.size() >> s));
  const size_t start = p.size();
  p.insert(p.end(), type, type + 4);
  p.insert(p.end(), body.begin(), body.end());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, p.data() + start, static_cast<uInt>(p.size() - start)));
  for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(crc >> s));
}

// An 8-bit RGB PNG header claiming w x h, with the first rows of data.
std::vector<uint8_t> PngClaiming(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, h}) for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(v >> s));
  for (int v : {8, 2, 0, 0, 0}) ihdr.push_back(uint8_t(v));
  PutChunk(p, "IHDR", ihdr);
  std::vector<uint8_t> rows(2 * (1 + 3 * size_t{w}), 0);
  std::vector<uint8_t> packed(compressBound(static_cast<uLong>(rows.size())));
  uLongf packedSize = static_cast<uLongf>(packed.size());
  compress(packed.data(), &packedSize, rows.data(), static_cast<uLong>(rows.size()));
  packed.resize(packedSize);
  PutChunk(p, "IDAT", packed);
  PutChunk(p, "IEND", {});
  return p;
}

std::vector<uint8_t> BmpClaiming(int32_t w, int32_t h) {
  std::vector<uint8_t> b = {'B', 'M'};
  Put32(b, 54 + 64), Put32(b, 0), Put32(b, 54);
  Put32(b, 40), Put32(b, uint32_t(w)), Put32(b, uint32_t(h)), Put16(b, 1), Put16(b, 24), Put32(b, 0);
  Put32(b, 0), Put32(b, 2835), Put32(b, 2835), Put32(b, 0), Put32(b, 0);
  b.insert(b.end(), 64, uint8_t{0x80});
  return b;
}

std::vector<uint8_t> JpegClaiming(uint16_t w, uint16_t h) {
  std::vector<uint8_t> j = MakeJpeg(16, 16, false);
  for (size_t i = 2; i + 9 < j.size(); ++i)
    if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) {
      j[i + 5] = uint8_t(h >> 8), j[i + 6] = uint8_t(h), j[i + 7] = uint8_t(w >> 8), j[i + 8] = uint8_t(w);
      break;
    }
  return j;
}

// Claims past what Qt's readers would allocate (100,000 x 100,000) are
// refused by them or by us; claims that Qt would allocate but no photo has
// (12,000 x 10,000: 480 MB) by our own check of the header. Under the
// sanitizer an allocation of that size fails the test by itself.
TEST(Thumbnail, HeadersClaimingHugePicturesAreRefused) {
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t type;
    bool ours;  // refused by our check of the header
  } cases[] = {
      {"PNG 100000 x 100000", PngClaiming(100000, 100000), kTypePng, false},
      {"PNG 12000 x 10000", PngClaiming(12000, 10000), kTypePng, true},
      {"BMP 100000 x 100000", BmpClaiming(100000, 100000), kTypeBmp, false},
      {"BMP 12000 x -10000 (top-down)", BmpClaiming(12000, -10000), kTypeBmp, true},
      {"JPEG 60000 x 60000", JpegClaiming(60000, 60000), kTypeJpg, true},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_TRUE(DecodeThumbnail(View(c.bytes), c.type, 118, &why).isNull()) << c.what;
    if (c.ours) {
      EXPECT_NE(why.find("more pixels"), std::string::npos) << c.what << ": " << why;
    }
    why.clear();
    EXPECT_TRUE(DecodePicture(View(c.bytes), c.type, 4096, &why).isNull()) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(Thumbnail, NonPicturesAndTexts) {
  const std::vector<uint8_t> zip = ReadFixture("listing.zip");
  const struct {
    const char* what;
    uint32_t type;
    std::vector<uint8_t> bytes;
    uint64_t served;
    bool ok, isText;
    std::u16string textStart;
  } cases[] = {
      {"text", kTypeTxt, Bytes("\r\n\r\n  hello, thumbnail"), UINT64_MAX, true, true, u"hello, thumbnail"},
      {"UTF-16 text", kTypeTxt, Bytes(std::string("\xFF\xFEh\0i\0", 6)), UINT64_MAX, true, true, u"hi"},
      {"archive listing", kTypeZip, zip, UINT64_MAX, true, true, u"ZipDetail\r\n100%"},
      {"an office document that is not a container", kTypeDocx, std::vector<uint8_t>(2000, 'x'), UINT64_MAX, false,
       false, u""},
      {"no thumbnail for sounds", kTypeMp3, Bytes("ID3 tag"), UINT64_MAX, false, false, u""},
      {"empty picture", kTypeJpg, {}, UINT64_MAX, false, false, u""},
      {"short read", kTypePng, ReadFixture("halves.png"), 50, false, false, u""},
      {"picture without a picture header", kTypeJpg, Bytes("hello, not a picture"), UINT64_MAX, false, false, u""},
  };
  for (const auto& c : cases) {
    MemoryFile f;
    f.bytes = c.bytes;
    f.served = c.served;
    const Thumbnail t = BuildThumbnail(Request(c.type, c.bytes.size(), "f", kPreviewThumbnail), f.Reader(), {});
    EXPECT_EQ(t.ok, c.ok) << c.what << ": " << t.why;
    EXPECT_EQ(t.isText, c.isText) << c.what;
    EXPECT_EQ(t.text.substr(0, c.textStart.size()), c.textStart) << c.what;
    if (!t.ok) {
      EXPECT_FALSE(t.why.empty()) << c.what;
    }
  }
}

TEST(EncodeJpeg, TransparencyGoesOverWhite) {
  QImage img(20, 10, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int y = 0; y < 10; ++y)
    for (int x = 10; x < 20; ++x) img.setPixelColor(x, y, QColor(0, 0, 255));
  const QImage back = FromJpeg(EncodeJpeg(img, 95));
  ASSERT_EQ(back.size(), QSize(20, 10));
  EXPECT_GT(back.pixelColor(2, 5).lightness(), 240);
  EXPECT_LT(back.pixelColor(17, 5).red(), 40);
  EXPECT_TRUE(EncodeJpeg(QImage()).empty());
}

}  // namespace
}  // namespace kestrun
