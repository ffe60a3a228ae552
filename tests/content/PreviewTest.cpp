// Full previews: text decoding, the hexadecimal dump, archive listings, the
// size rules of BuildPreview, and the order in which the worker serves
// requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "content/FileTypes.h"
#include "content/preview/Preview.h"
#include "content/preview/PreviewText.h"
#include "content/preview/PreviewWorker.h"
#include "content/PreviewSupport.h"

namespace kestrun {
namespace {

using testing::Bytes;
using testing::MemoryFile;
using testing::ReadFixture;
using testing::Request;

ByteView View(const std::vector<uint8_t>& v) { return ByteView(v.data(), v.size()); }

std::vector<std::u16string> Lines(const std::u16string& text) {
  std::vector<std::u16string> out;
  size_t at = 0;
  for (size_t nl; (nl = text.find(u"\r\n", at)) != std::u16string::npos; at = nl + 2) out.push_back(text.substr(at, nl + 2 - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

std::u16string Lang(const char* key) { return u"<" + std::u16string(key, key + std::strlen(key)) + u">"; }

PreviewOptions Options() {
  PreviewOptions o;
  o.lang = Lang;
  return o;
}

// ---------------------------------------------------------------- text

struct DecodeCase {
  const char* what;
  std::string bytes;
  bool chinese;
  std::u16string text;
};

TEST(DecodeText, ChoosesTheEncodingFromMarksAndContent) {
  const DecodeCase cases[] = {
      {"UTF-8 mark dropped", "\xEF\xBB\xBF" "caf\xC3\xA9", false, u"caf\u00E9"},
      {"UTF-16 LE mark dropped", std::string("\xFF\xFEh\0i\0", 6), false, u"hi"},
      {"UTF-16 BE read big-endian", std::string("\xFE\xFF\0h\0i", 6), false, u"hi"},
      {"UTF-16 LE surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), false, u"\U0001F600"},
      {"UTF-16 odd trailing byte dropped", std::string("\xFF\xFEh\0i", 5), false, u"h"},
      {"plain UTF-8", "na\xC3\xAFve \xE2\x82\xAC", false, u"na\u00EFve \u20AC"},
      {"UTF-8 cut by the end of the data is still UTF-8", "ab\xE2\x82", false, u"ab\uFFFD"},
      {"lone A0 is Windows-1252", "price:\xA0" "5", false, u"price:\u00A0" "5"},
      {"Windows-1252 high controls", "\x80\x99", false, u"\u20AC\u2122"},
      {"four-byte UTF-8 is not accepted: legacy code page", "\xF0\x9F\x98\x80", false, u"\u00F0\u0178\u02DC\u20AC"},
      {"GBK for the Chinese interface", "\xD6\xD0\xCE\xC4", true, u"\u4E2D\u6587"},
      {"the same bytes otherwise", "\xD6\xD0\xCE\xC4", false, u"\u00D6\u00D0\u00CE\u00C4"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> b = Bytes(c.bytes);
    EXPECT_EQ(DecodeText(View(b), c.chinese), c.text) << c.what;
  }
}

TEST(DecodeText, LegacyCodePageStopsAtTheFirstZero) {
  const std::vector<uint8_t> b = Bytes(std::string("ab\xE9\0cd", 6));
  EXPECT_EQ(AnsiToUtf16(View(b), false), u"ab\u00E9");
}

TEST(TrimPreviewText, DropsLeadingBlanksOfLongTextsAndCutsAt8191) {
  EXPECT_EQ(TrimPreviewText(u"\r\n \r\nhello world"), u"hello world");
  EXPECT_EQ(TrimPreviewText(u"\r\n  short"), u"\r\n  short");  // nine characters: kept as it is
  EXPECT_EQ(TrimPreviewText(std::u16string(9000, u'x')).size(), kPreviewTextUnits);
  // A surrogate pair across the cut goes whole.
  std::u16string pair(kPreviewTextUnits - 1, u'x');
  pair += u"\U0001F600tail";
  const std::u16string cut = TrimPreviewText(pair);
  EXPECT_EQ(cut.size(), kPreviewTextUnits - 1);
  EXPECT_EQ(cut.back(), u'x');
}

TEST(PreviewRequest, UntypedFilesWithATextExtensionAreText) {
  const struct {
    std::string name;
    uint32_t type, expected;
  } cases[] = {
      {"x.json", kNoType, kTypeH},   {"notes.txt", kNoType, kTypeH},   {"a.tar.log", kNoType, kTypeH},
      {"x.JSON", kNoType, kNoType},  {"json", kNoType, kNoType},       {"x.jsonl", kNoType, kNoType},
      {"x.", kNoType, kNoType},      {"pic.txt", kTypeJpg, kTypeJpg},
  };
  for (const auto& c : cases) EXPECT_EQ(Request(c.type, 100, c.name).type, c.expected) << c.name;
}

// ---------------------------------------------------------------- dump

TEST(HexDump, TwentyBytesGiveTwoLinesTheSecondWithoutALineEnd) {
  const std::vector<uint8_t> b = Bytes(std::string("Hello, hex dump!\0\x7F\xFFz", 20));
  const std::u16string expected =
      u"Offset  0  1  2  3  4  5  6  7   8  9  A  B  C  D  E  F                     \r\n"
      u"000000 48 65 6C 6C 6F 2C 20 68  65 78 20 64 75 6D 70 21     Hello, hex dump!\r\n"
      u"000010 00 7F FF 7A" + std::u16string(42, u' ') + u"...z";
  EXPECT_EQ(HexDump(View(b)), expected);
}

TEST(HexDump, LinesAndWidths) {
  const struct {
    size_t bytes, dataLines, lastLength;
  } cases[] = {
      {0, 0, 0}, {1, 1, 61}, {15, 1, 75}, {16, 1, 76}, {17, 2, 61}, {16384, 1024, 76}, {30000, 1024, 76},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b(c.bytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
    const std::vector<std::u16string> lines = Lines(HexDump(View(b)));
    ASSERT_EQ(lines.size(), 1 + c.dataLines) << c.bytes;
    for (size_t i = 0; i + 1 < lines.size(); ++i) ASSERT_EQ(lines[i].size(), kHexLineChars) << c.bytes << " line " << i;
    if (c.dataLines) {
      EXPECT_EQ(lines.back().size(), c.lastLength) << c.bytes;
      // The offset column of the last line.
      char offset[8];
      std::snprintf(offset, sizeof offset, "%06zX", (c.dataLines - 1) * 16);
      EXPECT_EQ(lines.back().substr(0, 6), std::u16string(offset, offset + 6));
    }
  }
}

// ---------------------------------------------------------------- ZIP

constexpr uint16_t kDate = ((2024 - 1980) << 9) | (3 << 5) | 5;  // 2024-03-05
constexpr uint16_t kTime = (14 << 11) | (27 << 5);               // 14:27

struct ZipEntry {
  std::string name;
  uint64_t compressed, uncompressed;
  uint16_t flags = 0;
  bool zip64 = false;  // sizes in a ZIP64 extra field
};

void Put16(std::vector<uint8_t>& v, uint32_t x) { v.push_back(uint8_t(x)), v.push_back(uint8_t(x >> 8)); }
void Put32(std::vector<uint8_t>& v, uint32_t x) { Put16(v, x & 0xFFFF), Put16(v, x >> 16); }
void Put64(std::vector<uint8_t>& v, uint64_t x) { Put32(v, uint32_t(x)), Put32(v, uint32_t(x >> 32)); }
void PutText(std::vector<uint8_t>& v, std::string_view s) { v.insert(v.end(), s.begin(), s.end()); }

// A ZIP archive: local headers with `compressed` bytes of data each (only
// for small entries), the central directory and its end record, whose
// directory offset can be spoilt.
std::vector<uint8_t> MakeZip(const std::vector<ZipEntry>& entries, int64_t directoryOffset = -1) {
  std::vector<uint8_t> z;
  std::vector<uint32_t> at;
  const auto extraOf = [](const ZipEntry& e) {
    std::vector<uint8_t> x;
    if (e.zip64) Put16(x, 1), Put16(x, 16), Put64(x, e.uncompressed), Put64(x, e.compressed);
    return x;
  };
  for (const ZipEntry& e : entries) {
    at.push_back(static_cast<uint32_t>(z.size()));
    const std::vector<uint8_t> extra = extraOf(e);
    PutText(z, "PK\x03\x04"), Put16(z, 20), Put16(z, e.flags), Put16(z, 8), Put16(z, kTime), Put16(z, kDate);
    Put32(z, 0), Put32(z, e.zip64 ? 0xFFFFFFFF : uint32_t(e.compressed)), Put32(z, e.zip64 ? 0xFFFFFFFF : uint32_t(e.uncompressed));
    Put16(z, uint32_t(e.name.size())), Put16(z, uint32_t(extra.size()));
    PutText(z, e.name), z.insert(z.end(), extra.begin(), extra.end());
    if (!e.zip64) z.insert(z.end(), static_cast<size_t>(e.compressed), uint8_t{0x5A});
  }
  const uint32_t directory = static_cast<uint32_t>(z.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    const std::vector<uint8_t> extra = extraOf(e);
    PutText(z, "PK\x01\x02"), Put16(z, 20), Put16(z, 20), Put16(z, e.flags), Put16(z, 8), Put16(z, kTime), Put16(z, kDate);
    Put32(z, 0), Put32(z, e.zip64 ? 0xFFFFFFFF : uint32_t(e.compressed)), Put32(z, e.zip64 ? 0xFFFFFFFF : uint32_t(e.uncompressed));
    Put16(z, uint32_t(e.name.size())), Put16(z, uint32_t(extra.size())), Put16(z, 0), Put16(z, 0), Put16(z, 0), Put32(z, 0);
    Put32(z, at[i]);
    PutText(z, e.name), z.insert(z.end(), extra.begin(), extra.end());
  }
  const uint32_t size = static_cast<uint32_t>(z.size()) - directory;
  PutText(z, "PK\x05\x06"), Put16(z, 0), Put16(z, 0), Put16(z, uint32_t(entries.size())), Put16(z, uint32_t(entries.size()));
  Put32(z, size), Put32(z, directoryOffset >= 0 ? uint32_t(directoryOffset) : directory), Put16(z, 0);
  return z;
}

std::u16string Listing(uint32_t type, const std::vector<uint8_t>& b, bool chinese = false) {
  return ArchiveListing(type, View(b), u"Details:", chinese);
}

TEST(ZipListing, RatioColumnDateAndName) {
  const std::vector<uint8_t> zip = MakeZip({
      {"report.txt", 523, 1000},
      {"small.bin", 50, 1000},
      {"stored.bin", 1000, 1000},
      {"grown.bin", 1200, 1000},
      {"dir/", 0, 0},
      {"caf\xC3\xA9.txt", 10, 20, 0x0800},
      {std::string("tab\tname\x01.txt"), 3, 9},
  });
  EXPECT_EQ(Listing(kTypeZip, zip),
            u"Details:\r\n"
            u"52%     2024-03-05 14:27   report.txt\r\n"
            u"5%      2024-03-05 14:27   small.bin\r\n"
            u"100%    2024-03-05 14:27   stored.bin\r\n"
            u"120%    2024-03-05 14:27   grown.bin\r\n"
            u"50%     2024-03-05 14:27   caf\u00E9.txt\r\n"
            u"33%     2024-03-05 14:27   tab name .txt\r\n");
}

TEST(ZipListing, NamesWithoutTheUtf8FlagUseTheLegacyCodePage) {
  const std::vector<uint8_t> zip = MakeZip({{"\xD6\xD0\xCE\xC4.txt", 1, 2}});
  EXPECT_NE(Listing(kTypeZip, zip, true).find(u"\u4E2D\u6587.txt"), std::u16string::npos);
  EXPECT_NE(Listing(kTypeZip, zip, false).find(u"\u00D6\u00D0\u00CE\u00C4.txt"), std::u16string::npos);
}

TEST(ZipListing, Zip64SizesComeFromTheExtraField) {
  // 2.6 GB of 5 GB: neither fits the 32-bit fields.
  const std::vector<uint8_t> zip = MakeZip({{"huge.iso", 2'600'000'000ull, 5'000'000'000ull, 0, true}});
  EXPECT_EQ(Listing(kTypeZip, zip), u"Details:\r\n52%     2024-03-05 14:27   huge.iso\r\n");
  // Sizes so large that x 100 would wrap.
  const std::vector<uint8_t> vast = MakeZip({{"vast.bin", 1ull << 62, 1ull << 62, 0, true}});
  EXPECT_EQ(Listing(kTypeZip, vast), u"Details:\r\n100%    2024-03-05 14:27   vast.bin\r\n");
}

TEST(ZipListing, DirectoryOutsideTheDataFallsBackToTheLocalHeaders) {
  const std::vector<ZipEntry> entries = {{"a.txt", 523, 1000}, {"b.txt", 7, 100}};
  const std::u16string whole = Listing(kTypeZip, MakeZip(entries));
  ASSERT_FALSE(whole.empty());
  for (int64_t offset : {int64_t{0x7FFFFFF0}, int64_t{0xFFFFFFFF}, int64_t{3}})
    EXPECT_EQ(Listing(kTypeZip, MakeZip(entries, offset)), whole) << offset;
  // A cut archive, its directory gone: the local headers as far as they go.
  std::vector<uint8_t> cut = MakeZip(entries);
  cut.resize(30 + 5 + 523 + 30 + 5 + 3);
  EXPECT_EQ(Listing(kTypeZip, cut), whole);
  // A ZIP64 size that would step back onto its own header is listed once,
  // never 65,536 times (gigabytes of listing from a few bytes).
  const std::string name = "loop.bin";
  const uint64_t back = 0 - uint64_t{30 + name.size() + 20};
  const std::u16string looped = Listing(kTypeZip, MakeZip({{name, back, 1000, 0, true}}, 0x7FFFFFF0));
  EXPECT_EQ(std::count(looped.begin(), looped.end(), u'\n'), 2) << looped.size();
  // Sizes after the data (bit 3) cannot be stepped over: nothing to list.
  std::vector<uint8_t> streamed = MakeZip({{"a.txt", 523, 1000, 0x0008}}, 0x7FFFFFF0);
  EXPECT_EQ(Listing(kTypeZip, streamed), u"");
}

TEST(ZipListing, ArchiveMadeByZip) {
  EXPECT_EQ(Listing(kTypeZip, ReadFixture("listing.zip")),
            u"Details:\r\n"
            u"100%    2024-03-05 14:27   noise.bin\r\n"
            u"1%      2024-03-05 14:27   fox.txt\r\n");
}

// ---------------------------------------------------------------- RAR 4

struct RarFile {
  std::string name;
  uint32_t packed, unpacked;
  uint16_t flags = 0;
};

std::vector<uint8_t> RarBlock(uint8_t type, uint16_t flags, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b;
  Put16(b, 0), b.push_back(type), Put16(b, flags), Put16(b, uint32_t(7 + body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

std::vector<uint8_t> RarFileBlock(const RarFile& f) {
  std::vector<uint8_t> body;  // from offset 7
  Put32(body, f.packed), Put32(body, f.unpacked), body.push_back(2), Put32(body, 0);
  Put16(body, kTime), Put16(body, kDate), body.push_back(29), body.push_back(0x33);
  Put16(body, uint32_t(f.name.size())), Put32(body, 0x20);
  if (f.flags & 0x0100) Put32(body, 0), Put32(body, 0);  // high halves of the sizes
  PutText(body, f.name);
  std::vector<uint8_t> b = RarBlock(0x74, uint16_t(0x8000 | f.flags), body);
  b.insert(b.end(), f.packed, uint8_t{0xA5});
  return b;
}

std::vector<uint8_t> MakeRar(const std::vector<std::vector<uint8_t>>& blocks) {
  std::vector<uint8_t> r = Bytes(std::string("Rar!\x1A\x07\x00", 7));
  const std::vector<uint8_t> main = RarBlock(0x73, 0, std::vector<uint8_t>(6, 0));
  r.insert(r.end(), main.begin(), main.end());
  for (const auto& b : blocks) r.insert(r.end(), b.begin(), b.end());
  return r;
}

TEST(RarListing, FileHeadersInTheZipLineFormat) {
  std::vector<uint8_t> comment = RarBlock(0x7A, 0x8000, {50, 0, 0, 0});  // a sub-block with 50 added bytes
  comment.insert(comment.end(), 50, uint8_t{0});
  const std::vector<uint8_t> rar = MakeRar({
      RarFileBlock({"report.txt", 523, 1000}),
      RarFileBlock({"empty.txt", 0, 0}),
      RarFileBlock({"large.bin", 10, 100, 0x0100}),  // 64-bit sizes: not listed
      RarFileBlock({std::string(261, 'n'), 5, 10}),   // name too long: not listed
      comment,
      RarFileBlock({std::string("unicode.txt\0\x01\x02\x03", 15), 9, 10, 0x0200}),
      RarFileBlock({"store\\dir\\x.bin", 100, 100}),
      RarBlock(0x7B, 0x4000, {}),
      RarFileBlock({"after-the-end.txt", 1, 2}),
  });
  EXPECT_EQ(Listing(kTypeRar, rar),
            u"Details:\r\n"
            u"52%     2024-03-05 14:27   report.txt\r\n"
            u"90%     2024-03-05 14:27   unicode.txt\r\n"
            u"100%    2024-03-05 14:27   store\\dir\\x.bin\r\n");
}

TEST(RarListing, RefusesWhatIsNotRar4AndCutsLongListings) {
  EXPECT_EQ(Listing(kTypeRar, Bytes(std::string("Rar!\x1A\x07\x01\x00 RAR 5", 14))), u"");
  EXPECT_EQ(Listing(kTypeRar, MakeRar({RarBlock(0x75, 0, {})})), u"");
  std::vector<std::vector<uint8_t>> many;
  for (int i = 0; i < 3000; ++i) many.push_back(RarFileBlock({"file" + std::to_string(i) + ".txt", 1, 3}));
  const std::u16string listing = Listing(kTypeRar, MakeRar(many));
  EXPECT_GT(listing.size(), 8000u);
  EXPECT_LT(listing.size(), kPreviewTextUnits + 100);
}

// Every prefix of an archive (a file cut anywhere) is listed as far as it
// goes, in an allocation of exactly its size so that a read past it is caught.
TEST(ArchiveListing, EveryPrefixOfAnArchiveIsSafe) {
  const std::vector<uint8_t> zip = MakeZip({{"a.txt", 52, 100}, {"b.txt", 7, 10, 0, true}, {"c.txt", 3, 9}});
  const std::vector<uint8_t> rar = MakeRar({RarFileBlock({"a.txt", 52, 100}), RarFileBlock({"b", 3, 9, 0x0100})});
  for (const auto& [type, whole] : {std::pair{kTypeZip, zip}, std::pair{kTypeRar, rar}}) {
    for (size_t n = 0; n <= whole.size(); ++n) {
      std::unique_ptr<uint8_t[]> cut(new uint8_t[n + 1]);
      std::copy(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n), cut.get());
      ArchiveListing(type, ByteView(cut.get(), n), u"h", false);
    }
  }
}

// ---------------------------------------------------------------- BuildPreview

TEST(BuildPreview, FilesAbove24MiBAreDumpedFromTheirFirstMiB) {
  MemoryFile f;
  f.bytes.assign(30u << 20, 'a');
  const PreviewMessage m = BuildPreview(Request(kTypeTxt, f.bytes.size(), "big.txt"), f.Reader(), Options());
  EXPECT_EQ(f.asked, std::vector<uint64_t>{kPreviewHeadBytes});
  EXPECT_EQ(m.kind, kPreviewHex);
  EXPECT_EQ(m.raw.size(), kPreviewHeadBytes);
  const std::vector<std::u16string> lines = Lines(m.text);
  EXPECT_EQ(lines.size(), 1 + 1024u);
  EXPECT_EQ(lines.back().substr(0, 6), u"003FF0");
  EXPECT_FALSE(m.textMode);
}

TEST(BuildPreview, SizeAndTypeRules) {
  const std::string utf16("\xFF\xFEh\0e\0l\0l\0o\0", 12);
  const std::string text = "{\"a\": 1}\n" + std::string(91, ' ');
  struct Case {
    const char* what;
    uint32_t type;
    std::string name;
    std::string bytes;
    uint64_t served;
    uint8_t kind;
    std::u16string text;  // expected text (kPreviewText) or its beginning (kPreviewHex)
  };
  const Case cases[] = {
      {"empty file", kTypeTxt, "a.txt", "", UINT64_MAX, kPreviewText, u"<EmptyFile>"},
      {"short read", kTypeTxt, "a.txt", "abcdef", 3, kPreviewText, u"<ReadDataFailed>"},
      {"untyped with a .json name", kNoType, "x.json", text, UINT64_MAX, kPreviewText,
       u"{\"a\": 1}\n" + std::u16string(91, u' ')},
      {"untyped otherwise", kNoType, "x.bin", "plain words", UINT64_MAX, kPreviewHex, u"Offset"},
      {"UTF-16 text without its mark", kTypeTxt, "a.txt", utf16, UINT64_MAX, kPreviewText, u"hello"},
      {"leading blank lines dropped", kTypeTxt, "a.txt", "\r\n\r\n   first line", UINT64_MAX, kPreviewText,
       u"first line"},
      {"other small type: legacy text up to a zero", kTypeMp3, "a.mp3", std::string("ID3 tag\xE9\0rest", 13),
       UINT64_MAX, kPreviewText, u"ID3 tag\u00E9"},
      {"other type starting with zero: dump", kTypeMp3, "a.mp3", std::string("\0\0\0\x01", 4), UINT64_MAX,
       kPreviewHex, u"Offset"},
      {"other type of 128 KiB: dump", kTypeMp3, "a.mp3", std::string(131072, 'x'), UINT64_MAX, kPreviewHex,
       u"Offset"},
      {"archive that lists nothing: dump", kTypeZip, "a.zip", std::string(2000, 'z'), UINT64_MAX, kPreviewHex,
       u"Offset"},
      {"picture that does not decode: dump", kTypeJpg, "a.jpg", "\xFF\xD8\xFF garbage", UINT64_MAX, kPreviewHex,
       u"Offset"},
  };
  for (const Case& c : cases) {
    MemoryFile f;
    f.bytes = Bytes(c.bytes);
    f.served = c.served;
    const PreviewMessage m = BuildPreview(Request(c.type, f.bytes.size(), c.name), f.Reader(), Options());
    EXPECT_EQ(m.kind, c.kind) << c.what;
    if (c.kind == kPreviewText) {
      EXPECT_EQ(m.text, c.text) << c.what;
    } else {
      EXPECT_EQ(m.text.substr(0, c.text.size()), c.text) << c.what;
    }
    if (c.bytes.empty()) {
      EXPECT_TRUE(f.asked.empty()) << c.what << ": an empty file is not read";
    }
  }
}

TEST(BuildPreview, ArchivesShowTheirListingInTextMode) {
  MemoryFile f;
  f.bytes = ReadFixture("listing.zip");
  ASSERT_GE(f.bytes.size(), 1024u);
  const PreviewMessage m = BuildPreview(Request(kTypeZip, f.bytes.size(), "a.zip"), f.Reader(), Options());
  EXPECT_EQ(m.kind, kPreviewText);
  EXPECT_TRUE(m.textMode);
  EXPECT_EQ(Lines(m.text).front(), u"<ZipDetail>\r\n");
  EXPECT_EQ(m.raw, f.bytes);
}

// A PDF's text comes from the PDF helper program; a damaged one is dumped
// and says so, and the program itself is never at risk.
TEST(BuildPreview, PdfTextComesFromTheHelperProgram) {
  const std::string content = "BT /F1 12 Tf 20 100 Td (Quarterly report 2026) Tj ET";
  std::string pdf = "%PDF-1.4\n";
  pdf += "1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n";
  pdf += "2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n";
  pdf += "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 300 200]/Contents 4 0 R"
         "/Resources<</Font<</F1 5 0 R>>>>>> endobj\n";
  pdf += "4 0 obj <</Length " + std::to_string(content.size()) + ">> stream\n" + content + "\nendstream endobj\n";
  pdf += "5 0 obj <</Type/Font/Subtype/Type1/BaseFont/Helvetica>> endobj\n";
  pdf += "%" + std::string(1100, 'x') + "\n";  // documents are read from 1024 bytes on
  pdf += "trailer <</Root 1 0 R>>\n%%EOF\n";
  MemoryFile f;
  f.bytes = Bytes(pdf);
  PreviewMessage m = BuildPreview(Request(kTypePdf, f.bytes.size(), "report.pdf"), f.Reader(), Options());
  EXPECT_EQ(m.kind, kPreviewText);
  EXPECT_TRUE(m.textMode);
  EXPECT_NE(m.text.find(u"Quarterly report 2026"), std::u16string::npos);

  // Cut before its page: no text, the dump and the reason.
  f.bytes.resize(300);
  f.bytes.resize(2000, 'x');
  m = BuildPreview(Request(kTypePdf, f.bytes.size(), "report.pdf"), f.Reader(), Options());
  EXPECT_EQ(m.kind, kPreviewHex);
  EXPECT_FALSE(m.note.empty());
}

TEST(BuildPreview, PicturesAreDecodedAtTheirOwnSize) {
  MemoryFile f;
  f.bytes = ReadFixture("halves.png");
  const PreviewMessage m = BuildPreview(Request(kTypePng, f.bytes.size(), "a.png"), f.Reader(), Options());
  EXPECT_EQ(m.kind, kTypePng);
  EXPECT_EQ(m.picture.size(), QSize(300, 200));
  EXPECT_EQ(m.pictureSize, QSize(300, 200));
  EXPECT_EQ(m.raw, f.bytes);
}

// ---------------------------------------------------------------- queue

PreviewRequest Thumb(uint32_t id) { return MakePreviewRequest(kPreviewThumbnail, 0, id, 0, 10, kTypeJpg, false, ""); }
PreviewRequest Full(uint32_t id) { return MakePreviewRequest(kPreviewFull, 0, id, 0, 10, kTypeJpg, false, ""); }

std::vector<std::pair<uint32_t, uint32_t>> Served(PreviewQueue& q) {
  std::vector<std::pair<uint32_t, uint32_t>> out;  // (kind, id), in serving order
  for (PreviewRequest r; q.TakeNewest(r);) out.emplace_back(r.kind, r.id);
  return out;
}

TEST(PreviewQueue, FullPreviewsStayNewestAndReplaceEachOther) {
  using P = std::vector<std::pair<uint32_t, uint32_t>>;
  const uint32_t F = kPreviewFull, T = kPreviewThumbnail;
  {
    PreviewQueue q;  // a full preview behind thumbnails is served first
    q.Push(Thumb(1)), q.Push(Thumb(2)), q.Push(Full(3));
    EXPECT_EQ(Served(q), (P{{F, 3}, {T, 2}, {T, 1}}));
  }
  {
    PreviewQueue q;  // a second full preview replaces the first
    q.Push(Thumb(1)), q.Push(Full(2)), q.Push(Full(3));
    EXPECT_EQ(Served(q), (P{{F, 3}, {T, 1}}));
  }
  {
    PreviewQueue q;  // thumbnails arriving after a full preview go under it
    q.Push(Full(1)), q.Push(Thumb(2)), q.Push(Thumb(3));
    EXPECT_EQ(Served(q), (P{{F, 1}, {T, 3}, {T, 2}}));
  }
  {
    PreviewQueue q;  // and a later full preview still replaces it
    q.Push(Full(1)), q.Push(Thumb(2)), q.Push(Full(3));
    EXPECT_EQ(Served(q), (P{{F, 3}, {T, 2}}));
  }
}

TEST(PreviewQueue, KeepsTheNewest256) {
  PreviewQueue q;
  std::vector<uint32_t> dropped;
  for (uint32_t id = 0; id < 300; ++id)
    for (const PreviewRequest& d : q.Push(Thumb(id))) dropped.push_back(d.id);
  ASSERT_EQ(dropped.size(), 44u);
  for (uint32_t i = 0; i < 44; ++i) EXPECT_EQ(dropped[i], i);
  EXPECT_EQ(q.Size(), PreviewQueue::kCap);
  // A full preview arriving at the cap is kept; the oldest thumbnail goes.
  const std::vector<PreviewRequest> more = q.Push(Full(1000));
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].id, 44u);
  PreviewRequest r;
  ASSERT_TRUE(q.TakeNewest(r));
  EXPECT_EQ(r.id, 1000u);
  ASSERT_TRUE(q.TakeNewest(r));
  EXPECT_EQ(r.id, 299u);
}

// ---------------------------------------------------------------- worker

// A latch the test opens: the reader waits on it for the node it holds.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> g(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return entered_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

constexpr uint32_t kHeldNode = 1;
constexpr uint32_t kMissingFrom = 1000;  // nodes from here on have no picture in them

struct WorkerFixture {
  Gate gate;
  std::vector<uint8_t> png = ReadFixture("halves.png");
  std::atomic<int> thumbnailsReported{0}, previewsReported{0};
  std::atomic<bool> readerLeft{false};
  std::unique_ptr<PreviewWorker> worker;

  WorkerFixture() {
    PreviewReader reader = [this](const PreviewRequest& r, uint8_t* buffer, uint64_t length) -> uint64_t {
      if (r.id == kHeldNode) gate.Enter();
      const std::vector<uint8_t> junk(png.size(), 0x11);
      const std::vector<uint8_t>& src = r.id >= kMissingFrom ? junk : png;
      const uint64_t n = std::min<uint64_t>(length, src.size());
      std::memcpy(buffer, src.data(), static_cast<size_t>(n));
      if (r.id == kHeldNode) readerLeft = true;
      return n;
    };
    PreviewWorker::Callbacks cb;
    cb.thumbnailReady = [this](uint32_t, uint32_t) { ++thumbnailsReported; };
    cb.previewReady = [this](const PreviewRequest&, PreviewMessage&&) { ++previewsReported; };
    worker = std::make_unique<PreviewWorker>(reader, Options(), cb);
  }
  PreviewRequest Req(uint32_t kind, uint32_t id) {
    return MakePreviewRequest(kind, 0, id, 0, png.size(), kTypePng, false, "p.png");
  }
};

TEST(PreviewWorker, ThumbnailsBecomeReadyOrMissingAndDroppedOnesAreForgotten) {
  WorkerFixture w;
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, kHeldNode));
  w.gate.WaitEntered();  // the worker is busy with the held node from here on
  for (uint32_t id = 100; id < 400; ++id) w.worker->RequestPreview(w.Req(kPreviewThumbnail, id < 250 ? id : id + kMissingFrom));
  EXPECT_EQ(w.worker->Queued(), PreviewQueue::kCap);
  for (uint32_t id = 100; id < 144; ++id) EXPECT_EQ(w.worker->Lookup(0, id), PreviewWorker::ThumbState::kNone) << id;
  EXPECT_EQ(w.worker->Lookup(0, 144), PreviewWorker::ThumbState::kPending);
  w.worker->RequestPreview(w.Req(kPreviewFull, 7));
  w.gate.Open();
  w.worker->WaitIdle();
  Thumbnail t;
  EXPECT_EQ(w.worker->Lookup(0, kHeldNode, &t), PreviewWorker::ThumbState::kReady);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.width, 118);
  EXPECT_EQ(w.worker->Lookup(0, 200), PreviewWorker::ThumbState::kReady);
  EXPECT_EQ(w.worker->Lookup(0, 300 + kMissingFrom), PreviewWorker::ThumbState::kMissing);
  EXPECT_EQ(w.worker->Lookup(0, 120), PreviewWorker::ThumbState::kNone);
  // The full preview took the place of the oldest thumbnail left (node 144);
  // the held thumbnail gave way to it and, queued again, the next (145).
  EXPECT_EQ(w.worker->Lookup(0, 144), PreviewWorker::ThumbState::kNone);
  EXPECT_EQ(w.worker->Lookup(0, 145), PreviewWorker::ThumbState::kNone);
  EXPECT_EQ(w.thumbnailsReported, 1 + 254);
  EXPECT_EQ(w.previewsReported, 1);
  EXPECT_EQ(w.worker->Built(), 1u + 1 + 1 + 254);
}

// A node asked for again while an older request for it is dropped at the cap
// keeps its pending mark, and its thumbnail is made.
TEST(PreviewWorker, ANodeAskedAgainSurvivesTheDropOfItsOlderRequest) {
  WorkerFixture w;
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, kHeldNode));
  w.gate.WaitEntered();
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, 5));
  for (uint32_t id = 100; id < 355; ++id) w.worker->RequestPreview(w.Req(kPreviewThumbnail, id));
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, 5));  // the older request for node 5 is dropped now
  EXPECT_EQ(w.worker->Lookup(0, 5), PreviewWorker::ThumbState::kPending);
  w.gate.Open();
  w.worker->WaitIdle();
  EXPECT_EQ(w.worker->Lookup(0, 5), PreviewWorker::ThumbState::kReady);
}

TEST(PreviewWorker, ResetWaitsForTheRunningBuildAndForgetsItsResult) {
  WorkerFixture w;
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, kHeldNode));
  w.gate.WaitEntered();
  for (uint32_t id = 100; id < 110; ++id) w.worker->RequestPreview(w.Req(kPreviewThumbnail, id));
  std::future<void> reset = std::async(std::launch::async, [&] { w.worker->Reset(); });
  // Reset cannot return while the reader is held; a broken one would return now.
  EXPECT_EQ(reset.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  w.gate.Open();
  reset.get();
  EXPECT_TRUE(w.readerLeft);
  EXPECT_EQ(w.worker->Lookup(0, kHeldNode), PreviewWorker::ThumbState::kNone);
  EXPECT_EQ(w.worker->Lookup(0, 105), PreviewWorker::ThumbState::kNone);
  EXPECT_EQ(w.worker->Queued(), 0u);
  EXPECT_EQ(w.thumbnailsReported, 0);
  // It works on afterwards.
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, 200));
  w.worker->WaitIdle();
  EXPECT_EQ(w.worker->Lookup(0, 200), PreviewWorker::ThumbState::kReady);
}

TEST(PreviewWorker, ClearQueueForgetsQueuedThumbnailsButNotTheFullPreview) {
  WorkerFixture w;
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, kHeldNode));
  w.gate.WaitEntered();
  for (uint32_t id = 100; id < 110; ++id) w.worker->RequestPreview(w.Req(kPreviewThumbnail, id));
  w.worker->RequestPreview(w.Req(kPreviewFull, 9));
  w.worker->ClearQueue();
  EXPECT_EQ(w.worker->Lookup(0, 105), PreviewWorker::ThumbState::kNone);
  w.gate.Open();
  w.worker->WaitIdle();
  EXPECT_EQ(w.previewsReported, 1);
  EXPECT_EQ(w.thumbnailsReported, 1);
  EXPECT_EQ(w.worker->Lookup(0, 105), PreviewWorker::ThumbState::kNone);
}

// A full preview asked for while a thumbnail is being read (slowly, from a
// failing disk) asks the reader to give up; the thumbnail is made after it.
TEST(PreviewWorker, AThumbnailBeingReadGivesWayToAFullPreview) {
  WorkerFixture w;
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, kHeldNode));
  w.gate.WaitEntered();
  EXPECT_FALSE(w.worker->CancelAsked());
  w.worker->RequestPreview(w.Req(kPreviewFull, 7));
  EXPECT_TRUE(w.worker->CancelAsked());
  EXPECT_EQ(w.worker->Lookup(0, kHeldNode), PreviewWorker::ThumbState::kPending);
  w.gate.Open();
  w.worker->WaitIdle();
  EXPECT_EQ(w.previewsReported, 1);
  EXPECT_EQ(w.worker->Lookup(0, kHeldNode), PreviewWorker::ThumbState::kReady);
  EXPECT_EQ(w.thumbnailsReported, 1);
  EXPECT_FALSE(w.worker->CancelAsked());
}

// A hold (the list's ticks change node flags the reader looks at) asks the
// read in progress to give up and waits for it; the thumbnail is made once
// the last of two nested holds ends.
TEST(PreviewWorker, HoldsGiveUpTheReadAndNest) {
  WorkerFixture w;
  w.worker->RequestPreview(w.Req(kPreviewThumbnail, kHeldNode));
  w.gate.WaitEntered();
  std::atomic<bool> held{false};
  std::thread holder([&] {
    w.worker->Hold(true);
    held = true;
  });
  while (!w.worker->CancelAsked()) std::this_thread::yield();
  EXPECT_FALSE(held);  // the hold waits for the read to end
  w.gate.Open();
  holder.join();
  EXPECT_EQ(w.worker->Lookup(0, kHeldNode), PreviewWorker::ThumbState::kPending);
  w.worker->Hold(true);
  w.worker->Hold(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(w.thumbnailsReported, 0);  // one hold is still in force
  w.worker->Hold(false);
  w.worker->WaitIdle();
  EXPECT_EQ(w.worker->Lookup(0, kHeldNode), PreviewWorker::ThumbState::kReady);
  EXPECT_EQ(w.thumbnailsReported, 1);
}

// A new thumbnail size (the window moved to a screen of another scale)
// drops the thumbnails, never the full preview being built: its window
// would wait for it for ever.
TEST(PreviewWorker, ANewThumbnailSizeKeepsTheFullPreviewBeingBuilt) {
  WorkerFixture w;
  w.worker->RequestPreview(w.Req(kPreviewFull, kHeldNode));
  w.gate.WaitEntered();
  w.worker->SetThumbnailPixels(236);
  w.gate.Open();
  w.worker->WaitIdle();
  EXPECT_EQ(w.previewsReported, 1);
}

}  // namespace
}  // namespace kestrun
