// PDF: the end marker "%%EOF" that a cross-reference section leads to. Files
// updated in place carry several; the file goes on after a marker only when
// an update (objects or a cross-reference table) follows it. The search stops
// at the next file header met at a sector start and after 1800 MiB.
#include <cstring>
#include <string_view>

#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint64_t kStep = 1 << 20;
constexpr uint64_t kBefore = 64;  // a marker's "startxref" stands in the bytes before it
constexpr uint64_t kAfter = 64;   // what follows a marker decides whether the file goes on
constexpr uint64_t kLimit = 1800ull << 20;

bool Digit(uint8_t ch) { return ch >= '0' && ch <= '9'; }
bool Space(uint8_t ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f'; }

// An incremental update starts at `at`: "N G obj" or "xref", after white space.
bool UpdateFollows(const uint8_t* p, size_t at, size_t n) {
  while (at < n && Space(p[at])) ++at;
  if (at + 4 <= n && std::memcmp(p + at, "xref", 4) == 0) return true;
  for (int number = 0; number < 2; ++number) {
    const size_t first = at;
    while (at < n && Digit(p[at])) ++at;
    if (at == first || at >= n || !Space(p[at])) return false;
    while (at < n && Space(p[at])) ++at;
  }
  return at + 3 <= n && std::memcmp(p + at, "obj", 3) == 0;
}

}  // namespace

// words: 0 end of the last end marker found (0 none)
uint32_t ValidatePdf(CarveContext& c, const CarveWindow& w) {
  auto settle = [&]() -> uint32_t {
    if (!c.words[0]) return kCarveFailed;
    c.size = c.words[0];
    return kCarveValid;
  };
  for (;;) {
    if (c.offset >= kLimit) return settle();
    // Each step judges the markers from the offset on, up to 1 MiB, with
    // the bytes just before and after them.
    const uint64_t from = c.offset > kBefore ? c.offset - kBefore : 0;
    const uint64_t lead = c.offset - from;
    const uint64_t want = lead + kStep + kAfter;
    const uint64_t mediumEnd = w.endLba * 512;
    // What the window holds in one piece; a few bytes before a piece's end
    // are read across the pieces (or waited for).
    ByteView b;
    uint32_t r = CarveReadSome(c, w, from, want, b);
    if (r == kCarveMore) return r;
    if (r != kCarveRead) return settle();
    bool last = c.startLba * 512 + from + b.size() >= mediumEnd;  // the medium ends within these bytes
    if (!last && b.size() <= lead + kAfter) {
      r = CarveRead(c, w, from, want, b);
      if (r == kCarveMore) return r;
      if (r != kCarveRead) return settle();
      last = c.startLba * 512 + from + b.size() >= mediumEnd;
    }
    const uint8_t* p = b.data();
    const size_t n = b.size();
    // Markers are judged with the bytes after them at hand.
    const size_t stop = last ? n : n - static_cast<size_t>(kAfter);
    for (size_t i = static_cast<size_t>(lead); i < stop; ++i) {
      const void* mark = std::memchr(p + i, '%', stop - i);
      if (!mark) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(mark) - p);
      if (i + 5 > n) break;
      const uint64_t at = from + i;
      // Another document starting on a sector: this one ended before it.
      if (at > 0 && (c.startLba * 512 + at) % 512 == 0 && std::memcmp(p + i, "%PDF-", 5) == 0) return settle();
      if (std::memcmp(p + i, "%%EOF", 5) != 0) continue;
      // An end marker counts after its "startxref" (not one quoted in a stream).
      const size_t back = i > 48 ? 48 : i;
      if (std::string_view(reinterpret_cast<const char*>(p + i - back), back).find("startxref") == std::string_view::npos)
        continue;
      size_t end = i + 5;
      // The line end after the marker belongs to the file.
      if (end < n && p[end] == '\r') ++end;
      if (end < n && p[end] == '\n') ++end;
      c.words[0] = from + end;
      if (!UpdateFollows(p, end, n)) return settle();
    }
    if (last) return settle();
    c.offset = from + stop;
  }
}

}  // namespace kestrun
