/*
 * Keeps event reports in a bounded queue under one lock: Report appends, Snapshot copies, and
 * Drain copies and empties in one step.
 */
#include "base/ReportEvent.h"

#include "base/Trace.h"
#include "base/StrFormat.h"

namespace kestrun {

void EventReporter::Report(uint32_t code, const std::string& text, bool queued) {
  // Traced before lock_ is taken, so a sink may call Count or Snapshot without deadlock.
  TraceLine(StrFormat("Event %u: %s", code, text.c_str()));
  std::lock_guard<std::mutex> lock(lock_);
  // At 1024 entries the oldest makes room for the new report.
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.push_back(EventReport{code, text, queued});
}

std::vector<EventReport> EventReporter::Snapshot() const {
  std::lock_guard<std::mutex> lock(lock_);
  return {queue_.begin(), queue_.end()};
}

std::vector<EventReport> EventReporter::Drain() {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<EventReport> out(queue_.begin(), queue_.end());
  queue_.clear();
  return out;
}

size_t EventReporter::Count() const {
  std::lock_guard<std::mutex> lock(lock_);
  return queue_.size();
}

EventReporter& ProcessReporter() {
  static EventReporter reporter;
  return reporter;
}

}  // namespace kestrun
