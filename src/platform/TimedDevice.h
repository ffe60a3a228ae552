// TimedDevice: reads of a BlockDevice with a time-out. Each read runs on a
// helper thread into the helper's own buffer and is copied to the caller
// only when it completed in time. A request that times out is abandoned: its
// late completion lands in the helper's buffer, never in one the caller has
// handed on, and the next request first waits for it to drain. The device is
// therefore never used by two requests at once.
//
// One caller thread at a time (the sector source's read lock sees to that).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/BlockDevice.h"

namespace kestrun::platform {

class TimedDevice {
 public:
  explicit TimedDevice(std::shared_ptr<BlockDevice> device);
  ~TimedDevice();
  TimedDevice(const TimedDevice&) = delete;
  TimedDevice& operator=(const TimedDevice&) = delete;

  // ETIMEDOUT when the request (or a hung earlier one) did not finish in time.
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
