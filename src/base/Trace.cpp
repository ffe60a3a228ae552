#include "base/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "base/StrFormat.h"

namespace kestrun {
namespace {
std::mutex gTraceLock;
TraceSink& Sink() {
  static TraceSink sink;
  return sink;
}
}  // namespace

void SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> lock(gTraceLock);
  Sink() = std::move(sink);
}

void TraceLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(gTraceLock);
  if (!Sink()) return;
  // Percent signs are doubled so the line can go through a printf-style sink.
  std::string doubled;
  doubled.reserve(text.size());
  for (char c : text) {
    doubled.push_back(c);
    if (c == '%') doubled.push_back('%');
  }
  Sink()(doubled);
}

}  // namespace kestrun
