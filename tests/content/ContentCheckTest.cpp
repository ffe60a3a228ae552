#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "content/ContentCheck.h"
#include "content/FileTypes.h"

namespace kestrun {
namespace {

using Bytes = std::vector<uint8_t>;

void Be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes& b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}
void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A photo-like picture: gradients with noise, so its scans carry real entropy.
Bytes MakeJpeg(bool progressive = false) {
  const int w = 320, h = 240;
  std::mt19937 rng(7);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x + rng() % 24);
      p[1] = static_cast<uint8_t>(y + rng() % 24);
      p[2] = static_cast<uint8_t>((x ^ y) + rng() % 24);
    }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &pixels[static_cast<size_t>(c.next_scanline) * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  Bytes b(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return b;
}

void PngChunk(Bytes& b, const char* type, const Bytes& data) {
  Be32(b, static_cast<uint32_t>(data.size()));
  const size_t at = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  Be32(b, static_cast<uint32_t>(crc32(0, b.data() + at, static_cast<uInt>(4 + data.size()))));
}

Bytes MakePng() {
  const int w = 96, h = 96;
  std::mt19937 rng(3);
  Bytes raw;
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    for (int x = 0; x < w * 3; ++x) raw.push_back(static_cast<uint8_t>(rng()));
  }
  Bytes packed(compressBound(static_cast<uLong>(raw.size())));
  uLongf n = static_cast<uLongf>(packed.size());
  compress(packed.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(n);
  Bytes b;
  Append(b, "\x89PNG\r\n\x1a\n");
  Bytes ihdr;
  Be32(ihdr, w);
  Be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  PngChunk(b, "IHDR", ihdr);
  PngChunk(b, "IDAT", packed);
  PngChunk(b, "IEND", {});
  return b;
}

Bytes Deflate(const Bytes& in) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Two members, one stored and one deflated, with their central directory.
Bytes MakeZip() {
  std::mt19937 rng(5);
  Bytes text;
  for (int i = 0; i < 6000; ++i) Append(text, std::to_string(rng() % 100000) + (i % 12 ? " " : "\n"));
  Bytes noise(9000);
  for (auto& v : noise) v = static_cast<uint8_t>(rng());
  struct Member {
    std::string name;
    Bytes content;
    uint16_t method;
  } members[] = {{"noise.bin", noise, 0}, {"word/document.xml", text, 8}};
  Bytes b, cd;
  for (const Member& m : members) {
    const Bytes stored = m.method ? Deflate(m.content) : m.content;
    const uint32_t crc = static_cast<uint32_t>(crc32(0, m.content.data(), static_cast<uInt>(m.content.size())));
    const uint32_t offset = static_cast<uint32_t>(b.size());
    for (Bytes* r : {&b, &cd}) {
      Append(*r, r == &b ? "PK\x03\x04" : "PK\x01\x02");
      if (r == &cd) Le16(*r, 20);
      Le16(*r, 20);
      Le16(*r, 0);
      Le16(*r, m.method);
      Le32(*r, 0);
      Le32(*r, crc);
      Le32(*r, static_cast<uint32_t>(stored.size()));
      Le32(*r, static_cast<uint32_t>(m.content.size()));
      Le16(*r, static_cast<uint32_t>(m.name.size()));
      Le16(*r, 0);
      if (r == &cd) {
        Le16(*r, 0);
        Le16(*r, 0);
        Le16(*r, 0);
        Le32(*r, 0);
        Le32(*r, offset);
      }
      Append(*r, m.name);
    }
    b.insert(b.end(), stored.begin(), stored.end());
  }
  const uint32_t cdAt = static_cast<uint32_t>(b.size());
  b.insert(b.end(), cd.begin(), cd.end());
  Append(b, "PK\x05\x06");
  Le32(b, 0);
  Le16(b, 2);
  Le16(b, 2);
  Le32(b, static_cast<uint32_t>(cd.size()));
  Le32(b, cdAt);
  Le16(b, 0);
  return b;
}

// Objects with long streams between them, and a table that points at each.
Bytes MakePdf(std::vector<size_t>* objectStarts) {
  std::string s = "%PDF-1.4\n";
  std::vector<size_t> at;
  std::mt19937 rng(11);
  for (int i = 1; i <= 5; ++i) {
    at.push_back(s.size());
    std::string body;
    for (int k = 0; k < 700; ++k) body += std::to_string(rng() % 1000) + ' ';
    s += std::to_string(i) + " 0 obj\n<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body +
         "\nendstream\nendobj\n";
  }
  const size_t xref = s.size();
  s += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t a : at) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    s += line;
  }
  s += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  if (objectStarts) *objectStarts = at;
  return Bytes(s.begin(), s.end());
}

Bytes ReadFixture(const std::string& relative) {
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/" + relative, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

ContentVerdict Verdict(uint32_t type, const Bytes& b) { return CheckContent(type, ByteView(b.data(), b.size())).verdict; }

enum class Harm { kZeros, kNoise, kCut };

Bytes Harmed(Bytes b, Harm harm, size_t at) {
  std::mt19937 rng(1);
  const size_t len = std::min<size_t>(512, b.size() - at);
  if (harm == Harm::kCut) b.resize(at);
  for (size_t i = 0; harm != Harm::kCut && i < len; ++i) b[at + i] = harm == Harm::kZeros ? 0 : static_cast<uint8_t>(rng());
  return b;
}

TEST(ContentCheck, OriginalsPassAndForeignSectorsFail) {
  std::vector<size_t> pdfObjects;
  struct Case {
    const char* what;
    uint32_t type;
    Bytes file;
  } cases[] = {
      {"jpeg", kTypeJpg, MakeJpeg()},
      {"png", kTypePng, MakePng()},
      {"zip", kTypeDocx, MakeZip()},
      {"gif", kTypeGif, ReadFixture("preview/halves.gif")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.file.size(), 512u);
    EXPECT_EQ(Verdict(c.type, c.file), ContentVerdict::kPassed);
    // A sector in the middle, as where a cluster of another file lands.
    const size_t middle = c.file.size() / 2 / 256 * 256;
    for (Harm h : {Harm::kZeros, Harm::kNoise, Harm::kCut}) {
      SCOPED_TRACE(static_cast<int>(h));
      EXPECT_EQ(Verdict(c.type, Harmed(c.file, h, middle)), ContentVerdict::kFailed);
    }
    // The start of another file in its place.
    EXPECT_EQ(Verdict(c.type, Harmed(c.file, Harm::kNoise, 0)), ContentVerdict::kFailed);
  }
}

// Where in a clip a foreign sector is caught: its boxes, its sample table,
// the NAL lengths of its samples. (Inside one NAL unit's payload no structure
// can tell, which the whole-file tests above leave to the other types.)
size_t BoxAt(const Bytes& b, const char* type) {
  const std::string_view all(reinterpret_cast<const char*>(b.data()), b.size());
  const size_t at = all.find(type);
  return at == std::string_view::npos ? 0 : at - 4;
}

TEST(ContentCheck, ClipsMustHoldTheirSamples) {
  for (const char* name : {"video_thumbs/h264_faststart.mp4", "video_thumbs/hevc.mp4", "video_thumbs/h264_422.mov"}) {
    SCOPED_TRACE(name);
    const Bytes clip = ReadFixture(name);
    const uint32_t type = std::string(name).ends_with(".mov") ? kTypeMov : kTypeMp4;
    ASSERT_EQ(Verdict(type, clip), ContentVerdict::kPassed);
    const size_t mdat = BoxAt(clip, "mdat"), stco = BoxAt(clip, "stco");
    ASSERT_NE(mdat, 0u);
    ASSERT_NE(stco, 0u);
    for (Harm h : {Harm::kZeros, Harm::kNoise}) {
      EXPECT_EQ(Verdict(type, Harmed(clip, h, mdat + 8)), ContentVerdict::kFailed) << "the first sample";
      EXPECT_EQ(Verdict(type, Harmed(clip, h, stco)), ContentVerdict::kFailed) << "the chunk offsets";
      EXPECT_EQ(Verdict(type, Harmed(clip, h, 0)), ContentVerdict::kFailed) << "the first box";
    }
    EXPECT_EQ(Verdict(type, Harmed(clip, Harm::kCut, clip.size() - 100)), ContentVerdict::kFailed);
  }
}

TEST(ContentCheck, PdfObjectsMustBeWhereTheTableSays) {
  std::vector<size_t> objects;
  const Bytes pdf = MakePdf(&objects);
  EXPECT_EQ(Verdict(kTypePdf, pdf), ContentVerdict::kPassed);
  EXPECT_EQ(Verdict(kTypePdf, Harmed(pdf, Harm::kNoise, objects[2] / 512 * 512)), ContentVerdict::kFailed);
  EXPECT_EQ(Verdict(kTypePdf, Harmed(pdf, Harm::kCut, pdf.size() - 300)), ContentVerdict::kFailed);
  EXPECT_EQ(Verdict(kTypePdf, Harmed(pdf, Harm::kZeros, 0)), ContentVerdict::kFailed);
}

// Padding an encoder left before the end marker is no damage; a cluster's
// worth of foreign bytes there is.
TEST(ContentCheck, JpegPaddingBeforeItsEnd) {
  const Bytes jpeg = MakeJpeg();
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  ASSERT_EQ(jpeg[jpeg.size() - 1], 0xD9);
  struct {
    size_t bytes;
    uint8_t filler;
    ContentVerdict verdict;
  } cases[] = {{1, 0x00, ContentVerdict::kPassed}, {7, 0x00, ContentVerdict::kPassed},
               {20, 0xFF, ContentVerdict::kPassed}, {7, 0x5A, ContentVerdict::kFailed},
               {4096, 0x00, ContentVerdict::kFailed}};
  for (const auto& c : cases) {
    Bytes padded = jpeg;
    padded.insert(padded.end() - 2, c.bytes, c.filler);
    EXPECT_EQ(Verdict(kTypeJpg, padded), c.verdict) << c.bytes << " of " << int(c.filler);
  }
}

// Only a check that read the file to its end may confirm a guessed place.
TEST(ContentCheck, APassSaysWhetherItReachedTheEnd) {
  const Bytes jpeg = MakeJpeg();
  Bytes trailer = jpeg;
  trailer.insert(trailer.end(), 16384, 0x5A);  // bytes after the end marker are never read
  std::vector<size_t> objects;
  struct {
    const char* what;
    uint32_t type;
    Bytes file;
    bool coversAll;
  } cases[] = {
      {"jpeg", kTypeJpg, jpeg, true},
      {"jpeg with a trailer", kTypeJpg, trailer, false},
      {"progressive jpeg", kTypeJpg, MakeJpeg(true), true},
      {"png", kTypePng, MakePng(), true},
      {"zip", kTypeZip, MakeZip(), true},
      {"gif", kTypeGif, ReadFixture("preview/halves.gif"), false},
      {"pdf", kTypePdf, MakePdf(&objects), false},
      {"mp4", kTypeMp4, ReadFixture("video_thumbs/hevc.mp4"), false},
  };
  for (const auto& c : cases) {
    const ContentCheckResult r = CheckContent(c.type, ByteView(c.file.data(), c.file.size()));
    EXPECT_EQ(r.verdict, ContentVerdict::kPassed) << c.what;
    EXPECT_EQ(r.coversAll, c.coversAll) << c.what;
  }
}

// Structures whose numbers would make the check work without end fail or
// stop early instead.
TEST(ContentCheck, HostileTablesAreBounded) {
  // A progressive scan repeated far more often than any encoder writes one.
  const Bytes progressive = MakeJpeg(true);
  size_t sos = 0;
  for (size_t i = 2; i + 1 < progressive.size(); ++i)
    if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  ASSERT_NE(sos, 0u);
  size_t next = sos + 2;
  while (next + 1 < progressive.size() && !(progressive[next] == 0xFF && progressive[next + 1] != 0x00 &&
                                            (progressive[next + 1] < 0xD0 || progressive[next + 1] > 0xD7)))
    ++next;
  const Bytes scan(progressive.begin() + static_cast<long>(sos), progressive.begin() + static_cast<long>(next));
  Bytes repeated(progressive.begin(), progressive.begin() + static_cast<long>(next));
  for (int i = 0; i < 1100; ++i) repeated.insert(repeated.end(), scan.begin(), scan.end());
  repeated.insert(repeated.end(), progressive.begin() + static_cast<long>(next), progressive.end());
  EXPECT_EQ(Verdict(kTypeJpg, repeated), ContentVerdict::kFailed);

  // Two directory entries for one member.
  Bytes zip = MakeZip();
  const std::string_view all(reinterpret_cast<const char*>(zip.data()), zip.size());
  const size_t first = all.find("PK\x01\x02"), second = all.find("PK\x01\x02", first + 4);
  ASSERT_NE(second, std::string_view::npos);
  std::copy(zip.begin() + static_cast<long>(first + 42), zip.begin() + static_cast<long>(first + 46),
            zip.begin() + static_cast<long>(second + 42));
  EXPECT_EQ(Verdict(kTypeZip, zip), ContentVerdict::kFailed);

  // One sample size for 20 million samples, far more than the media data holds.
  Bytes clip = ReadFixture("video_thumbs/h264_faststart.mp4");
  const std::string_view c(reinterpret_cast<const char*>(clip.data()), clip.size());
  const size_t stsz = c.find("stsz");
  ASSERT_NE(stsz, std::string_view::npos);
  for (int i = 0; i < 4; ++i) clip[stsz + 8 + i] = static_cast<uint8_t>(1000u >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) clip[stsz + 12 + i] = static_cast<uint8_t>(20000000u >> (24 - 8 * i));
  EXPECT_EQ(Verdict(kTypeMp4, clip), ContentVerdict::kFailed);
}

TEST(ContentCheck, FedInPiecesLikeTheWriterDoes) {
  const Bytes jpeg = MakeJpeg();
  ContentCheck whole(kTypeJpg, jpeg.size());
  ASSERT_TRUE(whole.Applies());
  for (size_t at = 0; at < jpeg.size(); at += 4096) whole.Feed(jpeg.data() + at, std::min<size_t>(4096, jpeg.size() - at));
  EXPECT_EQ(whole.Finish().verdict, ContentVerdict::kPassed);

  // Fewer bytes than the file's size (a copy cut short) is no verdict at all.
  ContentCheck shorter(kTypeJpg, jpeg.size());
  shorter.Feed(jpeg.data(), jpeg.size() - 1);
  EXPECT_EQ(shorter.Finish().verdict, ContentVerdict::kNotChecked);

  const Bytes zeros = Harmed(jpeg, Harm::kZeros, jpeg.size() / 2 / 512 * 512);
  ContentCheck harmed(kTypeJpg, zeros.size());
  harmed.Feed(zeros.data(), zeros.size());
  const ContentCheckResult r = harmed.Finish();
  EXPECT_EQ(r.verdict, ContentVerdict::kFailed);
  EXPECT_LE(r.failedAt, zeros.size());
  EXPECT_GE(r.failedAt, jpeg.size() / 2 / 512 * 512) << "the damage is found where it is, not at the start";

  EXPECT_FALSE(ContentCheck(kTypeMp3, 1000).Applies());
  EXPECT_FALSE(ContentCheck(kTypeJpg, kContentCheckLimit + 1).Applies());
}

}  // namespace
}  // namespace kestrun
