// A disk held in memory: serves fuzz inputs, tool inputs and test data as a
// BlockDevice. Reads past the end fail like a short read on a real device.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "platform/BlockDevice.h"

namespace kestrun::platform {

class MemoryBlockDevice : public BlockDevice {
 public:
  explicit MemoryBlockDevice(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
  IoStatus ReadAt(uint64_t offset, uint32_t bytes, uint8_t* dst) override {
    if (offset > bytes_->size() || bytes > bytes_->size() - offset) return {false, EIO};
    std::memcpy(dst, bytes_->data() + offset, bytes);
    return {true, 0};
  }
  uint64_t SizeBytes() override { return bytes_->size(); }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

}  // namespace kestrun::platform
