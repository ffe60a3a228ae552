// TimedDevice: reads of a BlockDevice, each request with its own time-out.
//
// Requests run on helper threads ("lanes"), each reading into its own
// buffers; a piece is copied to the caller only when it completed in time.
// A request that times out is abandoned: it goes on in its lane and its late
// completion lands in that lane's buffer, never in one the caller has handed
// on. The next reads are issued at once on another lane, so one hung request
// costs only its own time-out. A new lane is started when every lane is held
// by a hung request, up to kMaxLanes; past that a read fails at once with
// ETIMEDOUT (and `refused`) without reaching the device.
//
// A read is a batch of pieces (the split of one large read). While the caller
// copies piece i out, the lane already reads piece i+1 into its other buffer.
// Nothing is read that was not asked for.
//
// The destructor never waits for a hung request: its lane is left to end by
// itself when the device returns, holding the device and its buffers alive.
//
// One caller thread at a time (the sector source's read lock sees to that).
#pragma once

#include <cstdint>
#include <memory>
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
  bool refused = false;   // not sent: every lane is held by a hung request
};

class TimedDevice {
 public:
  static constexpr size_t kMaxLanes = 6;

  explicit TimedDevice(std::shared_ptr<BlockDevice> device);
  ~TimedDevice();
  TimedDevice(const TimedDevice&) = delete;
  TimedDevice& operator=(const TimedDevice&) = delete;

  // Reads the pieces in order into dst and stops at the first failure.
  // ETIMEDOUT when a piece did not finish in time.
  BatchResult ReadBatch(const std::vector<ReadPiece>& pieces, uint8_t* dst);
  IoStatus Read(uint64_t offset, uint32_t bytes, uint8_t* dst, uint32_t timeoutMs);
  uint64_t SizeBytes() { return device_->SizeBytes(); }
  bool StillPresent() { return device_->StillPresent(); }
  // Requests abandoned after their time-out that the device has not yet
  // returned.
  size_t HungRequests();

 private:
  struct Lane;
  Lane* FreeLane();

  std::shared_ptr<BlockDevice> device_;
  std::vector<std::shared_ptr<Lane>> lanes_;
};

}  // namespace kestrun::platform
