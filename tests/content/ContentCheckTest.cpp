/*
 * Builds small, well-formed files in memory or reads them from fixtures, damages copies of them,
 * and checks what the content checker says about each. The Make functions write JPEG, PNG, ZIP,
 * PDF and compound files byte by byte or through the codec libraries. Harmed or a direct patch
 * then spoils a copy, and Verdict or CheckContent judges the result. A test first has the whole
 * file pass where it goes on to expect failures, so a failure can be put down to the damage.
 * Random engines have fixed seeds, so the bytes and offsets repeat from run to run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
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

// Writes the high byte first, the order PNG uses for chunk lengths, checksums and image
// dimensions.
void Be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Takes 32 bits but keeps the low 16, so callers can pass sizes without a cast. Le32 relies on the
// low half going out first.
void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(Bytes& b, uint32_t v) {
  Le16(b, v & 0xFFFF);
  Le16(b, v >> 16);
}
// A string literal passed here ends at its first NUL, so this suits signatures without zero bytes,
// such as the PNG and ZIP ones below.
void Append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A photo-like picture: gradients with noise, so its scans carry real entropy.
Bytes MakeJpeg(bool progressive = false) {
  const int w = 320, h = 240;
  // The standard fixes this engine's output for a given seed, so the picture is the same on every
  // platform.
  std::mt19937 rng(7);
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      // The sum passes 255 and wraps in the cast, so the gradient is a sawtooth: x = 300 with
      // noise 5 gives 305 - 256 = 49.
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
  // With a null buffer and size 0 the library allocates the output itself and grows it as needed.
  // The caller owns that buffer, hence the std::free at the end.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so it is set first. This call also resets the scan
  // script, so the progressive setting has to come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = &pixels[static_cast<size_t>(c.next_scanline) * w * 3];
    jpeg_write_scanlines(&c, &row, 1);
  }
  // Finishing flushes the last data, writes the end marker and sets out and size. Copying the
  // buffer before this would give an incomplete file.
  jpeg_finish_compress(&c);
  Bytes b(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return b;
}

// Appends one chunk: length, type, data, checksum. The length counts the data alone while the
// checksum covers type and data, so `at` is taken after the length is written. IEND with no data
// becomes 12 bytes: length 0, four type bytes and a checksum over just those four.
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
    // Each PNG row starts with a filter byte, and 0 means the row is unfiltered. A row is thus 1 +
    // 96 * 3 = 289 bytes, and the image 96 * 289 = 27744 before compression.
    raw.push_back(0);
    for (int x = 0; x < w * 3; ++x) raw.push_back(static_cast<uint8_t>(rng()));
  }
  // compressBound gives the worst case, which matters because random pixels hardly shrink. The
  // vector is cut to the real length afterwards so that no slack ends up in the IDAT chunk.
  Bytes packed(compressBound(static_cast<uLong>(raw.size())));
  uLongf n = static_cast<uLongf>(packed.size());
  compress(packed.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(n);
  Bytes b;
  Append(b, "\x89PNG\r\n\x1a\n");
  Bytes ihdr;
  Be32(ihdr, w);
  Be32(ihdr, h);
  // Bit depth 8 and colour type 2 (RGB) match the three bytes per pixel above. The zeros are the
  // compression and filter methods and no interlacing.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  PngChunk(b, "IHDR", ihdr);
  PngChunk(b, "IDAT", packed);
  PngChunk(b, "IEND", {});
  return b;
}

Bytes Deflate(const Bytes& in) {
  z_stream z{};
  // Negative window bits give raw deflate data without the zlib header and trailer, which is what
  // a ZIP member holds.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // The output has room for deflateBound bytes, so one call with Z_FINISH completes the stream and
  // no loop is needed.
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
    // The checksum is taken over the uncompressed content for both methods, as ZIP requires.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, m.content.data(), static_cast<uInt>(m.content.size())));
    // Taken before the local header is appended, so it is where that header starts. The first
    // member gets offset 0.
    const uint32_t offset = static_cast<uint32_t>(b.size());
    // The local header and the directory entry share most fields in the same order, so one pass
    // writes both. The entry has an extra version field in front and more fields behind the
    // lengths, which places its local header offset at byte 42.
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
  // These four bytes are two 16-bit disk numbers, both 0. The two counts that follow are the
  // entries on this disk and in total.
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
    // The size before appending is the offset at which this object's "N 0 obj" line will start,
    // and that is what the table must record.
    at.push_back(s.size());
    std::string body;
    for (int k = 0; k < 700; ++k) body += std::to_string(rng() % 1000) + ' ';
    s += std::to_string(i) + " 0 obj\n<< /Length " + std::to_string(body.size()) + " >>\nstream\n" + body +
         "\nendstream\nendobj\n";
  }
  const size_t xref = s.size();
  // Six entries: the head of the free list as number 0, then objects 1 to 5.
  s += "xref\n0 6\n0000000000 65535 f \n";
  for (size_t a : at) {
    char line[32];
    // A table entry is exactly 20 bytes: 10 digits, a space, 5 digits, a space, the letter, a
    // space and the newline. Readers find entries by multiplying, so the padding must not change.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
    s += line;
  }
  s += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  if (objectStarts) *objectStarts = at;
  return Bytes(s.begin(), s.end());
}

// A file that cannot be opened gives an empty vector rather than an error, so tests notice it
// through a size check or a first verdict that is not a pass.
Bytes ReadFixture(const std::string& relative) {
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/" + relative, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

ContentVerdict Verdict(uint32_t type, const Bytes& b) { return CheckContent(type, ByteView(b.data(), b.size())).verdict; }

enum class Harm { kZeros, kNoise, kCut };

// Spoils a copy, leaving the caller's bytes alone. Zeros and noise cover up to 512 bytes from `at`
// and stop at the end of the file, while a cut drops everything from `at` on. `at` must not be
// past the end, or the unsigned subtraction below wraps. The engine is seeded on each call, so
// equal lengths get equal noise.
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
    // Also catches a missing fixture. Above 512 bytes the middle offset below is at least 256 (513
    // / 2 = 256), so damage there leaves the first bytes of the file intact.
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
  // Finds the first place where the four type letters occur and steps back over the 4-byte size in
  // front of them. It searches raw bytes and does not walk the boxes. 0 stands for not found,
  // which is why callers assert against 0.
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
      // Adding 8 skips the size and type of the box, so its header stays good and the damage hits
      // the sample data.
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
  // Rounding down to 512 puts the noise on a sector boundary at or before the third object, so its
  // first byte is always overwritten.
  EXPECT_EQ(Verdict(kTypePdf, Harmed(pdf, Harm::kNoise, objects[2] / 512 * 512)), ContentVerdict::kFailed);
  // The table and trailer take about 185 bytes, so cutting 300 removes both and the tail of the
  // last object.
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
  // The zero-filled cases show that 7 bytes pass and 4096 fail, but do not pin where between them
  // the limit lies. The two cases of 7 bytes show that the filler's value counts as well as its
  // length.
  for (const auto& c : cases) {
    Bytes padded = jpeg;
    // The insert goes just before the final FF D9 confirmed above, so the picture's end marker
    // stays last.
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
  // All of these pass. What differs is coversAll, which is false for the GIF, PDF and MP4 here and
  // for a JPEG with bytes after its end marker.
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
  // Starts at 2 to step over the start marker FF D8, and stops at the first start-of-scan marker
  // FF DA.
  for (size_t i = 2; i + 1 < progressive.size(); ++i)
    if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  ASSERT_NE(sos, 0u);
  size_t next = sos + 2;
  // Walks to the marker that ends this scan. FF 00 is a data byte FF with its stuffing and FF D0
  // to FF D7 are restart markers; both belong to the scan, so they do not end it.
  while (next + 1 < progressive.size() && !(progressive[next] == 0xFF && progressive[next + 1] != 0x00 &&
                                            (progressive[next + 1] < 0xD0 || progressive[next + 1] > 0xD7)))
    ++next;
  const Bytes scan(progressive.begin() + static_cast<long>(sos), progressive.begin() + static_cast<long>(next));
  Bytes repeated(progressive.begin(), progressive.begin() + static_cast<long>(next));
  // The part copied above already holds the scan once, so the file ends up with it 1101 times in a
  // row.
  for (int i = 0; i < 1100; ++i) repeated.insert(repeated.end(), scan.begin(), scan.end());
  repeated.insert(repeated.end(), progressive.begin() + static_cast<long>(next), progressive.end());
  EXPECT_EQ(Verdict(kTypeJpg, repeated), ContentVerdict::kFailed);

  // Two directory entries for one member.
  Bytes zip = MakeZip();
  const std::string_view all(reinterpret_cast<const char*>(zip.data()), zip.size());
  const size_t first = all.find("PK\x01\x02"), second = all.find("PK\x01\x02", first + 4);
  // One check covers both searches: if the first finds nothing, first + 4 wraps round to 3 and the
  // second finds nothing either.
  ASSERT_NE(second, std::string_view::npos);
  // Bytes 42 to 45 of a directory entry are the local header offset, so the second entry now
  // points at the first member.
  std::copy(zip.begin() + static_cast<long>(first + 42), zip.begin() + static_cast<long>(first + 46),
            zip.begin() + static_cast<long>(second + 42));
  EXPECT_EQ(Verdict(kTypeZip, zip), ContentVerdict::kFailed);

  // One sample size for 20 million samples, far more than the media data holds.
  Bytes clip = ReadFixture("video_thumbs/h264_faststart.mp4");
  const std::string_view c(reinterpret_cast<const char*>(clip.data()), clip.size());
  const size_t stsz = c.find("stsz");
  ASSERT_NE(stsz, std::string_view::npos);
  // Counted from the type letters, 4 bytes of version and flags come first, then the common sample
  // size at 8 and the sample count at 12, both high byte first. 1000 is written as 00 00 03 E8.
  // Together they claim 1000 * 20,000,000 bytes, about 20 GB.
  for (int i = 0; i < 4; ++i) clip[stsz + 8 + i] = static_cast<uint8_t>(1000u >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) clip[stsz + 12 + i] = static_cast<uint8_t>(20000000u >> (24 - 8 * i));
  EXPECT_EQ(Verdict(kTypeMp4, clip), ContentVerdict::kFailed);
}

// A compound file as the office programs write one: the allocation table's
// sectors first (with their list when the header cannot name them all), then
// the directory, the mini table, the mini stream with the small streams, and
// the large streams, each in sectors of its own.
struct Cfb {
  Bytes file;
  uint64_t sectorSize = 512;
  // Numbers of the sectors that hold the table and its list, not the entries stored in them.
  std::vector<uint32_t> fat, difat;
  uint32_t directory = 0, miniTable = 0;
  std::vector<uint32_t> starts;  // each stream's first sector (a mini sector for the small ones)
  // The header fills the first sector's worth of bytes, so sector 0 starts one sector in: at 512
  // with 512-byte sectors, at 4096 with 4 KiB ones.
  uint64_t At(uint32_t sector) const { return (uint64_t(sector) + 1) * sectorSize; }
  uint64_t Entry(size_t i) const { return At(directory) + 128 * i; }  // its sectors follow one another
};

// Counts the sectors of each part first, since the table's length depends on all of them, then
// hands out sector numbers in file order through `next`. Both tables are built in memory and
// written last, because the chains of the streams are only added while their data is placed.
Cfb MakeCfb(std::vector<std::pair<std::u16string, uint32_t>> streams, uint16_t shift = 9) {
  Cfb c;
  const uint64_t ss = 1ull << shift, perSector = ss / 4;
  c.sectorSize = ss;
  auto sectorsOf = [&](uint64_t bytes, uint64_t unit) { return static_cast<uint32_t>((bytes + unit - 1) / unit); };
  uint32_t mini = 0, large = 0;
  // Streams under 4096 bytes are counted in 64-byte mini sectors, the others in full sectors. For
  // kWordStreams that is 5 + 16 = 21 mini sectors and 18 + 9 = 27 large ones.
  for (const auto& s : streams) (s.second < 4096 ? mini : large) += s.second < 4096 ? sectorsOf(s.second, 64) : sectorsOf(s.second, ss);
  const uint32_t miniStream = sectorsOf(mini * 64ull, ss), miniTable = sectorsOf(mini * 4ull, ss);
  const uint32_t dirSectors = sectorsOf(streams.size() + 1, ss / 128);
  const uint32_t data = dirSectors + miniTable + miniStream + large;
  uint32_t fatSectors = 1, difatSectors = 0;
  // The table also has entries for its own sectors and those of its list, so its length is found
  // by repeating until nothing changes. A lone 8 MiB stream gives 16385 data sectors, and the pair
  // goes from 1 and 0 to 129 and 1, then to 130 and 1, where it stays.
  for (;;) {
    const uint32_t f = sectorsOf(data + fatSectors + difatSectors, perSector);
    const uint32_t d = f > 109 ? sectorsOf(f - 109, perSector - 1) : 0;
    if (f == fatSectors && d == difatSectors) break;
    fatSectors = f;
    difatSectors = d;
  }
  const uint32_t total = fatSectors + difatSectors + data;
  c.file.assign(ss * (total + 1), 0);
  auto put32 = [&](uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) c.file[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  std::vector<uint32_t> fat(fatSectors * perSector, 0xFFFFFFFF), miniFat(miniTable * perSector, 0xFFFFFFFF);
  uint32_t next = 0;
  // Links `count` neighbouring sectors and closes the chain: first 7 and count 3 give 7 to 8, 8 to
  // 9, and 9 the end mark. A count of 0 writes nothing, so absent parts need no special case.
  auto chain = [&](std::vector<uint32_t>& table, uint32_t first, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) table[first + i] = i + 1 < count ? first + i + 1 : 0xFFFFFFFE;
  };
  // The sectors of the table and of its list have marks of their own instead of chain links.
  for (uint32_t i = 0; i < fatSectors; ++i) c.fat.push_back(next), fat[next++] = 0xFFFFFFFD;
  for (uint32_t i = 0; i < difatSectors; ++i) c.difat.push_back(next), fat[next++] = 0xFFFFFFFC;
  c.directory = next;
  chain(fat, next, dirSectors);
  next += dirSectors;
  c.miniTable = next;
  chain(fat, next, miniTable);
  next += miniTable;
  const uint32_t miniStart = next;
  chain(fat, next, miniStream);
  next += miniStream;
  std::memcpy(c.file.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  // Goes in at byte 24: minor version, major version (3 for 512-byte sectors, else 4), byte order
  // mark at 28, sector shift at 30, and mini sector shift 6 for 64 bytes.
  const uint8_t head[] = {0x3E, 0, static_cast<uint8_t>(shift == 9 ? 3 : 4), 0, 0xFE, 0xFF, static_cast<uint8_t>(shift), 0, 6, 0};
  std::memcpy(c.file.data() + 24, head, sizeof head);
  put32(44, fatSectors);
  put32(48, c.directory);
  // The size limit for small streams. It must equal the 4096 used when counting and when placing
  // the streams, or readers would look in the wrong table.
  put32(56, 4096);
  // Without small streams c.miniTable is the number of whatever comes next, so the header must say
  // end of chain instead.
  put32(60, miniTable ? c.miniTable : 0xFFFFFFFE);
  put32(64, miniTable);
  put32(68, difatSectors ? c.difat[0] : 0xFFFFFFFE);
  put32(72, difatSectors);
  for (uint32_t i = 0; i < 109; ++i) put32(76 + 4 * i, i < fatSectors ? c.fat[i] : 0xFFFFFFFF);
  for (uint32_t i = 109; i < fatSectors; ++i) {
    // The last slot of a list sector links to the next one, which leaves 127 numbers in 512 bytes.
    // Table sector 109, the first one past the header, lands in slot 0 of list sector 0.
    const uint32_t k = (i - 109) / static_cast<uint32_t>(perSector - 1), j = (i - 109) % static_cast<uint32_t>(perSector - 1);
    put32(c.At(c.difat[k]) + 4 * j, c.fat[i]);
    if (j == 0) put32(c.At(c.difat[k]) + ss - 4, k + 1 < difatSectors ? c.difat[k + 1] : 0xFFFFFFFE);
  }
  auto entry = [&](size_t i, const std::u16string& name, uint8_t type, uint32_t start, uint32_t size) {
    const uint64_t e = c.Entry(i);
    for (size_t k = 0; k < name.size(); ++k) c.file[e + 2 * k] = static_cast<uint8_t>(name[k]), c.file[e + 2 * k + 1] = static_cast<uint8_t>(name[k] >> 8);
    // The name's length in bytes with its terminator: "WordDocument" gives 2 * 12 + 2 = 26.
    c.file[e + 64] = static_cast<uint8_t>(2 * name.size() + 2);
    c.file[e + 66] = type;
    c.file[e + 67] = 1;
    put32(e + 68, 0xFFFFFFFF);
    // Each stream has the following one as its right neighbour and none on the left, so the
    // directory tree is a plain list. The root's child link below starts it at entry 1.
    put32(e + 72, i > 0 && i < streams.size() ? static_cast<uint32_t>(i + 1) : 0xFFFFFFFF);  // the next stream
    put32(e + 76, i == 0 && !streams.empty() ? 1 : 0xFFFFFFFF);
    put32(e + 116, start);
    put32(e + 120, size);
  };
  // The root entry's start and size describe the mini stream, in which all small streams lie.
  entry(0, u"Root Entry", 5, mini ? miniStart : 0xFFFFFFFE, mini * 64);
  std::mt19937 rng(9);
  uint32_t nextMini = 0;
  for (size_t i = 0; i < streams.size(); ++i) {
    const uint32_t size = streams[i].second;
    uint64_t at;
    if (size < 4096) {
      c.starts.push_back(nextMini);
      chain(miniFat, nextMini, sectorsOf(size, 64));
      // Mini sectors follow one another without gaps, because the mini stream itself was laid out
      // in neighbouring sectors.
      at = c.At(miniStart) + 64ull * nextMini;
      nextMini += sectorsOf(size, 64);
    } else {
      c.starts.push_back(next);
      chain(fat, next, sectorsOf(size, ss));
      at = c.At(next);
      next += sectorsOf(size, ss);
    }
    entry(i + 1, streams[i].first, 2, c.starts.back(), size);
    for (uint32_t k = 0; k < size; ++k) c.file[at + k] = static_cast<uint8_t>(rng());
  }
  for (size_t i = 0; i < fat.size(); ++i) put32(c.At(c.fat[i / perSector]) + 4 * (i % perSector), fat[i]);
  for (size_t i = 0; i < miniFat.size(); ++i) put32(c.At(c.miniTable + static_cast<uint32_t>(i / perSector)) + 4 * (i % perSector), miniFat[i]);
  return c;
}

const std::vector<std::pair<std::u16string, uint32_t>> kWordStreams = {
    {u"WordDocument", 9000}, {u"\x01" u"CompObj", 300}, {u"\x05" u"SummaryInformation", 1000}, {u"1Table", 4500}};

TEST(ContentCheck, CompoundFilesAsWritten) {
  struct {
    const char* what;
    Cfb cfb;
  } cases[] = {
      {"512-byte sectors", MakeCfb(kWordStreams)},
      {"4 KiB sectors", MakeCfb(kWordStreams, 12)},
      {"a table too long for the header", MakeCfb({{u"Workbook", 8u << 20}, {u"\x05" u"DocumentSummaryInformation", 200}})},
      {"no small streams", MakeCfb({{u"PowerPoint Document", 5000}})},
  };
  for (const auto& c : cases) {
    const ContentCheckResult r = CheckContent(kTypeDoc, ByteView(c.cfb.file.data(), c.cfb.file.size()));
    EXPECT_EQ(r.verdict, ContentVerdict::kPassed) << c.what << ": " << r.detail << " at " << r.failedAt;
    EXPECT_FALSE(r.coversAll) << c.what;
  }
  // Makes sure the 8 MiB case really needs a table list; a smaller stream would quietly stop
  // testing it.
  ASSERT_FALSE(cases[2].cfb.difat.empty());
  // Documents of these names that were saved as text.
  for (const char* text : {"{\\rtf1\\ansi hello}", "<html><body>a table</body></html>"}) {
    const Bytes b(text, text + std::strlen(text));
    EXPECT_EQ(Verdict(kTypeXls, b), ContentVerdict::kNotChecked) << text;
  }
  EXPECT_TRUE(HasContentCheck(kTypePpt));
  EXPECT_TRUE(HasContentCheck(kTypeXls));
}

// Overwrites four bytes in place, where Le32 appends. All four must already exist.
void Put32(Bytes& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(ContentCheck, CompoundFilesWithForeignSectorsOrBrokenChains) {
  // After its header, word has the table in sector 0, the directory in 1 and 2, the mini table in
  // 3, the mini stream in 4 to 6, WordDocument in 7 to 24 and 1Table in 25 to 33. big has 130
  // table sectors and then one list sector, so a cut at byte 40000 falls among the table sectors.
  const Cfb word = MakeCfb(kWordStreams), big = MakeCfb({{u"Workbook", 8u << 20}});
  // The two highest values serve as marks, since no file here has such an offset. kAtTheCut stands
  // for the size of the harmed file, even where nothing was cut off.
  const uint64_t kAnywhere = ~0ull, kAtTheCut = ~1ull;
  // The FAT entry of a large stream's sector, inside the first table sector.
  auto fatEntry = [](const Cfb& c, uint32_t sector) { return c.At(c.fat[0]) + 4ull * sector; };
  // This is sector 7. Linking its last sector, 24, back to 10 must be reported at (10 + 1) * 512 =
  // 5632. Pointing 1Table at doc + 9 gives it exactly the nine sectors its 4500 bytes need, so
  // sharing them is the only thing wrong.
  const uint32_t doc = word.starts[0];  // WordDocument: 18 sectors from here
  struct Case {
    const char* what;
    const Cfb& base;
    std::function<void(Bytes&)> harm;
    uint64_t failedAt;
  } cases[] = {
      {"noise over the header", word, [](Bytes& b) { b = Harmed(b, Harm::kNoise, 0); }, 0},
      {"noise over the table", word, [&](Bytes& b) { b = Harmed(b, Harm::kNoise, word.At(word.fat[0])); }, word.At(word.fat[0])},
      {"zeros over the table", word, [&](Bytes& b) { b = Harmed(b, Harm::kZeros, word.At(word.fat[0])); }, word.At(word.fat[0])},
      {"noise over the directory", word, [&](Bytes& b) { b = Harmed(b, Harm::kNoise, word.At(word.directory)); }, word.At(word.directory)},
      {"zeros over the directory", word, [&](Bytes& b) { b = Harmed(b, Harm::kZeros, word.At(word.directory)); }, word.At(word.directory)},
      {"noise over the mini table", word, [&](Bytes& b) { b = Harmed(b, Harm::kNoise, word.At(word.miniTable)); }, kAnywhere},
      {"noise over the table list", big, [&](Bytes& b) { b = Harmed(b, Harm::kNoise, big.At(big.difat[0])); }, big.At(big.difat[0])},
      {"cut in the last stream", word, [](Bytes& b) { b.erase(b.end() - 1000, b.end()); }, kAtTheCut},
      {"cut in half", word, [](Bytes& b) { b.resize(b.size() / 2); }, kAtTheCut},
      {"cut in the table's sectors", big, [](Bytes& b) { b.resize(40000); }, kAtTheCut},
      {"a chain that runs back into itself", word, [&](Bytes& b) { Put32(b, fatEntry(word, doc + 17), doc + 3); },
       word.At(doc + 3)},
      {"a chain past the end", word, [&](Bytes& b) { Put32(b, fatEntry(word, doc + 5), 5000); }, word.At(word.fat[0])},
      {"a chain that stops early", word, [&](Bytes& b) { Put32(b, fatEntry(word, doc + 5), 0xFFFFFFFE); }, kAnywhere},
      {"two streams on one chain", word, [&](Bytes& b) { Put32(b, word.Entry(4) + 116, doc + 9); }, word.At(doc + 9)},
      {"two small streams on one chain", word, [&](Bytes& b) { Put32(b, word.Entry(3) + 116, word.starts[1]); }, kAnywhere},
      {"a stream larger than its chain", word, [&](Bytes& b) { Put32(b, word.Entry(1) + 120, 9000 + 4096); }, kAnywhere},
      {"a small stream past the mini stream", word, [&](Bytes& b) { Put32(b, word.Entry(2) + 116, 400); }, kAnywhere},
      {"a tree that runs back to its start", word, [&](Bytes& b) { Put32(b, word.Entry(4) + 72, 1); }, word.Entry(4) / 512 * 512},
      {"a table sector not marked as one", word, [&](Bytes& b) { Put32(b, fatEntry(word, word.fat[0]), 0xFFFFFFFE); }, word.At(word.fat[0])},
      {"a sector shift of 10", word, [](Bytes& b) { b[30] = 10; }, 0},
      {"a byte order of FEFF", word, [](Bytes& b) { b[28] = 0xFF, b[29] = 0xFE; }, 0},
      {"another table sector count", word, [](Bytes& b) { Put32(b, 44, 300000); }, kAtTheCut},
  };
  for (const Case& c : cases) {
    Bytes b = c.base.file;
    c.harm(b);
    const ContentCheckResult r = CheckContent(kTypeDoc, ByteView(b.data(), b.size()));
    EXPECT_EQ(r.verdict, ContentVerdict::kFailed) << c.what;
    // Equality is allowed because damage found at the end of the data is reported at the file's
    // size.
    EXPECT_LE(r.failedAt, b.size()) << c.what;
    if (c.failedAt != kAnywhere) {
      EXPECT_EQ(r.failedAt, c.failedAt == kAtTheCut ? b.size() : c.failedAt) << c.what << ": " << r.detail;
    }
  }
}

TEST(ContentCheck, FedInPiecesLikeTheWriterDoes) {
  const Bytes jpeg = MakeJpeg();
  ContentCheck whole(kTypeJpg, jpeg.size());
  ASSERT_TRUE(whole.Applies());
  // The last piece is shorter unless the size is a multiple of 4096, so the pieces add up to
  // exactly the size announced to the constructor.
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
  // The offset is the start of the zeroed sector, the same expression as in the Harmed call above.
  EXPECT_GE(r.failedAt, jpeg.size() / 2 / 512 * 512) << "the damage is found where it is, not at the start";

  EXPECT_FALSE(ContentCheck(kTypeMp3, 1000).Applies());
  // One byte over the limit is enough to rule the check out, even for a type that has one.
  EXPECT_FALSE(ContentCheck(kTypeJpg, kContentCheckLimit + 1).Applies());
}

}  // namespace
}  // namespace kestrun
