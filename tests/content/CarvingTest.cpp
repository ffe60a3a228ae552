#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "content/Carving.h"
#include "content/FileTypes.h"
#include "engine/pipeline/FoundFiles.h"
#include "support/Fixtures.h"

namespace kestrun {
namespace {

std::vector<uint8_t> Sector(std::string_view head, size_t at = 0) {
  std::vector<uint8_t> s(512, 0xA5);
  std::memcpy(s.data() + at, head.data(), head.size());
  return s;
}

bool FakeExfat(const uint8_t* s, int) { return s[1] == 0xEE; }
bool NoFat(const uint8_t*) { return false; }

TEST(Signatures, RulesInOrder) {
  struct Case {
    std::string head;
    size_t at;
    uint32_t type;
  } cases[] = {
      {std::string("\0\0\0\0\x55\xAA", 6), 0, kNoType},  // four zero bytes: never a hit
      {"\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F", 0, kNoType},
      {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 0, 36},
      {"%PDF-1.7", 0, 40},
      {"%PDF-2.0", 0, kNoType},
      {"\x89PNG\r\n\x1A\n", 0, 44},
      {"GIF89a", 0, 45},
      {"GIF88a", 0, kNoType},
      {"\xFF\xD8\xFF\xE1", 0, 46},
      {"\xFF\xD8\xFF\x00", 0, kNoType},
      {"{\\rtf1", 0, 164},
      {std::string("ITSF\x03\0\0\0\x60", 9), 0, 39},  // header length 0x60
      {std::string("ITSF\x03\0\0\0\x3C", 9), 0, kNoType},
      {std::string("\x01\x12\x34\x56\x47\x40\x00\x10", 8), 0, 88},  // a time code, then the table packet
      {std::string("\x01\x12\x34\x56\x47\x40\x11\x10", 8), 0, kNoType},
      {"\xFF\xFA\x90\x40", 0, 54},  // MPEG audio frames are MP3
      {"\xFF\xE3\x20\xC0", 0, 54},
      {std::string("ITS{\\rtf1", 9), 0, 164},  // RTF at offset 3
      {std::string("BM\x36\x5E\x01\0\0\0\0\0\x36\0\0\0\x28\0", 16), 0, 48},
      {std::string("BM\x36\x5E\x01\0\0\0\0\0\x36\0\0\0\x6C\0", 16), 0, 48},  // 108-byte header: validated later
      {std::string("II\x2A\0", 4), 0, 51},
      {"ID3\x03", 0, 54},
      {"ID3\x05", 0, kNoType},
      {"PK\x03\x04", 0, 61},
      {std::string("Rar!\x1A\x07\0", 7), 0, 62},
      {"RIFF", 0, 147},
      {std::string("\0\0\0\x20" "ftypisom", 12), 0, 72},
      {std::string("\0\0\0\x20" "ftypM4A ", 12), 0, 69},
      {std::string("\0\0\0\x20" "ftyp3gp5", 12), 0, 68},
      {std::string("\0\0\0\x20" "ftypqt  ", 12), 0, 67},
      {std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8), 0, 108},
      {"\x30\x26\xB2\x75" "ftypM4V ", 0, 71},  // partial ASF goes on at the ftyp rule
      {"\x1A\x45\xDF\xA3", 0, 86},
      {std::string("\0\0\x01\xBA\x44\0\x04\0", 8), 0, 82},
      {std::string("MZ\x90\0\x03\0", 6), 0, 74},
      {std::string("AC1015\0\0", 8), 0, 75},
      {std::string("AC1099\0\0", 8), 0, kNoType},
      {std::string("\xC5\xD0\xD3\xC6\x20\0\0\0", 8), 0, 146},
      {"<?xml version", 0, 79},
      {"\r\n\r\n<!DOCTYPE html>", 0, 79},
      {"\r\n<p>", 0, kNoType},
      {"\xCA\xFE\xBA\xBE", 0, 148},
      {"Standard Jet DB", 4, 77},
  };
  SignatureRecogniser r({NoFat, FakeExfat});
  for (const auto& c : cases) {
    auto s = Sector(c.head, c.at);
    if (c.head.rfind("Standard J", 0) == 0) s[0] = 1;
    EXPECT_EQ(r.Recognise(s.data(), 100), c.type) << "rule for " << c.head;
  }
}

// Every rule is reached through the first-byte dispatch: one header per rule
// family not in the ordered table above, and the rules that look past the
// first byte behind a first byte that no rule starts with.
TEST(Signatures, EveryRuleIsReachedWhateverItsFirstByte) {
  const struct {
    std::string head;
    uint32_t type;
  } cases[] = {
      {std::string("\0\x01\0\0Standard ACE DB", 19), kTypeAccdb},
      {std::string("\x3F\x5F\x03\0", 4), kTypeHlp},
      {std::string("LN\x02\0", 4), kTypeHlp},
      {"\x01\xC3\x5B\x50", kTypePub},
      {"\xEF\xBB\xBFMIME-", kTypeMht},
      {"MIME-Version", kTypeMht},
      {"From:", kTypeMht},
      {std::string("MSCF\0\0\0\0", 8), kTypeCab},
      {"ISc(", kTypeCab},
      {"MCVL", kTypeMcb},
      {std::string("\x01\0\0\0\x47\x40\0\x10", 8), kTypeMts},
      {std::string("\x47\x48\x10\x11\0\0\x01", 7), kTypeM2t},
      {std::string("8BPS\0\x01\0\0", 8), kTypePsd},
      {std::string("MM\0\x2A", 4), kTypeTif},
      {"MThd", kTypeMid},
      {"\xFF\xFA\x90\x40", kTypeMp3},
      {"OggS", kTypeOgg},
      {"MAC ", kTypeApe},
      {"\x37\x7A\xBC\xAF\x27\x1C", kType7z},
      {"\x5F\x27\xA8\x89", kTypeJar},
      {"\x46\x4C\x56\x01", kTypeFlv},
      {"\x2E\x72\x61\xFD", kTypeRam},
      {".RMF", kTypeRmvb},
      {std::string("Microsoft Visual Studio Solu", 28), kTypeSln},
      {"<Ui xmlns", kTypeXml},
      {"l ve", kTypeHtml},
      {"<script>", kTypeHtml},
      {std::string("\xFF\xFE\x3C\0", 4), kTypeHtml},
      {"\xA5\xA5\xA5{\\rtf1", kTypeRtf},
      {"\xA5\xA5\xA5\xA5" "ftypisom", kTypeMp4},
      {"\xA5\xA5\xA5\xA5Standard Jet DB", kTypeMdb},
      {"\xA5\xA5\xA5\xA5", kNoType},
  };
  SignatureRecogniser r({NoFat, FakeExfat});
  for (const auto& c : cases) EXPECT_EQ(r.Recognise(Sector(c.head).data(), 100), c.type) << "rule for " << c.head;
}

TEST(Signatures, ExfatDirectoryRunGivesOneHit) {
  SignatureRecogniser r({NoFat, FakeExfat});
  auto s = Sector("\x85\xEE");
  EXPECT_EQ(r.Recognise(s.data(), 50), 231u);
  EXPECT_EQ(r.Recognise(s.data(), 51), kNoType);
  EXPECT_EQ(r.Recognise(s.data(), 52), kNoType);
  EXPECT_EQ(r.Recognise(s.data(), 60), 231u);
}

// ---- validators on real files (the planted fixture, made by real tools) ----

struct Planted {
  std::string name;
  uint64_t lba, size;
  bool exact;
};

std::vector<Planted> PlantedFiles(const std::string& fixture = "planted") {
  std::vector<Planted> out;
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/" + fixture + ".manifest.tsv");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Planted p;
    std::string sha, check;
    f >> p.name >> p.lba >> p.size >> sha >> check;
    p.exact = check == "exact";
    // The first round of the planted files: each name once.
    if (!p.name.empty() && std::none_of(out.begin(), out.end(), [&](const Planted& o) { return o.name == p.name; }))
      out.push_back(p);
  }
  return out;
}

const std::vector<uint8_t>& PlantedImage() {
  static const std::vector<uint8_t> img = test::ReadFileBytes(test::FixtureImage("planted"));
  return img;
}

// Validates the file at `lba` with the window [lba, lba + windowSectors) and
// the medium ending at endLba.
uint32_t Validate(uint64_t lba, uint64_t windowSectors, uint64_t endLba, CarveContext& c, MetaStore* metas = nullptr,
                  const std::vector<uint8_t>* bytes = nullptr) {
  const auto& img = bytes ? *bytes : PlantedImage();
  SignatureRecogniser r;
  c = CarveContext{};
  c.type = r.Recognise(img.data() + lba * 512, lba);
  c.startLba = lba;
  CarveWindow w{img.data() + lba * 512, lba, windowSectors * 512, endLba, metas};
  return ValidateHit(c, w);
}

TEST(Validators, MeasureRealFilesExactly) {
  const auto files = PlantedFiles();
  ASSERT_EQ(files.size(), 20u);
  ASSERT_FALSE(PlantedImage().empty());
  for (const auto& f : files) {
    if (!f.exact) continue;
    CarveContext c;
    const uint64_t sectors = (f.size + 511) / 512 + 64;
    EXPECT_EQ(Validate(f.lba, sectors, PlantedImage().size() / 512, c), kCarveValid) << f.name;
    EXPECT_EQ(c.size, f.size) << f.name;
  }
}

TEST(Validators, RefinedTypes) {
  std::map<std::string, uint32_t> want = {{"letter.docx", 37}, {"sheet.xlsx", 38}, {"tone.wav", 53}, {"song.mp3", 54}};
  MetaStore metas;
  for (const auto& f : PlantedFiles()) {
    auto it = want.find(f.name);
    if (it == want.end()) continue;
    CarveContext c;
    Validate(f.lba, (f.size + 511) / 512 + 64, PlantedImage().size() / 512, c, &metas);
    EXPECT_EQ(c.type, it->second) << f.name;
    if (f.name == "tone.wav") EXPECT_EQ(c.size, f.size);  // byte-exact, from the RIFF header
    if (f.name == "song.mp3") {
      ASSERT_NE(metas.Get(c.meta), nullptr);
      EXPECT_EQ(metas.Get(c.meta)->field1, "Carving Band");
      EXPECT_EQ(metas.Get(c.meta)->field3, "Sector Song");
    }
  }
}

TEST(Validators, TruncatedAndCorruptedCopiesAreNotPassedOffAsWhole) {
  for (const auto& f : PlantedFiles()) {
    if (!f.exact) continue;
    // The medium ends in the middle of the file.
    const uint64_t half = f.lba + (f.size / 2) / 512;
    CarveContext c;
    const uint32_t r = Validate(f.lba, half - f.lba, half, c);
    EXPECT_FALSE(r == kCarveValid && c.size <= (half - f.lba) * 512) << f.name << " size " << c.size;
    // The header's second sector... and its first bytes after the magic overwritten.
    std::vector<uint8_t> bad(PlantedImage().begin() + f.lba * 512,
                             PlantedImage().begin() + (f.lba + (f.size + 511) / 512 + 8) * 512);
    for (size_t i = 8; i < 64; ++i) bad[i] = static_cast<uint8_t>(0x5A + i);
    const uint32_t r2 = Validate(0, bad.size() / 512, bad.size() / 512, c, nullptr, &bad);
    if (f.name != "report.pdf")  // a PDF's body is free text up to its end marker
      EXPECT_FALSE(r2 == kCarveValid && c.size == f.size) << f.name;
  }
}

TEST(Validators, EdgeCasesOfTheRules) {
  std::vector<uint8_t> b(4096, 0x11);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto run = [&](uint32_t type, CarveContext& c) {
    c = CarveContext{};
    c.type = type;
    CarveWindow w{b.data(), 0, b.size(), b.size() / 512, nullptr};
    return ValidateHit(c, w);
  };
  CarveContext c;
  // BMP: a 108-byte header fails, 40 passes.
  std::memcpy(b.data(), "BM", 2);
  put32(2, 3000);
  put32(6, 0);
  put32(10, 54);
  put32(14, 108);
  EXPECT_EQ(run(48, c), kCarveFailed);
  put32(14, 40);
  EXPECT_EQ(run(48, c), kCarveValid);
  EXPECT_EQ(c.size, 3000u);
  // RIFF: the declared size and the 8-byte header, not whole sectors (size
  // 1000 gives 1008); an impossible size (no room for the form type) falls
  // back to whole sectors.
  std::memcpy(b.data(), "RIFF", 4);
  put32(4, 1000);
  std::memcpy(b.data() + 8, "WAVEfmt ", 8);
  EXPECT_EQ(run(147, c), kCarveValid);
  EXPECT_EQ(c.size, 1008u);
  EXPECT_EQ(c.type, 53u);
  std::memcpy(b.data() + 8, "AVI LIST", 8);
  put32(4, 123457);
  EXPECT_EQ(run(147, c), kCarveValid);
  EXPECT_EQ(c.size, 123465u);
  EXPECT_EQ(c.type, static_cast<uint32_t>(kTypeAvi));
  put32(4, 3);
  EXPECT_EQ(run(147, c), kCarveValid);
  EXPECT_EQ(c.size, 512u);
  // MP3: 10 frames fail, 11 pass and end where the 12th header is missing.
  for (int frames : {10, 11}) {
    std::fill(b.begin(), b.end(), 0x11);
    const uint8_t h[4] = {0xFF, 0xFB, 0x10, 0x00};  // MPEG-1 layer III, 32 kbit/s, 44.1 kHz: 104 bytes
    for (int i = 0; i < frames; ++i) std::memcpy(b.data() + 104 * i, h, 4);
    EXPECT_EQ(run(54, c), frames == 11 ? kCarveValid : kCarveFailed) << frames;
    if (frames == 11) EXPECT_EQ(c.size, 11u * 104);
  }
  // Text ends at its first NUL character; UTF-16 text (FF FE) at its first 16-bit zero.
  std::fill(b.begin(), b.end(), 'x');
  std::memcpy(b.data(), "<html>", 6);
  b[700] = 0;
  EXPECT_EQ(run(79, c), kCarveValid);
  EXPECT_EQ(c.size, 700u);
  const uint8_t wide[] = {0xFF, 0xFE, '<', 0, 'h', 0, 0x00, 0x4E, 0, 0, 'x', 0};
  std::memcpy(b.data(), wide, sizeof wide);
  EXPECT_EQ(run(79, c), kCarveValid);
  EXPECT_EQ(c.size, 8u);
  // A cabinet's header gives its size.
  std::fill(b.begin(), b.end(), 0);
  std::memcpy(b.data(), "MSCF", 4);
  put32(8, 3000);
  b[24] = 3;
  b[25] = 1;
  EXPECT_EQ(run(84, c), kCarveValid);
  EXPECT_EQ(c.size, 3000u);
  b[25] = 2;
  EXPECT_EQ(run(84, c), kCarveNoValidator);  // not measured: runs to the next hit
  // TIFF: the end is the largest strip end, wherever the strip stands in its
  // array; strips without byte counts leave the end to the next hit; an IFD
  // that places no image is no picture. Two strips: offsets 3000 and 1000, 100 and 50 bytes.
  struct TiffCase {
    std::vector<std::array<uint32_t, 4>> entries;  // tag, type, count, value
    uint32_t status;
    uint64_t size;
  } tiffs[] = {
      {{{273, 4, 2, 200}, {279, 4, 2, 208}}, kCarveValid, 3100},
      {{{273, 4, 1, 1000}}, kCarveNoValidator, 0},
      {{{256, 3, 1, 10}}, kCarveFailed, 0},
  };
  for (const auto& t : tiffs) {
    std::fill(b.begin(), b.end(), 0);
    std::memcpy(b.data(), "II\x2A\0\x08\0\0\0", 8);
    b[8] = static_cast<uint8_t>(t.entries.size());
    for (size_t i = 0; i < t.entries.size(); ++i) {
      const auto& e = t.entries[i];
      const size_t at = 10 + 12 * i;
      b[at] = static_cast<uint8_t>(e[0]);
      b[at + 1] = static_cast<uint8_t>(e[0] >> 8);
      b[at + 2] = static_cast<uint8_t>(e[1]);
      b[at + 3] = 0;
      put32(at + 4, e[2]);
      put32(at + 8, e[3]);
    }
    put32(200, 3000);
    put32(204, 1000);
    put32(208, 100);
    put32(212, 50);
    EXPECT_EQ(run(51, c), t.status) << t.entries[0][0];
    EXPECT_EQ(c.size, t.size) << t.entries[0][0];
    if (t.status != kCarveFailed) {
      EXPECT_EQ(c.type, static_cast<uint32_t>(kTypeTif));
    }
  }
  // PDF: the file ends at the marker after which no update follows, not at
  // a marker further on in what comes after it.
  std::fill(b.begin(), b.end(), 'x');
  const std::string doc = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\nxref\n0 1\ntrailer\n<<>>\nstartxref\n20\n%%EOF\n";
  const std::string update = "2 0 obj\n<<>>\nendobj\nxref\n0 1\ntrailer\n<<>>\nstartxref\n80\n%%EOF\n";
  std::memcpy(b.data(), doc.data(), doc.size());
  std::memcpy(b.data() + doc.size(), update.data(), update.size());
  std::memcpy(b.data() + 2000, update.data(), update.size());
  EXPECT_EQ(run(40, c), kCarveValid);
  EXPECT_EQ(c.size, doc.size() + update.size());
}

TEST(Validators, JpegExifGivesCameraTexts) {
  // A JPEG with an Exif block naming the camera, then a tiny scan.
  std::vector<uint8_t> j = {0xFF, 0xD8, 0xFF, 0xE1, 0, 0};
  std::vector<uint8_t> tiff = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 3, 0};
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    for (uint8_t x : {uint8_t(tag), uint8_t(tag >> 8), uint8_t(type), uint8_t(type >> 8), uint8_t(count),
                      uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(count >> 24), uint8_t(value), uint8_t(value >> 8),
                      uint8_t(value >> 16), uint8_t(value >> 24)})
      tiff.push_back(x);
  };
  entry(0x010F, 2, 6, 50);
  entry(0x0110, 2, 8, 56);
  entry(0x0132, 2, 20, 64);
  tiff.insert(tiff.end(), {0, 0, 0, 0});
  tiff.resize(50);
  const char* texts = "Canon\0" "EOS 5D\0\0" "2024:05:06 07:08:09";
  tiff.insert(tiff.end(), texts, texts + 34);
  std::vector<uint8_t> app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  j[4] = static_cast<uint8_t>((app1.size() + 2) >> 8);
  j[5] = static_cast<uint8_t>(app1.size() + 2);
  j.insert(j.end(), app1.begin(), app1.end());
  j.insert(j.end(), {0xFF, 0xDA, 0, 2, 1, 2, 3, 0xFF, 0x00, 4, 0xFF, 0xD9});
  const size_t size = j.size();
  j.resize(1024, 0x77);
  MetaStore metas;
  CarveContext c;
  EXPECT_EQ(Validate(0, 2, 2, c, &metas, &j), kCarveValid);
  EXPECT_EQ(c.size, size);
  const FileMetaBlock* m = metas.Get(c.meta);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->field1, "Canon");
  EXPECT_EQ(m->field2, "EOS 5D");
  EXPECT_EQ(m->field4, "2024:05:06");
}

// A minimal compound file: header, one allocation-table sector, one
// directory sector holding the root and a stream named `stream`.
std::vector<uint8_t> OleFile(const std::u16string& stream) {
  std::vector<uint8_t> f(512 * 4, 0);
  std::memcpy(f.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(f.data() + at, &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(f.data() + at, &v, 4); };
  put16(30, 9);
  put32(44, 1);  // one table sector
  put32(48, 1);  // directory at sector 1
  put32(68, 0xFFFFFFFE);
  for (int i = 0; i < 109; ++i) put32(76 + 4 * i, 0xFFFFFFFF);
  put32(76, 0);  // the table is sector 0
  for (int i = 0; i < 128; ++i) put32(512 + 4 * i, 0xFFFFFFFF);
  put32(512, 0xFFFFFFFD);
  put32(512 + 4, 0xFFFFFFFE);  // directory
  put32(512 + 8, 0xFFFFFFFE);  // a one-sector stream: the file is 4 sectors
  auto name = [&](size_t at, const std::u16string& n) {
    for (size_t i = 0; i < n.size(); ++i) put16(at + 2 * i, n[i]);
    put16(at + 64, static_cast<uint16_t>(2 * n.size() + 2));
  };
  name(1024, u"Root Entry");
  name(1024 + 128, stream);
  return f;
}

TEST(Validators, OleKindFromItsDirectory) {
  struct {
    std::u16string stream;
    uint32_t status, type;
  } cases[] = {{u"WordDocument", kCarveValid, 36}, {u"Workbook", kCarveValid, 87},
               {u"PowerPoint Document", kCarveValid, 90}, {u"Something", kCarveFailed, 36}};
  for (const auto& k : cases) {
    auto f = OleFile(k.stream);
    f.resize(f.size() + 512, 0x33);
    CarveContext c;
    EXPECT_EQ(Validate(0, f.size() / 512, f.size() / 512, c, nullptr, &f), k.status);
    if (k.status == kCarveValid) {
      EXPECT_EQ(c.type, k.type);
      EXPECT_EQ(c.size, 4u * 512);
    }
  }
}

// ---- the session: pending validations across blocks, containment ----

TEST(CarveSession, ValidationResumesInTheNextBlock) {
  const auto& img = PlantedImage();
  // The planted files of the second round straddle the first 8 MiB boundary.
  CarveSession s;
  s.Begin(img.size() / 512);
  s.ProcessBlock(img.data(), 0, 16384);
  EXPECT_GT(s.PendingCount(), 0u);
  s.ProcessBlock(img.data() + 16384 * 512, 16384, static_cast<uint32_t>(img.size() / 512 - 16384));
  EXPECT_EQ(s.PendingCount(), 0u);
  std::map<uint64_t, FileTag> byLba;
  for (const auto& t : s.Tags()) byLba[t.lba] = t;
  std::ifstream in(std::string(KESTRUN_SOURCE_DIR) + "/tests/fixtures/planted.manifest.tsv");
  std::string name, sha, check;
  uint64_t lba, size;
  int straddling = 0;
  while (in >> name >> lba >> size >> sha >> check) {
    ASSERT_TRUE(byLba.count(lba)) << name << "@" << lba;
    if (check != "exact") continue;
    EXPECT_EQ(byLba[lba].status, kCarveValid) << name << "@" << lba;
    EXPECT_EQ(byLba[lba].size, size) << name << "@" << lba;
    straddling += lba < 16384 && lba + size / 512 >= 16384;
  }
  EXPECT_EQ(straddling, 1);
}

TEST(CarveSession, AGapInTheBlocksFailsWhatWaitedForIt) {
  const auto& img = PlantedImage();
  CarveSession s;
  s.Begin(img.size() / 512);
  s.ProcessBlock(img.data(), 0, 16384);
  const size_t waiting = s.PendingCount();
  ASSERT_GT(waiting, 0u);
  size_t failedBefore = 0;
  for (const auto& t : s.Tags()) failedBefore += t.status == kCarveFailed;
  std::vector<uint8_t> zeros(16384 * 512, 0);
  s.ProcessBlock(zeros.data(), 3 * 16384, 16384);  // not the block that follows
  EXPECT_EQ(s.PendingCount(), 0u);
  size_t failed = 0;
  for (const auto& t : s.Tags()) failed += t.status == kCarveFailed;
  EXPECT_EQ(failed - failedBefore, waiting);
}

// ---- where files end (TIFF, help, RealMedia, MP3 frames, a cut PNG, a PDF over 32 MiB) ----

const std::vector<uint8_t>& CarveEndsImage() {
  static const std::vector<uint8_t> img = test::ReadFileBytes(test::FixtureImage("carve_ends"));
  return img;
}

void ScanBlocks(CarveSession& s, const std::vector<uint8_t>& img, uint64_t sectors) {
  for (uint64_t lba = 0; lba < sectors; lba += kCarveBlockSectors)
    s.ProcessBlock(img.data() + lba * 512, lba, static_cast<uint32_t>(std::min<uint64_t>(kCarveBlockSectors, sectors - lba)));
}

TEST(CarveEnds, FilesEndWhereTheirStructureSays) {
  const auto& img = CarveEndsImage();
  ASSERT_FALSE(img.empty());
  const uint64_t sectors = img.size() / 512;
  // The type each file is carved as, and whether its end is measured (a
  // PNG without its end runs to the next hit, like files of unmeasured types).
  const std::map<std::string, std::pair<uint32_t, uint32_t>> want = {
      {"small.tif", {kTypeTif, kCarveValid}},  {"tiled.tif", {kTypeTif, kCarveValid}},
      {"pages.tif", {kTypeTif, kCarveValid}},  {"camera.tif", {kTypeNef, kCarveValid}},
      {"help.chm", {kTypeChm, kCarveValid}},   {"clip.rm", {kTypeRmvb, kCarveValid}},
      {"crc.mp3", {kTypeMp3, kCarveValid}},    {"low.mp3", {kTypeMp3, kCarveValid}},
      {"cut-drawing.png", {kTypePng, kCarveNoValidator}}, {"big.pdf", {kTypePdf, kCarveValid}}};
  // Block by block, as a scan reads: the PDF spans five blocks.
  CarveSession s;
  s.Begin(sectors);
  ScanBlocks(s, img, sectors);
  s.End();
  std::vector<FileTag> tags = s.Tags();
  FinishTags(tags, nullptr);
  FoundFilesSettings fs;
  fs.deviceSectors = fs.regionEnd = sectors;
  SizeCarvedFiles(tags, {}, fs);
  std::map<uint64_t, FileTag> byLba;
  for (const auto& t : tags) byLba[t.lba] = t;
  const auto files = PlantedFiles("carve_ends");
  ASSERT_EQ(files.size(), want.size());
  for (const auto& f : files) {
    EXPECT_TRUE(byLba.count(f.lba)) << f.name << " is not carved";
    if (!byLba.count(f.lba)) continue;
    const FileTag& t = byLba[f.lba];
    EXPECT_EQ(t.type, want.at(f.name).first) << f.name;
    EXPECT_EQ(t.status, want.at(f.name).second) << f.name;
    if (f.exact)
      EXPECT_EQ(t.size, f.size) << f.name;
    else
      EXPECT_GT(t.size, f.size) << f.name;
    if (f.name == "camera.tif") {
      const FileMetaBlock* m = s.Metas().Get(t.meta);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->field1, "NIKON CORPORATION");
      EXPECT_EQ(m->field2, "NIKON D90");
      EXPECT_EQ(m->field4, "2021:03:04");
    }
  }

  // A PDF whose end the scan never reached is kept, running to the next hit.
  CarveSession first;
  first.Begin(sectors);
  ScanBlocks(first, img, kCarveBlockSectors);
  first.End();
  const auto pdf = std::find_if(first.Tags().begin(), first.Tags().end(), [](const FileTag& t) { return t.type == kTypePdf; });
  ASSERT_NE(pdf, first.Tags().end());
  EXPECT_EQ(pdf->status, kCarveNoValidator);
}

TEST(CarveEnds, AMediumEndingInsideAFileLeavesNoShorterWholeFile) {
  const auto& img = CarveEndsImage();
  for (const auto& f : PlantedFiles("carve_ends")) {
    // A frame stream cut between frames is whole up to its last frame.
    if (!f.exact || f.name.ends_with(".mp3")) continue;
    const uint64_t half = f.lba + (f.size / 2) / 512;
    CarveContext c;
    const uint32_t r = Validate(f.lba, half - f.lba, half, c, nullptr, &img);
    EXPECT_TRUE(r != kCarveValid || c.size == f.size) << f.name << " size " << c.size;
  }
}

TEST(FinishTags, ContainedHitsOfTheSameTypeGo) {
  std::vector<FileTag> tags = {
      {46, kCarveValid, 100, 100 * 512, 0},  // a photo
      {46, kCarveValid, 120, 10 * 512, 0},   // its thumbnail, inside
      {44, kCarveNoValidator, 130, 0, 0},    // another type inside: stays
      {61, kCarveValid, 150, 20 * 512, 0},   // ZIP member of the document below
      {37, kCarveValid, 140, 40 * 512, 0},   // the document
      {46, kCarveValid, 195, 10 * 512, 0},   // overlaps the photo's end: stays
      {54, kCarveFailed, 300, 0, 0},
      {46, kCarveMore, 400, 0, 0},
  };
  FinishTags(tags, nullptr);
  std::vector<uint64_t> lbas;
  for (const auto& t : tags) lbas.push_back(t.lba);
  EXPECT_EQ(lbas, (std::vector<uint64_t>{100, 130, 140, 195, 400}));
}

TEST(CarvedFiles, NamesAndSizes) {
  FileTypeCatalogue cat;
  cat.BuildCatalogue([](const std::string& k) { return k; }, false);
  EXPECT_EQ(CarvedFileName(46, 0x1A2F00, nullptr, cat), "1a2f00.jpg");
  EXPECT_EQ(CarvedFileName(74, 5, nullptr, cat), "");
  FileMetaBlock m;
  ASSERT_TRUE(MakeFileMetaBlock("  AC/DC ", "", "Back: in \"Black\"", "", m));
  EXPECT_EQ(CarvedFileName(54, 0x1A2F00, &m, cat), "AC_DC__Back_ in _Black___1a2f00.mp3");
  ASSERT_TRUE(MakeFileMetaBlock("", "作者", "Ω title", "2024-01-02T03", m));
  EXPECT_EQ(m.field1, "作者");
  EXPECT_EQ(m.field4, "2024-01-02");
  EXPECT_EQ(CarvedFileName(36, 16, &m, cat), "作者__作者__2024-01-02___ title__10.doc");
  EXPECT_FALSE(MakeFileMetaBlock(" ", "", "", "", m));

  // Without a measured size a file runs to the next hit or structure; the last to the region's end.
  std::vector<FileTag> tags = {{44, 0, 10, 0, 0}, {46, kCarveValid, 14, 700, 0}, {45, 0, 30, 0, 0}};
  FoundFilesSettings fs;
  fs.deviceSectors = 1000;
  fs.regionEnd = 100;
  SizeCarvedFiles(tags, {20}, fs);
  EXPECT_EQ(tags[0].size, 4u * 512);
  EXPECT_EQ(tags[1].size, 700u);
  EXPECT_EQ(tags[2].size, 70u * 512);
  PartInfo p = FindFile(tags, MetaStore{}, cat, {}, fs);
  EXPECT_EQ(p.fsType, kFsCarved);
  EXPECT_EQ(p.fileCount, 3u);
}

}  // namespace
}  // namespace kestrun
