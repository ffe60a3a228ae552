/*
 * Checks the request size SelectDevice puts in a read context for a removable flag, sector count
 * and mode, and that the context then reports that device's size.
 */
#include <gtest/gtest.h>

#include "engine/Engine.h"
#include "support/MemoryDevice.h"

namespace kestrun {
namespace {

TEST(SelectDevice, ChoosesTheRequestSize) {
  ReadContext ctx;
  PartInfo p = test::RegionOf("x", 1000);
  // 0x117FFFFF and 0x11800000 straddle a limit: one sector more lifts the USB request from 256 to
  // 2048.
  struct {
    uint32_t removable;
    uint64_t sectors;
    int mode;
    uint32_t want;
  } cases[] = {{0, 1000, kModeDeep, 2048},
               {1, 0x117FFFFF, kModeUsb, 256},
               {1, 0x11800000, kModeUsb, 2048},
               {1, 1000, kModeImaging, 64},
               {0, 1000, kModeImaging, 64}};
  for (const auto& c : cases) {
    p.removable = c.removable;
    p.deviceSectors = c.sectors;
    SelectDevice(ctx, p, c.mode);
    EXPECT_EQ(ctx.MaxSectorsPerRead.load(), c.want);
    EXPECT_EQ(ctx.CurrentDevice().deviceSectors, c.sectors);
  }
}

}  // namespace
}  // namespace kestrun
