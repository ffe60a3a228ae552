#include <gtest/gtest.h>

#include "engine/FollowUpReads.h"
#include "io/MemoryDisk.h"

namespace kestrun {
namespace {

TEST(FollowUpReads, BootSectorsPointAtTheirVolumesEnds) {
  std::vector<uint64_t> out;
  AppendBootFollowUps(BootKind::kFat, 2048, 1000000, out);  // too close to the start for L - 16384
  EXPECT_EQ(out, (std::vector<uint64_t>{1002048, 1018432}));
  out.clear();
  AppendBootFollowUps(BootKind::kNtfs, 3000000, 1000000, out);
  EXPECT_EQ(out, (std::vector<uint64_t>{2983616, 4000000, 4016384, 2000000, 1983616}));
  out.clear();
  AppendBootFollowUps(BootKind::kNtfs, 1010000, 1000000, out);  // L - T below one chunk: no L - T - 16384
  EXPECT_EQ(out, (std::vector<uint64_t>{993616, 2010000, 2026384, 10000}));
  out.clear();
  AppendBootFollowUps(BootKind::kFat, 100000, 0, out);  // no size: only the chunk before
  EXPECT_EQ(out, (std::vector<uint64_t>{83616}));
}

TEST(MemoryDisk, ServesBytesThroughTheSectorSource) {
  ReadContext ctx;
  auto bytes = std::make_shared<std::vector<uint8_t>>(4096 + 100, 0);
  (*bytes)[512 * 3] = 0x5A;
  ServeMemoryDisk(ctx, "mem:fuzz", bytes);
  SectorSource s(ctx);
  ASSERT_TRUE(OpenSource(MemoryDiskRegion("mem:fuzz", bytes->size()), s));
  EXPECT_EQ(s.LastLba, 7u);  // the partial last sector is not readable
  uint8_t sector[512];
  ASSERT_TRUE(ReadSectors(s, 3, 1, sector));
  EXPECT_EQ(sector[0], 0x5A);
  EXPECT_FALSE(ReadSectors(s, 8, 1, sector));
  SectorSource other(ctx);
  EXPECT_FALSE(OpenSource(MemoryDiskRegion("/nonexistent/other", 4096), other));
}

}  // namespace
}  // namespace kestrun
