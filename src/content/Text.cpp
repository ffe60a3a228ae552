// Text formats (web pages, XML, web archives, RTF): no length is written in
// them, so they end where their markup closes or at the first byte that
// cannot be text (see TextScan.h), within 16 MiB. The scan's state is kept in
// the context's words between blocks.
#include <cstring>

#include "content/FileTypes.h"
#include "content/TextScan.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint64_t kTextLimit = 16ull << 20;
constexpr uint64_t kTextHead = 4096;  // enough to see a declared charset

TextMarkup MarkupOf(uint32_t type) {
  if (type == kTypeHtml) return kMarkupHtml;
  if (type == kTypeXml) return kMarkupXml;
  if (type == kTypeRtf) return kMarkupRtf;
  return kMarkupNone;
}

}  // namespace

uint32_t ValidateText(CarveContext& c, const CarveWindow& w) {
  static_assert(sizeof(TextScan) <= sizeof c.words);
  TextScan s;
  bool fresh = true;
  for (uint64_t v : c.words) fresh = fresh && v == 0;
  if (fresh) {
    ByteView head;
    if (const uint32_t r = CarveRead(c, w, 0, kTextHead, head); r != kCarveRead) return r;
    BeginTextScan(s, head, MarkupOf(c.type));
  } else {
    std::memcpy(&s, c.words, sizeof s);
  }
  auto finish = [&](uint64_t size) {
    c.size = size;
    if (c.type == kTypeHtml && TextIsXmlDocument(s)) c.type = kTypeXml;
    return size ? kCarveValid : kCarveFailed;
  };
  for (;;) {
    ByteView b;
    const uint32_t r = CarveReadSome(c, w, c.offset, 1 << 20, b);
    if (r == kCarveMore) {
      std::memcpy(c.words, &s, sizeof s);
      return r;
    }
    if (r != kCarveRead) return c.offset == 0 ? kCarveFailed : finish(TextEndAtStop(s, c.offset));  // the medium ends
    uint64_t end = 0;
    if (FeedText(s, b.data(), b.size(), c.offset, end) != kTextGoesOn) return finish(end);
    c.offset += b.size();
    if (c.offset >= kTextLimit) return finish(kTextLimit);
  }
}

}  // namespace kestrun
