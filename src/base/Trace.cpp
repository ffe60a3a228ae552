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

void TraceFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[2048];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  TraceLine(buf);
}

void TraceAt(const std::string& text, const char* sourceName, unsigned long long line) {
  TraceLine(StrFormat("%s   %s   %llu", text.c_str(), sourceName ? sourceName : "", line));
}

}  // namespace kestrun
