// TimedDevice: reads of a BlockDevice with a time-out. Reads run on a helper
// thread into the helper's own two buffers and are copied to the caller only
// when they completed in time, so a request that times out is abandoned
// safely: its late completion lands in the helper's buffer, never in one the
// caller has handed on. The next read first waits for it to drain; the device
// never sees two requests at once.
//
// A read is a batch of pieces (the split of one large read). While the caller
// copies piece i out, the helper already reads piece i+1 into its other
// buffer, so the copy costs no time on the device.
//
// One caller thread at a time (the sector source's read lock sees to that).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/BlockDevice.h"

namespace kestrun::platform {

struct ReadPiece {
  uint64_t offset = 0;      // bytes, on the device
  uint32_t bytes = 0;
  size_t bufferOffset = 0;  // where it goes in the caller's buffer
  uint32_t timeoutMs = 0;
};

struct BatchResult {
  size_t piecesRead = 0;  // pieces copied out, in order, before the first failure
  IoStatus status;        // ok when all were read
};

class TimedDevice {
 public:
  explicit TimedDevice(std::shared_ptr<BlockDevice> device);
  ~TimedDevice();
  TimedDevice(const TimedDevice&) = delete;
  TimedDevice& operator=(const TimedDevice&) = delete;

  // Reads the pieces in order into dst and stops at the first failure.
  // ETIMEDOUT when a piece (or a hung earlier request) did not finish in time.
  BatchResult ReadBatch(const std::vector<ReadPiece>& pieces, uint8_t* dst);
  IoStatus Read(uint64_t offset, uint32_t bytes, uint8_t* dst, uint32_t timeoutMs);
  uint64_t SizeBytes() { return device_->SizeBytes(); }
  bool StillPresent() { return device_->StillPresent(); }

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<BlockDevice> device_;
  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace kestrun::platform
