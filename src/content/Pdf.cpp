// PDF: the last "%%EOF" marker (files updated in place carry several) that
// a cross-reference section leads to; the search stops at the next file
// header met at a sector start or at the read limit.
#include <cstring>
#include <string_view>

#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint64_t kStep = 1 << 20;
constexpr uint64_t kLimit = 32ull << 20;

}  // namespace

// words: 0 end of the last %%EOF found (0 none)
uint32_t ValidatePdf(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    auto settle = [&]() -> uint32_t {
      if (!c.words[0]) return kCarveFailed;
      c.size = c.words[0];
      return kCarveValid;
    };
    if (c.offset >= kLimit) return settle();
    ByteView b;
    const uint32_t r = CarveReadSome(c, w, c.offset, kStep, b);
    if (r == kCarveMore) return r;
    if (r != kCarveRead) return settle();
    const uint8_t* p = b.data();
    const size_t n = b.size();
    for (size_t i = 0; i + 5 <= n; ++i) {
      // Another document starting on a sector: this one ended before it.
      if (i > 0 && (c.startLba * 512 + c.offset + i) % 512 == 0 && std::memcmp(p + i, "%PDF-", 5) == 0) return settle();
      // An end marker counts after its "startxref" (not one quoted in a stream).
      if (p[i] == '%' && std::memcmp(p + i, "%%EOF", 5) == 0 &&
          std::string_view(reinterpret_cast<const char*>(p + (i > 48 ? i - 48 : 0)), i > 48 ? 48 : i).find("startxref") !=
              std::string_view::npos) {
        uint64_t end = c.offset + i + 5;
        // The line end after the marker belongs to the file.
        if (i + 5 < n && p[i + 5] == '\r') ++end;
        if (end - c.offset < n && p[end - c.offset] == '\n') ++end;
        c.words[0] = end;
      }
    }
    if (n < 5) return settle();
    c.offset += n - 4;
    if (c.startLba * 512 + c.offset + 4 >= w.endLba * 512) return settle();
  }
}

}  // namespace kestrun
