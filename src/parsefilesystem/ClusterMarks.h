// The clusters one chain walk has met: a chain that comes back to one of
// them loops. Most chains are a few runs of consecutive clusters, kept as
// such; a chain in more pieces goes to a bit a cluster (a chain as long as
// the volume costs its cluster count in bits, not a hash-set node a
// cluster). Kept from one walk to the next, only the words the last walk
// touched are cleared, so walking every file of a volume allocates once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrun {

class ClusterMarks {
 public:
  // Starts a walk over clusters below `count` (the entries its table has:
  // a chain leaves the table at a cluster past them, and does not return).
  void Begin(uint64_t count) {
    if (lo_ <= hi_) std::fill(words_.begin() + static_cast<std::ptrdiff_t>(lo_), words_.begin() + static_cast<std::ptrdiff_t>(hi_) + 1, 0);
    lo_ = SIZE_MAX;
    hi_ = 0;
    count_ = count;
    runs_ = 0;
    spilled_ = false;
  }
  // Whether `k` was met on this walk; clusters past the count never were.
  bool Marked(uint64_t k) const {
    if (k >= count_) return false;
    if (!spilled_) {
      for (size_t i = 0; i < runs_; ++i)
        if (k >= first_[i] && k < end_[i]) return true;
      return false;
    }
    if (k / 64 >= words_.size()) return false;
    return (words_[static_cast<size_t>(k / 64)] >> (k % 64)) & 1;
  }
  // Notes `k` as met; false when it was already. Clusters past the count
  // are not kept.
  bool Mark(uint64_t k) {
    if (k >= count_) return true;
    if (!spilled_) {
      if (Marked(k)) return false;
      if (runs_ && end_[runs_ - 1] == k) {
        ++end_[runs_ - 1];
        return true;
      }
      if (runs_ < kRuns) {
        first_[runs_] = k;
        end_[runs_++] = k + 1;
        return true;
      }
      spilled_ = true;
      for (size_t i = 0; i < runs_; ++i)
        for (uint64_t c = first_[i]; c < end_[i]; ++c) SetBit(c);
    }
    if (Marked(k)) return false;
    SetBit(k);
    return true;
  }

 private:
  static constexpr size_t kRuns = 16;
  void SetBit(uint64_t k) {
    const size_t w = static_cast<size_t>(k / 64);
    if (w >= words_.size()) words_.resize(std::max<size_t>(w + 1, std::min<size_t>(words_.size() * 2, static_cast<size_t>((count_ + 63) / 64))), 0);
    words_[w] |= 1ull << (k % 64);
    lo_ = std::min(lo_, w);
    hi_ = std::max(hi_, w);
  }
  uint64_t first_[kRuns] = {}, end_[kRuns] = {};
  size_t runs_ = 0;
  bool spilled_ = false;
  std::vector<uint64_t> words_;
  size_t lo_ = SIZE_MAX, hi_ = 0;
  uint64_t count_ = 0;
};

}  // namespace kestrun
