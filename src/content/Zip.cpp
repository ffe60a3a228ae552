// The ZIP family: plain archives, Office Open XML documents and CorelDRAW
// drawings. Walks the records to the end of the central directory.
#include <cstring>

#include "content/FileTypes.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint32_t kStep = 4096;

// words: 0 local headers seen, 1 CorelDRAW name bits (1: content part, 2: links part)
void Refine(CarveContext& c, std::string_view name) {
  if (c.type != kTypeZip || c.words[0] > 129) return;
  if (name == "word/_rels/document.xml.rels") c.type = kTypeDocx;
  else if (name == "xl/_rels/workbook.xml.rels") c.type = kTypeXlsx;
  else if (name == "ppt/_rels/presentation.xml.rels") c.type = kTypePptx;
  else if (name == "content/riffData.cdr" || name == "content/dataFileList.dat") c.words[1] |= 1;
  else if (name == "META-INF/links.xml" || name == "links.xml") c.words[1] |= 2;
  if (c.words[1] == 3) c.type = kTypeCdr;
}

}  // namespace

uint32_t ValidateZip(CarveContext& c, const CarveWindow& w) {
  for (;;) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, c.offset, kStep, b); r != kCarveRead) return r;
    if (b.startsWith("PK\x03\x04")) {
      const auto nameLen = b.u16(26), extraLen = b.u16(28);
      const auto compressed = b.u32(18);
      if (!nameLen || !extraLen || !compressed) return kCarveFailed;
      ++c.words[0];
      if (auto name = b.sub(30, *nameLen)) Refine(c, std::string_view(reinterpret_cast<const char*>(name->data()), name->size()));
      c.offset += 30ull + *nameLen + *extraLen + *compressed;
      continue;
    }
    if (b.startsWith("PK\x01\x02")) {
      const auto n = b.u16(28), e = b.u16(30), m = b.u16(32);
      if (!n || !e || !m) return kCarveFailed;
      c.offset += 46ull + *n + *e + *m;
      continue;
    }
    if (b.startsWith("PK\x05\x06")) {
      const auto comment = b.u16(20);
      if (!comment) return kCarveFailed;
      c.size = c.offset + 22 + *comment;
      return kCarveValid;
    }
    // Something else (a data descriptor, say): the next "PK" within the step.
    const uint8_t* p = b.data();
    size_t n = 0;
    for (size_t i = 1; i + 1 < b.size(); ++i)
      if (p[i] == 'P' && p[i + 1] == 'K') {
        n = i;
        break;
      }
    if (n == 0) return kCarveFailed;
    c.offset += n;
  }
}

}  // namespace kestrun
