// TimedDevice: reads of a BlockDevice, each request with its own time-out.
//
// Requests run on helper threads ("lanes") and land directly in the memory
// of a ReadTarget: a good read is never copied. A request that times out is
// abandoned: it goes on in its lane, and its late completion would land in
// that memory, so the memory is parked with the lane (kept until the device
// returns the request) and the target is renewed with new memory holding
// what was read; a buffer handed on is never written by a hung request. A
// read into plain caller memory goes through the device's own staging
// target and is copied out, only what completed in time.
//
// A read is a batch of pieces (the split of one large read). Up to kDepth
// pieces of a batch are on the device at once, issued in order; the batch
// stops at its first failure. After a batch that failed, the next one starts
// with its first piece alone, so an area that fails is not asked for many
// pieces at a time. Nothing is read that was not asked for.
//
// A new lane is started when every lane is held by a hung request, up to
// kMaxLanes; past that a read fails at once with ETIMEDOUT (and `refused`)
// without reaching the device.
//
// The destructor never waits for a hung request: its lane is left to end by
// itself when the device returns, holding the device and any parked memory
// alive.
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
  size_t piecesRead = 0;  // pieces read, in order, before the first failure
  IoStatus status;        // ok when all were read
  bool refused = false;   // not sent: every lane is held by a hung request
};

// Memory that reads land in directly.
class ReadTarget {
 public:
  virtual ~ReadTarget() = default;
  // Null when the target has no memory (a renewal found none).
  virtual uint8_t* data() = 0;
  virtual size_t size() const = 0;
  // Takes new memory of the same size (its contents undefined) and hands the
  // old memory over in `old`, which keeps it alive as long as it is held.
  // False when no new memory could be had; data() is then null.
  virtual bool Renew(std::shared_ptr<void>& old) = 0;
};

// A ReadTarget on 4096-aligned memory of its own (direct I/O needs it).
class AlignedBuffer final : public ReadTarget {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(size_t bytes) { Reserve(bytes); }
  uint8_t* data() override { return mem_.get(); }
  size_t size() const override { return size_; }
  // Room for at least `bytes`; what it held is not kept when it grows.
  bool Reserve(size_t bytes);
  // Lets the memory go (a parked one lives on with its request).
  void Release();
  bool Renew(std::shared_ptr<void>& old) override;

 private:
  std::shared_ptr<uint8_t> mem_;
  size_t size_ = 0;
};

class TimedDevice {
 public:
  static constexpr size_t kMaxLanes = 12;
  static constexpr size_t kDepth = 8;  // pieces of one batch on the device at once

  explicit TimedDevice(std::shared_ptr<BlockDevice> device);
  ~TimedDevice();
  TimedDevice(const TimedDevice&) = delete;
  TimedDevice& operator=(const TimedDevice&) = delete;

  // Reads the pieces in order into the target and stops at the first
  // failure. ETIMEDOUT when a piece did not finish in time; the target has
  // then been renewed (ENOMEM when that failed: data() is null).
  BatchResult ReadBatch(const std::vector<ReadPiece>& pieces, ReadTarget& target);
  // The same into plain memory: the pieces read are copied into dst, which
  // no request ever writes.
  BatchResult ReadBatch(const std::vector<ReadPiece>& pieces, uint8_t* dst);
  IoStatus Read(uint64_t offset, uint32_t bytes, uint8_t* dst, uint32_t timeoutMs);
  uint64_t SizeBytes() { return device_->SizeBytes(); }
  bool StillPresent() { return device_->StillPresent(); }
  // Requests abandoned after their time-out that the device has not yet
  // returned.
  size_t HungRequests();

 private:
  struct Lane;
  struct Batch;

  std::shared_ptr<BlockDevice> device_;
  std::vector<std::shared_ptr<Lane>> lanes_;
  AlignedBuffer staging_;     // reads into plain memory
  bool lastFailed_ = false;  // the last batch ended in a failure
};

}  // namespace kestrun::platform
