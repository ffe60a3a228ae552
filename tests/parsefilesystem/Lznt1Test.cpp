/*
 * Feeds hand-built compression units to Lznt1DecompressUnit, comparing the whole output buffer for
 * valid input and expecting false for damaged input. The cases are table rows whose bytes come
 * from small helpers that turn integers, text and joined pieces into vectors. Chunk headers are
 * little-endian: the low 12 bits hold the number of bytes after the header less one, and the top
 * bit marks a compressed chunk.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsefilesystem/parsentfs/Lznt1.h"

namespace kestrun {
namespace {

std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }
std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Lznt1, ChunksDecodeToTheirContent) {
  std::vector<uint8_t> stored(4096);
  // Neighbouring bytes differ, so a copy shifted by one byte would not match.
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 7 + 3);
  // A compressed chunk that ends early: "abc" then offset 3, length 9.
  const auto shortChunk = Bytes({0x05, 0xB0, 0x08, 'a', 'b', 'c', 0x06, 0x20});
  // In the overlap case the token 0x0007 follows one literal, so its top 4 bits give offset 0 + 1
  // and its low 12 bits length 7 + 3. Ten more bytes, each read from the one just written, make 11
  // in all.
  struct {
    const char* what;
    std::vector<uint8_t> in;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> expect;  // content at offsets; the rest is zeros
  } cases[] = {
      {"a stored chunk", Cat({Bytes({0xFF, 0x3F}), stored}), {{0, stored}}},
      {"a back-reference repeating what was written", shortChunk, {{0, Text("abcabcabcabc")}}},
      {"a reference overlapping its own output", Bytes({0x03, 0xB0, 0x02, 'a', 0x07, 0x00}), {{0, Text("aaaaaaaaaaa")}}},
      // After 20 bytes the offset takes 5 bits and the length 11: 0x9802 is
      // offset 20, length 5 (with the 4/12 split it would be offset 10).
      {"the offset/length split moves with the position",
       Cat({Bytes({0x18, 0xB0, 0x00}), Text("01234567"), Bytes({0x00}), Text("89abcdef"), Bytes({0x10}), Text("ghij"),
            Bytes({0x02, 0x98})}),
       {{0, Text("0123456789abcdefghij01234")}}},
      {"a short chunk is padded to 4,096 bytes before the next", Cat({shortChunk, Bytes({0xFF, 0x3F}), stored}),
       {{0, Text("abcabcabcabc")}, {4096, stored}}},
      {"a zero header ends the unit", Cat({shortChunk, Bytes({0, 0}), Bytes({0xFF, 0x3F}), stored}),
       {{0, Text("abcabcabcabc")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 0xEE fill proves that the decoder writes the zeros itself: a byte it left alone would
    // differ from the zero-filled buffer below.
    std::vector<uint8_t> out(16384, 0xEE);
    ASSERT_TRUE(Lznt1DecompressUnit(ByteView(c.in.data(), c.in.size()), out.data(), out.size()));
    std::vector<uint8_t> want(out.size(), 0);
    for (const auto& [at, bytes] : c.expect) std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<long>(at));
    EXPECT_EQ(out, want);
  }
}

TEST(Lznt1, DamagedChunksAreRefused) {
  std::vector<uint8_t> stored(4096, 'x');
  // The first header, 0xB018, promises 25 bytes where 4 follow. In the case that decodes past
  // 4,096 bytes, the token 0x0FFF asks for 4095 + 3 bytes on top of one literal.
  struct {
    const char* what;
    std::vector<uint8_t> in;
    size_t outSize;
  } cases[] = {
      {"a chunk longer than what is stored", Bytes({0x18, 0xB0, 0x00, '0', '1', '2'}), 8192},
      {"a stored chunk cut short", Cat({Bytes({0xFF, 0x3F}), std::vector<uint8_t>(100, 'x')}), 8192},
      {"a reference before the chunk's start", Bytes({0x03, 0xB0, 0x01, 0x00, 0x10, 'a'}), 8192},
      {"a reference reaching back too far", Bytes({0x03, 0xB0, 0x02, 'a', 0x07, 0x10}), 8192},
      {"a token cut in half", Bytes({0x02, 0xB0, 0x02, 'a', 0x07}), 8192},
      {"a chunk decoding past 4,096 bytes", Bytes({0x03, 0xB0, 0x02, 'a', 0xFF, 0x0F}), 8192},
      {"more chunks than the unit holds", Cat({Bytes({0xFF, 0x3F}), stored, Bytes({0xFF, 0x3F}), stored}), 4096},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.outSize);
    EXPECT_FALSE(Lznt1DecompressUnit(ByteView(c.in.data(), c.in.size()), out.data(), out.size())) << c.what;
  }
}

}  // namespace
}  // namespace kestrun
