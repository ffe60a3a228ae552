// A fixture image served through a FileOverlayDevice (its sectors changed or
// made unreadable in memory), opened as a source, with its one volume listed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "parsefilesystem/PartitionTable.h"
#include "support/MemoryDevice.h"

namespace kestrun::test {

class OverlayVolume {
 public:
  explicit OverlayVolume(std::shared_ptr<FileOverlayDevice> dev)
      : sectors_(dev->SizeBytes() / 512), source(ctx) {
    shelf_.AddDevice("d", std::move(dev));
    shelf_.Install(ctx);
  }
  // Opens the disk and lists its volumes; false (a failed assertion) unless
  // there is exactly one, which is left in volume.
  ::testing::AssertionResult Open() {
    if (!OpenSource(RegionOf("d", sectors_), source)) return ::testing::AssertionFailure() << "the disk does not open";
    auto parts = ListPartitions(RegionOf("d", sectors_), source);
    if (parts.size() != 1) return ::testing::AssertionFailure() << parts.size() << " volumes listed";
    volume = parts[0];
    return ::testing::AssertionSuccess();
  }

 private:
  uint64_t sectors_;
  DiskShelf shelf_;

 public:
  ReadContext ctx;
  SectorSource source;
  PartInfo volume;
};

}  // namespace kestrun::test
