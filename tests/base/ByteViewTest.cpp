/*
 * Reads one ten-byte array through a bounds-checked view: reads inside it give values in either
 * byte order, and reads or sub-views that would leave it come back empty.
 */
#include <gtest/gtest.h>

#include "base/ByteView.h"

namespace kestrun {
namespace {

TEST(ByteView, ReadsInsideAndRefusesOutside) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x55, 0xAA};
  ByteView v(bytes, sizeof bytes, 1000);
  EXPECT_EQ(v.u16(8), 0xAA55);
  EXPECT_EQ(v.u32(0), 0x04030201u);
  EXPECT_EQ(v.be32(0), 0x01020304u);
  EXPECT_EQ(v.u64(2), 0xAA55080706050403ull);
  EXPECT_FALSE(v.u32(7));        // would end one byte past the end
  EXPECT_FALSE(v.u16(SIZE_MAX)); // offset arithmetic must not wrap
  EXPECT_FALSE(v.sub(4, 7));
  EXPECT_FALSE(v.sub(SIZE_MAX, 2));
  auto s = v.sub(8, 2);
  ASSERT_TRUE(s);
  // Origins add up: 1000 for the whole view plus offset 8.
  EXPECT_EQ(s->origin(), 1008u);
  EXPECT_TRUE(s->startsWith("\x55\xAA"));
  // Starting past the end gives an empty view, not a failure.
  EXPECT_TRUE(v.from(20).empty());
  EXPECT_FALSE(ByteView(nullptr, 100).u8(0));
}

}  // namespace
}  // namespace kestrun
