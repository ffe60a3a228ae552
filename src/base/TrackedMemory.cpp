/*
 * Allocates, frees and copies into heap blocks framed by a magic, tag and size in front and one
 * trailer byte behind. TrackedAlloc stamps the frame and adds the block to the running total;
 * TrackedFree and the copy calls find the frame again from the data pointer and check it before
 * acting. Damage and unusual totals go to the event reporter, damage once per tag. When the heap
 * gives nothing, the user may be offered a retry; otherwise AllocFailed reports and the caller
 * gets null.
 */
#include "base/TrackedMemory.h"

#include <cstdlib>
#include <cstring>

#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "base/Trace.h"
#include "base/UserPrompt.h"

namespace kestrun {
namespace {

constexpr uint16_t kMagic = 0x4B43;  // "CK"
constexpr uint8_t kTrailer = 0x4B;   // "K"
constexpr size_t kHeader = 8;

// Valid just for pointers TrackedAlloc returned, as the 8 bytes in front of the data are read.
uint8_t* HeaderOf(const void* data) { return static_cast<uint8_t*>(const_cast<void*>(data)) - kHeader; }
uint16_t Magic(const uint8_t* h) { return static_cast<uint16_t>(h[0] | (h[1] << 8)); }
uint32_t Size(const uint8_t* h) {
  return static_cast<uint32_t>(h[4]) | (static_cast<uint32_t>(h[5]) << 8) | (static_cast<uint32_t>(h[6]) << 16) |
         (static_cast<uint32_t>(h[7]) << 24);
}

}  // namespace

// Calling ProcessReporter() here makes the shared reporter exist before the accountant, so at
// process end it is destroyed after it.
MemoryAccountant::MemoryAccountant(EventReporter* reporter) : reporter_(reporter ? reporter : &ProcessReporter()) {}

// Set the hooks before other threads use the accountant, since hooks_ is read without a lock.
// heapAlloc and heapFree belong together: changing them while blocks are live would release memory
// through the wrong one.
void MemoryAccountant::SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }

std::string MemoryAccountant::Lang(const char* key) const {
  return hooks_.langText ? hooks_.langText(key) : std::string();
}

void MemoryAccountant::Emit(uint32_t code, const std::string& text) { reporter_->Report(code, text, true); }

uint32_t MemoryAccountant::TrackedSize(const void* data) {
  if (!data) return 0;
  const uint8_t* h = HeaderOf(data);
  return Magic(h) == kMagic ? Size(h) : 0;
}

// Does not check the magic, so the result has meaning just for an intact header.
uint16_t MemoryAccountant::TrackedTag(const void* data) {
  if (!data) return 0;
  const uint8_t* h = HeaderOf(data);
  return static_cast<uint16_t>(h[2] | (h[3] << 8));
}

uint64_t MemoryAccountant::AccountedBytes() const {
  std::lock_guard<std::mutex> lock(accountingLock_);
  return accountedBytes_;
}

uint8_t* MemoryAccountant::TrackedAlloc(uint32_t size, uint16_t tag) {
  if (size == 0) return AllocFailed(tag, 0);
  // Widened to 64 bits first, so a size near 4 GiB cannot wrap when the 9 bytes of frame are
  // added.
  const uint64_t total = static_cast<uint64_t>(size) + kTrackedOverhead;
  for (;;) {
    void* raw = hooks_.heapAlloc ? hooks_.heapAlloc(total) : std::calloc(1, total);
    if (raw) {
      uint8_t* h = static_cast<uint8_t*>(raw);
      // Low byte of kMagic first, the order Magic() reads.
      h[0] = 0x43;
      h[1] = 0x4B;
      h[2] = static_cast<uint8_t>(tag);
      h[3] = static_cast<uint8_t>(tag >> 8);
      for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(size >> (8 * i));
      h[kHeader + size] = kTrailer;
      Account(total, tag, size);
      return h + kHeader;
    }
    std::string m = Lang("AllocMemFailed") + ": " + SizeText(total) + "  ";
    std::optional<MemoryStatus> st = hooks_.memoryStatus ? hooks_.memoryStatus() : std::nullopt;
    const uint64_t usedMiB = AccountedBytes() >> 20;
    // A retry is offered when closing other programs could help: more than 7168 MiB installed,
    // less than half of it available, and little used by this process. That means under 2048 MiB
    // in use for a request below 32 MiB, or under 1024 MiB for one below 128 MiB.
    bool offerRetry = st && st->totalMiB > 7168 && static_cast<uint64_t>(st->availableMiB) * 2 < st->totalMiB &&
                      ((usedMiB < 2048 && total < 0x2000000) || (usedMiB < 1024 && total < 0x8000000));
    if (offerRetry && hooks_.prompt) {
      if (hooks_.prompt->AskUser(m + Lang("CloseOtherProgram"), Lang("Retry"), Lang("Exit"))) continue;
      return AllocFailed(tag, total);
    }
    std::string os = hooks_.osText ? hooks_.osText() : std::string();
    // 0x3E800000 is 1000 MiB; the hint about a 64-bit system is added above that.
    if (os.find("32") != std::string::npos && AccountedBytes() > 0x3E800000) m += "\n" + Lang("NeedUseOs64");
    if (hooks_.prompt) hooks_.prompt->AskUser(m, "", "");
    return AllocFailed(tag, total);
  }
}

void MemoryAccountant::Account(uint64_t total, uint16_t tag, uint32_t size) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(accountingLock_);
    accountedBytes_ += total;
    const uint64_t g = accountedBytes_ >> 30;
    // Reports start at 8 GiB and come once per new highest GiB level: falling back to 7 and rising
    // to 8 again stays silent.
    if (g > 7 && g > maxReportedGiB_) {
      text = StrFormat("Mem big: %u(MB)", static_cast<unsigned>(accountedBytes_ >> 20));
      // Runs with accountingLock_ held, so resultSummary must not allocate or free tracked blocks
      // or call AccountedBytes.
      if (g >= 8 && g <= 10 && hooks_.resultSummary) text += "   " + hooks_.resultSummary();
      text += StrFormat("   Line: %u  Size: %s  ", static_cast<unsigned>(tag), SizeText(size).c_str());
      maxReportedGiB_ = static_cast<uint32_t>(g);
    }
  }
  // Emitted after the lock is released, so reporting does not hold up other threads' accounting.
  if (!text.empty()) Emit(20, text);
}

// False means the header was bad and nothing was released, because neither the size nor the start
// of the block can be relied on. Null counts as success.
bool MemoryAccountant::TrackedFree(void* data) {
  if (!data) return true;
  uint8_t* h = HeaderOf(data);
  if (Magic(h) != kMagic) {
    ReportMemError(kMemBadHeader, kTagDamagedHeader);
    return false;
  }
  const uint32_t size = Size(h);
  const uint64_t total = static_cast<uint64_t>(size) + kTrackedOverhead;
  if (h[kHeader + size] == kTrailer) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(accountingLock_);
      // The total is unsigned, so taking off more than it holds would wrap; it is reported and
      // left unchanged instead.
      if (accountedBytes_ < total)
        text = StrFormat("Mem size: %llu    free size: %u", static_cast<unsigned long long>(accountedBytes_), size);
      else
        accountedBytes_ -= total;
    }
    if (!text.empty()) Emit(19, text);
  } else {
    // The trailer was overrun: release the block but keep its bytes in the
    // total, so the damage stays visible in later reports.
    ReportMemError(kMemBadTrailer, TrackedTag(data));
  }
  h[0] = 0;  // a second free of the same pointer is then caught as a bad header
  if (hooks_.heapFree)
    hooks_.heapFree(h);
  else
    std::free(h);
  return true;
}

void MemoryAccountant::ReportMemError(uint32_t kind, uint16_t tag) {
  std::lock_guard<std::mutex> lock(damageLock_);
  // The tag alone decides, not the kind: after a trailer report for tag 5, a too-long copy with
  // tag 5 is not reported. Bad headers found on free share tag 999 and so yield one report between
  // them.
  if (reportedTags_.count(tag)) return;
  const unsigned t = tag;
  std::string text = kind == kMemBadHeader      ? StrFormat("Mem begin err: %u  ", t)
                     : kind == kMemBadTrailer   ? StrFormat("Mem end err: %u  ", t)
                     : kind == kMemCopyTooLong  ? StrFormat("Mem oper: %u  ", t)
                                                : StrFormat("Mem xxx: %u  ", t);
  Emit(kind, text);
  TraceLine(text);
  reportedTags_.insert(tag);
}

void MemoryAccountant::TrackedCopy(void* dst, const void* src, size_t length, uint16_t tag) {
  if (!dst || !src || length == 0) return;
  const uint8_t* h = HeaderOf(dst);
  if (Magic(h) != kMagic) {
    ReportMemError(kMemBadHeader, tag);
    return;
  }
  const uint32_t size = Size(h);
  if (size < length) {
    ReportMemError(kMemCopyTooLong, tag);
    // The part that fits is still copied; memmove allows source and destination to overlap.
    length = size;
  }
  std::memmove(dst, src, length);
}

void MemoryAccountant::TrackedCopyAt(void* dst, size_t offset, const void* src, size_t length, uint16_t tag) {
  if (!dst || !src || length == 0) return;
  const uint8_t* h = HeaderOf(dst);
  if (Magic(h) != kMagic) {
    ReportMemError(kMemBadHeader, tag);
    return;
  }
  const uint32_t size = Size(h);
  // Testing offset first keeps size - offset from wrapping. With size 100, offset 90 and length
  // 20, the copy is reported and cut to 10 bytes; at offset 100 nothing is copied.
  if (offset > size || length > size - offset) {
    ReportMemError(kMemCopyTooLong, tag);
    if (offset >= size) return;
    length = size - offset;
  }
  std::memmove(static_cast<uint8_t*>(dst) + offset, src, length);
}

uint8_t* MemoryAccountant::AllocFailed(uint16_t tag, uint64_t total) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(accountingLock_);
    std::string u = "Use: " + SizeText(accountedBytes_) + "  Alloc: " + SizeText(total) + "  ";
    // Also called under accountingLock_, so memoryStatus must not come back into the accounting.
    std::optional<MemoryStatus> st = hooks_.memoryStatus ? hooks_.memoryStatus() : std::nullopt;
    text = st ? StrFormat("line: %u  AllMem: %u  Free: %u  ", static_cast<unsigned>(tag), st->totalMiB,
                          st->availableMiB) + u
              : u;
  }
  // Trace and event come before fatalExit, which may not return.
  TraceLine(text);
  Emit(19, text);
  // Whether the program ends is the front end's decision; the caller gets null.
  if (hooks_.fatalExit) hooks_.fatalExit(1, "Alloc mem failed!");
  return nullptr;
}

MemoryAccountant& ProcessAccountant() {
  static MemoryAccountant accountant;
  return accountant;
}

}  // namespace kestrun
