// PDF: the end marker "%%EOF" that a cross-reference section leads to. Files
// updated in place carry several; the file goes on after a marker only when
// an update (objects or a cross-reference table) follows it. The search stops
// at the next file header met at a sector start and after 1800 MiB.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "content/ContentCheck.h"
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


// ---- content check ----
//
// The file ends with "startxref", the offset of its last cross-reference
// section, and "%%EOF". A table section lists where each object starts: every
// object in use must start there with its own number. Bytes of another file
// in the middle move or hide the objects the table points at. (A section
// kept as a compressed stream is only required to be an object.)
namespace {

constexpr uint64_t kMaxEntries = 200000;

size_t SkipSpace(ByteView f, size_t at) {
  while (at < f.size() && Space(f.data()[at])) ++at;
  return at;
}

// A decimal number at `at` (at most 19 digits); at moves past it.
std::optional<uint64_t> Number(ByteView f, size_t& at) {
  const size_t first = at;
  uint64_t v = 0;
  while (at < f.size() && Digit(f.data()[at]) && at - first < 19) v = v * 10 + (f.data()[at++] - '0');
  if (at == first) return std::nullopt;
  return v;
}

// "N G obj" at `at`, after white space.
bool ObjectAt(ByteView f, size_t at, uint64_t number) {
  at = SkipSpace(f, at);
  const auto n = Number(f, at);
  if (!n || *n != number || at >= f.size() || !Space(f.data()[at])) return false;
  at = SkipSpace(f, at);
  if (!Number(f, at)) return false;
  at = SkipSpace(f, at);
  return f.startsWith("obj", at);
}

}  // namespace

ContentCheckResult CheckPdfContent(ByteView f) {
  const std::string_view all(reinterpret_cast<const char*>(f.data()), f.size());
  const size_t header = all.substr(0, 1024).find("%PDF-");
  if (header == std::string_view::npos) return {ContentVerdict::kFailed, 0, "no PDF header"};
  const size_t tailFrom = f.size() > 4096 ? f.size() - 4096 : 0;
  const size_t eof = all.rfind("%%EOF");
  if (eof == std::string_view::npos || eof < tailFrom) return {ContentVerdict::kFailed, f.size(), "no end marker"};
  const size_t sx = all.substr(0, eof).rfind("startxref");
  if (sx == std::string_view::npos || eof - sx > 1024) return {ContentVerdict::kFailed, eof, "no startxref before the end"};
  size_t at = SkipSpace(f, sx + 9);
  const auto xref = Number(f, at);
  if (!xref || *xref >= f.size()) return {ContentVerdict::kFailed, sx, "startxref points outside the file"};
  // Offsets count from the file's start, or from the header where junk precedes it.
  uint64_t base = 0;
  at = SkipSpace(f, static_cast<size_t>(*xref));
  if (!f.startsWith("xref", at) && header && *xref + header < f.size()) {
    const size_t shifted = SkipSpace(f, static_cast<size_t>(*xref + header));
    if (f.startsWith("xref", shifted)) base = header, at = shifted;
  }
  if (!f.startsWith("xref", at)) {
    // A cross-reference stream: an object must stand there.
    size_t p = at;
    const auto n = Number(f, p);
    if (n && ObjectAt(f, at, *n)) return {ContentVerdict::kPassed, 0, {}};
    return {ContentVerdict::kFailed, *xref, "startxref does not point at a cross-reference"};
  }
  at += 4;
  uint64_t checked = 0;
  for (;;) {
    at = SkipSpace(f, at);
    if (f.startsWith("trailer", at) || at >= f.size()) break;
    const auto first = Number(f, at);
    at = SkipSpace(f, at);
    const auto count = Number(f, at);
    if (!first || !count) return {ContentVerdict::kFailed, at, "a cross-reference section is broken"};
    for (uint64_t k = 0; k < *count; ++k) {
      at = SkipSpace(f, at);
      const auto offset = Number(f, at);
      at = SkipSpace(f, at);
      const auto gen = Number(f, at);
      at = SkipSpace(f, at);
      if (!offset || !gen || at >= f.size()) return {ContentVerdict::kFailed, at, "a cross-reference entry is broken"};
      const uint8_t kind = f.data()[at++];
      if (kind != 'n' && kind != 'f') return {ContentVerdict::kFailed, at, "a cross-reference entry is broken"};
      if (kind != 'n' || *offset == 0 || ++checked > kMaxEntries) continue;
      const uint64_t where = *offset + base;
      if (where >= f.size() || !ObjectAt(f, static_cast<size_t>(where), *first + k))
        return {ContentVerdict::kFailed, std::min<uint64_t>(where, f.size()), "an object is not where its cross-reference says"};
    }
  }
  return {ContentVerdict::kPassed, 0, {}};
}

}  // namespace kestrun
