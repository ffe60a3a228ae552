// Where text ends. A text file leaves no length behind, so it ends at the
// first byte that cannot be text (a control byte other than tab, line feed,
// form feed and carriage return, or bytes that are not UTF-8), or where its
// markup closes: a web page after its </html>, an XML document after the
// close of its root element, RTF after its outermost group; the line end
// right after such a close belongs to the file.
//
// The scan is fed the file in pieces and keeps what it must between them in
// a small state (it fits the carving context's words), so a validator can
// stop for more data and carry on later. Also here: the per-sector test of
// the scan for sectors where a text run may start, and the naming of a text
// run by its content.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/ByteView.h"

namespace kestrun {

enum TextEncoding : uint8_t {
  kTextUtf8 = 0,     // ASCII is a part of it
  kTextUtf16Le = 1,  // after FF FE
  kTextUtf16Be = 2,  // after FE FF
  kText8Bit = 3,     // a declared legacy charset (GBK, Windows-1252, ...): any byte from 0x80 on
};

enum TextMarkup : uint8_t {
  kMarkupNone = 0,
  kMarkupHtml = 1,  // ends after </html>
  kMarkupXml = 2,   // ends after the root element's close (an html root ends as a web page)
  kMarkupRtf = 3,   // ends after the outermost group's }
};

struct TextScan {
  uint64_t name = 0;     // the first 8 characters of the tag name being read, lower case
  uint64_t rawName = 0;  // the element whose content is not markup (script, style)
  uint32_t depth = 0;    // open elements (XML) or groups (RTF)
  uint8_t encoding = kTextUtf8;
  uint8_t markup = kMarkupNone;
  uint8_t need = 0, have = 0;  // UTF-8: continuation bytes still due, and those seen
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the next continuation byte
  uint8_t state = 0;     // of the markup reader
  uint8_t match = 0;     // characters of an awaited closing text matched so far
  uint8_t nameLen = 0;
  uint8_t quote = 0;
  uint8_t flags = 0;
  uint8_t half = 0;      // UTF-16: the first byte of a unit split between pieces
};
static_assert(sizeof(TextScan) <= 32, "kept in the carving context's words");

enum TextFeed : uint32_t {
  kTextGoesOn = 0,  // every byte fed is text; the file may go on
  kTextClosed = 1,  // the markup closed: the file ends at `end`
  kTextBroken = 2,  // a byte that cannot be text: the file ends at `end`
};

// Sets up the scan from the file's first bytes (up to a few KiB): the byte
// order mark, a declared charset, the markup (markup: what the signature
// told, kMarkupNone to tell it from the bytes: `<?xml`, `<html`, `<!doctype
// html`, `{\rtf`).
void BeginTextScan(TextScan& s, ByteView head, TextMarkup markup);
// Feeds bytes [at, at + n) of the file; on kTextClosed and kTextBroken `end`
// is where the file ends (never inside a character).
uint32_t FeedText(TextScan& s, const uint8_t* data, size_t n, uint64_t at, uint64_t& end);
// Where the file ends when its bytes run out after the last feed.
uint64_t TextEndAtStop(const TextScan& s, uint64_t fed);
// The XML document turned out to have a root other than html.
bool TextIsXmlDocument(const TextScan& s);

// ---- text runs found by the scan ----

// Text runs shorter than this are not files of their own.
constexpr uint64_t kTextRunMinBytes = 256;

// The cheap first test of the per-sector scan: can a sector starting with
// this byte hold text (a character, a continuation byte or a byte order mark)?
inline bool MayBeTextByte(uint8_t b) {
  return (b >= 0x20 && b != 0x7F && b <= 0xF4) || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b >= 0xFE;
}
enum SectorTextBits : uint32_t {
  kSectorTextWhole = 1,     // text from its first byte to its last (ends may split a character)
  kSectorTextRunStart = 2,  // a text run may start here: it starts with a character or a
                            // byte order mark and holds text for kTextRunMinBytes or to its end
};
uint32_t SectorText(const uint8_t* sector);
// After a run's end, the rest of its sector: a string table (text again
// after a NUL or another byte that is no text) says the run was one string
// of a program or a data file, where a text file leaves zeros (or what was
// there before, which is seldom text).
bool MoreStringsFollow(ByteView rest);

// The type a text run is named by: html, xml, json, csv (consistent
// separators on every line), or txt. head: its first bytes (up to 64 KiB);
// whole: head is the whole run.
uint32_t TextRunType(ByteView head, bool whole);
// Text a person or a program wrote, not filler: enough different characters,
// no one byte making up nearly all of it, no few patterns repeated.
bool TextRunLooksWritten(ByteView head);

}  // namespace kestrun
