// Event reports: short texts with a code, queued for the report channel or
// sent at once. Until the channel is connected to a server (its address is a
// setting, empty by default), reports stay in the bounded queue, where tests
// and the CLI's --trace can see them. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kestrun {

struct EventReport {
  uint32_t code = 0;
  std::string text;
  bool queued = true;
};

class EventReporter {
 public:
  void Report(uint32_t code, const std::string& text, bool queued);
  std::vector<EventReport> Snapshot() const;
  std::vector<EventReport> Drain();
  size_t Count() const;

 private:
  static constexpr size_t kMaxQueued = 1024;  // oldest dropped beyond this
  mutable std::mutex lock_;
  std::deque<EventReport> queue_;
};

// The process's reporter.
EventReporter& ProcessReporter();
inline void ReportEvent(uint32_t code, const std::string& text, bool queued) {
  ProcessReporter().Report(code, text, queued);
}

}  // namespace kestrun
