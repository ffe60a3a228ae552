// Tracked memory blocks: every data buffer of the engine is allocated here.
// A block is laid out as
//
//   offset      size  content
//   0           2     magic "CK" (0x4B43)
//   2           2     tag naming the call site
//   4           4     data size asked for
//   8           size  the data, zero-filled
//   8 + size    1     trailer "K" (0x4B)
//
// so overruns and wrong pointers are noticed when a block is freed or copied
// into. The accountant keeps the running total, reports unusual totals and
// damaged blocks once per tag, and turns a failed allocation into a retry
// offer or an orderly end: TrackedAlloc never returns null.
//
// All members are thread-safe. The accounting lock guards the total and the
// highest reported GiB level; the damage lock guards the reported tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/ReportEvent.h"

namespace kestrun {

class UserPrompt;

struct MemoryStatus {
  uint32_t totalMiB = 0;
  uint32_t availableMiB = 0;
};

// Event codes of the damage reports.
enum MemErrorKind : uint32_t { kMemBadHeader = 16, kMemBadTrailer = 17, kMemCopyTooLong = 18 };
constexpr uint16_t kTagDamagedHeader = 999;
constexpr size_t kTrackedOverhead = 9;

class MemoryAccountant {
 public:
  // What the accountant needs from the rest of the program. Everything is
  // optional; missing pieces mean "not known" or "nobody to ask".
  struct Hooks {
    UserPrompt* prompt = nullptr;
    std::function<std::string(const std::string&)> langText;
    std::function<std::optional<MemoryStatus>()> memoryStatus;
    std::function<std::string()> osText;
    std::function<std::string()> resultSummary;
    std::function<void(int, const std::string&)> fatalExit;  // a front end's choice to end; default: none
    std::function<void*(size_t)> heapAlloc;                   // default: calloc; must return zeroed memory
    std::function<void(void*)> heapFree;                      // default: free
  };

  explicit MemoryAccountant(EventReporter* reporter = nullptr);
  void SetHooks(Hooks hooks);

  // A zeroed block; null (after telling the user and reporting the memory
  // use) when none can be had or size is 0. Never ends the program.
  uint8_t* TrackedAlloc(uint32_t size, uint16_t tag);
  bool TrackedFree(void* data);
  void TrackedCopy(void* dst, const void* src, size_t length, uint16_t tag);
  void TrackedCopyAt(void* dst, size_t offset, const void* src, size_t length, uint16_t tag);
  void ReportMemError(uint32_t kind, uint16_t tag);

  uint64_t AccountedBytes() const;
  // Size stored in a block's header; 0 for null or a block with a bad magic.
  static uint32_t TrackedSize(const void* data);
  static uint16_t TrackedTag(const void* data);

 private:
  void Account(uint64_t total, uint16_t tag, uint32_t size);
  uint8_t* AllocFailed(uint16_t tag, uint64_t total);
  std::string Lang(const char* key) const;
  void Emit(uint32_t code, const std::string& text);

  EventReporter* reporter_;
  Hooks hooks_;
  mutable std::mutex accountingLock_;
  uint64_t accountedBytes_ = 0;
  uint32_t maxReportedGiB_ = 0;
  std::mutex damageLock_;
  std::set<uint16_t> reportedTags_;
};

MemoryAccountant& ProcessAccountant();

// Owns one tracked block; frees it through its accountant.
class TrackedBlock {
 public:
  TrackedBlock() = default;
  TrackedBlock(MemoryAccountant& acc, uint32_t size, uint16_t tag) : acc_(&acc), data_(acc.TrackedAlloc(size, tag)) {}
  ~TrackedBlock() { reset(); }
  TrackedBlock(TrackedBlock&& o) noexcept : acc_(o.acc_), data_(o.data_) { o.data_ = nullptr; }
  TrackedBlock& operator=(TrackedBlock&& o) noexcept {
    if (this != &o) {
      reset();
      acc_ = o.acc_;
      data_ = o.data_;
      o.data_ = nullptr;
    }
    return *this;
  }
  TrackedBlock(const TrackedBlock&) = delete;
  TrackedBlock& operator=(const TrackedBlock&) = delete;

  uint8_t* data() const { return data_; }
  uint32_t size() const { return MemoryAccountant::TrackedSize(data_); }
  explicit operator bool() const { return data_ != nullptr; }
  void swap(TrackedBlock& o) noexcept {
    std::swap(acc_, o.acc_);
    std::swap(data_, o.data_);
  }
  void reset() {
    if (data_ && acc_) acc_->TrackedFree(data_);
    data_ = nullptr;
  }

 private:
  MemoryAccountant* acc_ = nullptr;
  uint8_t* data_ = nullptr;
};

}  // namespace kestrun
