#include <gtest/gtest.h>

#include "io/RegionForPath.h"
#include "parsefilesystem/parsentfs/NtfsBitmap.h"
#include "support/Fixtures.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

constexpr uint64_t C = 16384;

TEST(NtfsBitmap, ChunksWithAFreeClusterAreRead) {
  // A partition at sector 4096 of 3 chunks, 8 sectors a cluster: 2048
  // clusters a chunk. Everything used except one cluster in the middle.
  const uint64_t start = 4096, sectors = 3 * C;
  std::vector<uint8_t> bitmap((3 * C / 8 + 7) / 8, 0xFF);
  const uint64_t freeCluster = (C + C / 2 - start) / 8;  // inside the chunk at LBA 16384
  bitmap[freeCluster / 8] &= static_cast<uint8_t>(~(1u << (freeCluster % 8)));
  auto chunks = ChunksWithFreeClusters(bitmap, start, sectors, 8, 0, 4 * C);
  EXPECT_EQ(chunks, (std::vector<uint64_t>{C}));
  // The bitmap ends early: clusters beyond it count as free.
  std::vector<uint8_t> shortMap(16, 0xFF);
  EXPECT_EQ(ChunksWithFreeClusters(shortMap, start, sectors, 8, 0, 4 * C), (std::vector<uint64_t>{0, C, 2 * C, 3 * C}));
  // A chunk wholly outside the partition is never queued.
  EXPECT_TRUE(ChunksWithFreeClusters(bitmap, start, sectors, 8, 5 * C, 6 * C).empty());
}

TEST(NtfsBitmap, TheFixtureVolumesBitmapIsRead) {
  ReadContext ctx;
  RegionResult r = RegionForPath(test::FixtureImage("ntfs_basic"));
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(r.region, s));
  uint8_t boot[512];
  ASSERT_TRUE(ReadSectors(s, 0, 1, boot));
  std::vector<uint8_t> bitmap;
  ASSERT_TRUE(ReadNtfsClusterBitmap(s, boot, 0, bitmap));
  EXPECT_EQ(bitmap.size(), (24u * 1024 * 1024 / 4096 + 7) / 8);
  EXPECT_EQ(bitmap[0] & 1, 1);  // the boot cluster is in use
}

}  // namespace
}  // namespace kestrun
