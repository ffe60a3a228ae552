/*
 * Decides where a text file ends, and names a run of text by its content. BeginTextScan fixes the
 * encoding and markup from the first bytes, then FeedText decodes each piece and hands whole
 * characters to Step, a state machine that reports when the markup has closed. What must survive
 * between pieces lives in TextScan, so pieces may be cut anywhere but must be fed in file order
 * without gaps. When the bytes run out, TextEndAtStop trims a character left unfinished.
 * SectorText, MoreStringsFollow, TextRunType and TextRunLooksWritten need no running scan: they
 * judge a sector or a run from its bytes alone.
 */
#include "content/TextScan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "content/FileTypes.h"

namespace kestrun {
namespace {

// Bytes below 0x80: 1 where they are text (printable, tab, line feed, form
// feed, carriage return); 2 from 0x80 on (UTF-8 decides).
constexpr std::array<uint8_t, 256> kByteClass = [] {
  // Entries left at 0 are the other control bytes and 0x7F; they stop both FeedText and
  // SectorText.
  std::array<uint8_t, 256> t{};
  for (int b = 0x20; b < 0x7F; ++b) t[b] = 1;
  for (int b : {0x09, 0x0A, 0x0C, 0x0D}) t[b] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

// The UTF-16 counterpart of kByteClass for units below 0x80; the two must agree on which control
// characters are text.
bool TextUnit(uint32_t u) { return u >= 0x20 ? u != 0x7F : (u == 0x09 || u == 0x0A || u == 0x0C || u == 0x0D); }

// A UTF-8 lead byte: how many continuation bytes follow and the range of the
// first of them (no overlong forms, no surrogates, nothing above U+10FFFF).
bool Utf8Lead(uint8_t b, uint8_t& need, uint8_t& lo, uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) need = 1;
  else if (b >= 0xE0 && b <= 0xEF) need = 2;
  else if (b >= 0xF0 && b <= 0xF4) need = 3;
  else return false;
  // The narrowed range holds for the first continuation byte alone, so callers widen it to 80..BF
  // afterwards. For example, ED A0 would encode the surrogate U+D800, so after ED the range stops
  // at 9F.
  if (b == 0xE0) lo = 0xA0;
  if (b == 0xED) hi = 0x9F;
  if (b == 0xF0) lo = 0x90;
  if (b == 0xF4) hi = 0x8F;
  return true;
}

// Packs a name into an integer, first character in the lowest byte, so that names compare in one
// step: "html" becomes 0x6C6D7468. Append builds TextScan::name in the same layout, and the two
// must stay alike.
constexpr uint64_t PackName(std::string_view n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n.size() && i < 8; ++i) v |= uint64_t(uint8_t(n[i])) << (8 * i);
  return v;
}
constexpr uint64_t kNameHtml = PackName("html");
constexpr uint64_t kNameScript = PackName("script");
constexpr uint64_t kNameStyle = PackName("style");

// These share TextScan::flags: the first five belong to the markup reader, while kFlagSurrogate
// and kFlagHalf belong to the UTF-16 decoder in FeedText. Each must remain a separate bit within
// eight.
enum : uint8_t {
  kFlagRootSeen = 1,
  kFlagRootHtml = 2,
  kFlagSlash = 4,
  kFlagBracket = 8,
  kFlagEscape = 16,
  kFlagSurrogate = 32,
  kFlagHalf = 64,
};

// kStText must stay 0, because a fresh TextScan starts with state 0.
enum : uint8_t {
  kStText, kStLt, kStName, kStTag, kStQuote, kStEndName, kStEndTail, kStBang, kStComment, kStCdata, kStDecl, kStPi,
  kStRaw, kStAfterClose, kStAfterCr,
};

enum StepResult { kGo, kCloseAfter, kCloseBefore };

char Lower(uint32_t c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c < 0x80 ? char(c) : '?'; }
// The subtraction is unsigned: a character below 'a' wraps to a huge value, so one comparison
// checks both ends of the letter range.
bool NameStart(uint32_t c) { return (c | 32) - 'a' < 26 || c == '_' || c == ':' || c >= 0x80; }
bool NameChar(uint32_t c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool Space(uint32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// The length stops at 9, meaning "more than eight", so a very long name can neither shift past the
// 64 bits nor wrap the counter.
void Append(TextScan& s, uint32_t c) {
  if (s.nameLen < 8) s.name |= uint64_t(uint8_t(Lower(c))) << (8 * s.nameLen);
  if (s.nameLen < 9) ++s.nameLen;
}

// XML documents close with their root element; web pages (also XHTML) with </html>.
bool XmlRule(const TextScan& s) { return s.markup == kMarkupXml && !(s.flags & kFlagRootHtml); }

// The first start tag settles the root before XmlRule is asked, so an XML document with an html
// root follows the web page rule from that tag on. Otherwise depth counts open elements: in
// <a><b/></a> it goes to 1, stays there for <b/>, and returns to 0 at </a>. A self-closed tag at
// depth 0 is the whole root element.
void FinishStart(TextScan& s, bool selfClosed) {
  if (!(s.flags & kFlagRootSeen)) {
    s.flags |= kFlagRootSeen;
    if (s.name == kNameHtml && s.nameLen == 4) s.flags |= kFlagRootHtml;
  }
  s.state = kStText;
  if (XmlRule(s)) {
    if (!selfClosed) {
      // Wrapping to 0 would make an element deep inside look like the root.
      if (s.depth < UINT32_MAX) ++s.depth;
    } else if (s.depth == 0) {
      s.state = kStAfterClose;
    }
    return;
  }
  // Script and style hold no markup: a "</html>" in a script's string is no end.
  if (!selfClosed && (s.name == kNameScript || s.name == kNameStyle)) {
    s.rawName = s.name;
    s.state = kStRaw;
    s.match = 0;
  }
}

// End tags are not matched by name against start tags. In XML each one lowers the depth, and one
// at depth 0 is ignored; in a page </html> closes the file whatever is still open.
void FinishEnd(TextScan& s) {
  s.state = kStText;
  if (XmlRule(s)) {
    if (s.depth > 0 && --s.depth == 0) s.state = kStAfterClose;
  } else if (s.name == kNameHtml && s.nameLen == 4) {
    s.state = kStAfterClose;
  }
}

// The packed name has no zero byte inside, so the first one marks its end: 6 for "script", 5 for
// "style".
uint32_t RawNameLength(uint64_t n) {
  uint32_t len = 0;
  while (len < 8 && ((n >> (8 * len)) & 0xFF)) ++len;
  return len;
}

// One character of the markup (0x80 stands for any character beyond ASCII).
StepResult Step(TextScan& s, uint32_t c) {
  // After the close at most one line end is still taken, for tags and RTF alike. With "\r\n" the
  // CR waits in kStAfterCr and the LF ends the file after itself; with "\r" and then "x" the file
  // ends before the x and keeps the CR.
  switch (s.state) {
    case kStAfterClose:
      if (c == '\r') {
        s.state = kStAfterCr;
        return kGo;
      }
      return c == '\n' ? kCloseAfter : kCloseBefore;
    case kStAfterCr:
      return c == '\n' ? kCloseAfter : kCloseBefore;
    default: break;
  }
  if (s.markup == kMarkupRtf) {
    // A backslash shields exactly one character, so "\{", "\}" and "\\" leave the depth alone. In
    // "\par}" it uses up the p, and the brace still closes its group.
    if (s.flags & kFlagEscape) {
      s.flags &= ~kFlagEscape;
    } else if (c == '\\') {
      s.flags |= kFlagEscape;
    } else if (c == '{') {
      if (s.depth < UINT32_MAX) ++s.depth;
    } else if (c == '}' && s.depth > 0 && --s.depth == 0) {
      s.state = kStAfterClose;
    }
    return kGo;
  }
  switch (s.state) {
    case kStText:
      if (c == '<') s.state = kStLt;
      break;
    case kStLt:
      if (c == '/') {
        s.state = kStEndName;
        s.name = 0;
        s.nameLen = 0;
      } else if (c == '!') {
        s.state = kStBang;
        s.match = 0;
      } else if (c == '?') {
        s.state = kStPi;
        s.match = 0;
      } else if (NameStart(c)) {
        s.state = kStName;
        s.name = 0;
        s.nameLen = 0;
        // A slash left over from an earlier tag such as <br/> would otherwise make "<p >" look
        // self-closed.
        s.flags &= ~kFlagSlash;
        Append(s, c);
      } else if (c != '<') {
        // A '<' before a space or a digit was plain text. A second '<' stays in kStLt instead, so
        // "<<b>" still opens b.
        s.state = kStText;
      }
      break;
    case kStName:
      if (NameChar(c)) {
        Append(s, c);
      } else if (c == '>') {
        FinishStart(s, false);
      } else {
        s.state = kStTag;
        if (c == '/') s.flags |= kFlagSlash;
      }
      break;
    case kStTag:
      // A '>' inside quotes does not end the tag. The slash counts when nothing but spaces stands
      // between it and the '>': in <a href=x/y> the y clears it again.
      if (c == '"' || c == '\'') {
        s.quote = static_cast<uint8_t>(c);
        s.state = kStQuote;
        s.flags &= ~kFlagSlash;
      } else if (c == '/') {
        s.flags |= kFlagSlash;
      } else if (c == '>') {
        FinishStart(s, (s.flags & kFlagSlash) != 0);
      } else if (!Space(c)) {
        s.flags &= ~kFlagSlash;
      }
      break;
    case kStQuote:
      if (c == s.quote) s.state = kStTag;
      break;
    case kStEndName:
      if (NameChar(c)) Append(s, c);
      else if (c == '>') FinishEnd(s);
      else s.state = kStEndTail;
      break;
    case kStEndTail:
      if (c == '>') FinishEnd(s);
      break;
    case kStBang:
      // Here match counts dashes: two lead to a comment, while a '[' straight after "<!" leads to
      // CDATA. Other characters, such as the D of DOCTYPE, start a declaration.
      if (s.match == 0 && c == '-') {
        s.match = 1;
      } else if (s.match == 1 && c == '-') {
        s.state = kStComment;
        s.match = 0;
      } else if (s.match == 0 && c == '[') {
        s.state = kStCdata;
      } else if (c == '>') {
        s.state = kStText;
      } else {
        s.state = kStDecl;
        s.flags &= ~kFlagBracket;
      }
      break;
    case kStComment:
    case kStCdata: {
      const uint32_t dash = s.state == kStComment ? '-' : ']';
      // The count is capped at 2, so longer runs such as "--->" and "]]]>" close as well.
      if (c == dash) s.match = static_cast<uint8_t>(std::min(s.match + 1, 2));
      else if (c == '>' && s.match == 2) s.state = kStText;
      else s.match = 0;
      break;
    }
    case kStDecl:
      // A '>' inside the brackets belongs to an inner declaration, as in <!DOCTYPE a [<!ELEMENT b
      // ANY>]>; the last one ends the whole.
      if (c == '[') s.flags |= kFlagBracket;
      else if (c == ']') s.flags &= ~kFlagBracket;
      else if (c == '>' && !(s.flags & kFlagBracket)) s.state = kStText;
      break;
    case kStPi:
      // Here match says whether the character just before was '?', so "?>" closes and a lone '>'
      // does not.
      if (c == '>' && s.match) s.state = kStText;
      else s.match = c == '?';
      break;
    case kStRaw: {
      // Here match is 1 after '<', 2 after "</", and 2 + k once k letters of the raw name have
      // matched; "</style" ends at 7. On a mismatch the same character is tested again below,
      // since it may be the '<' of the real end tag.
      if (s.match >= 2) {
        const uint32_t k = s.match - 2u;
        if (k < RawNameLength(s.rawName) && uint8_t(Lower(c)) == ((s.rawName >> (8 * k)) & 0xFF)) {
          if (++s.match - 2u == RawNameLength(s.rawName)) {
            s.name = s.rawName;
            s.nameLen = static_cast<uint8_t>(RawNameLength(s.rawName));
            s.state = kStEndTail;
          }
          break;
        }
        s.match = 0;
      }
      if (s.match == 1 && c == '/') s.match = 2;
      else s.match = c == '<';
      break;
    }
    default: break;
  }
  return kGo;
}

bool StartsNoCase(std::string_view text, size_t at, std::string_view what) {
  // The first test keeps the unsigned subtraction from wrapping. Only the text is folded, so
  // `what` must be given in lower case.
  if (at > text.size() || text.size() - at < what.size()) return false;
  for (size_t i = 0; i < what.size(); ++i)
    if (Lower(uint8_t(text[at + i])) != what[i]) return false;
  return true;
}

size_t FindNoCase(std::string_view text, std::string_view what) {
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (StartsNoCase(text, i, what)) return i;
  return std::string_view::npos;
}

// The first bytes as narrow text: UTF-16 units beyond ASCII become 0x80
// (copied into `keep`); other text is looked at where it lies.
std::string_view Narrow(ByteView head, size_t limit, std::string& keep) {
  // The result points into `head` or `keep`, so both must outlive it. The limit counts source
  // bytes: 4096 bytes of UTF-16 yield 2047 characters after the mark.
  const uint8_t* d = head.data();
  const size_t n = std::min(head.size(), limit);
  if (n >= 2 && ((d[0] == 0xFF && d[1] == 0xFE) || (d[0] == 0xFE && d[1] == 0xFF))) {
    const bool le = d[0] == 0xFF;
    keep.clear();
    for (size_t i = 2; i + 1 < n; i += 2) {
      const uint32_t u = le ? d[i] | (d[i + 1] << 8) : (d[i] << 8) | d[i + 1];
      keep.push_back(u < 0x80 ? char(u) : char(0x80));
    }
    return keep;
  }
  // The UTF-8 mark is skipped so that tests for leading markup see the first real character.
  const size_t from = n >= 3 && d[0] == 0xEF && d[1] == 0xBB && d[2] == 0xBF ? 3 : 0;
  return std::string_view(reinterpret_cast<const char*>(d) + from, n - from);
}

size_t SkipSpace(std::string_view t, size_t i = 0) {
  while (i < t.size() && Space(uint8_t(t[i]))) ++i;
  return i;
}

// A charset other than UTF-8 named in the first bytes (a web page's meta
// element, an XML declaration, a MIME header).
bool DeclaresLegacyCharset(std::string_view t) {
  // Found by its '=' (rare in text, where the key words are not).
  for (size_t eq = t.find('='); eq != std::string_view::npos; eq = t.find('=', eq + 1)) {
    // The key word must touch the '='; the bounds keep eq - 7 and eq - 8 from going below zero.
    if (!(eq >= 7 && StartsNoCase(t, eq - 7, "charset")) && !(eq >= 8 && StartsNoCase(t, eq - 8, "encoding"))) continue;
    size_t i = eq + 1;
    while (i < t.size() && (t[i] == '"' || t[i] == '\'' || t[i] == ' ')) ++i;
    std::string value;
    while (i < t.size() && value.size() < 32 && (NameChar(uint8_t(t[i])) && uint8_t(t[i]) < 0x80)) value.push_back(Lower(uint8_t(t[i++])));
    if (value.empty()) continue;
    // The first non-empty name decides and later ones are not read. "windows-1252" gives true;
    // "utf-16le" gives false, as its first six characters are enough.
    return !(value == "utf-8" || value == "utf8" || value == "us-ascii" || value == "ascii" || value.rfind("utf-16", 0) == 0);
  }
  return false;
}

}  // namespace

void BeginTextScan(TextScan& s, ByteView head, TextMarkup markup) {
  s = TextScan{};
  const uint8_t* d = head.data();
  const size_t n = head.size();
  if (n >= 2 && d[0] == 0xFF && d[1] == 0xFE) s.encoding = kTextUtf16Le;
  if (n >= 2 && d[0] == 0xFE && d[1] == 0xFF) s.encoding = kTextUtf16Be;
  std::string keep;
  const std::string_view t = Narrow(head, 4096, keep);
  const size_t at = SkipSpace(t);
  if (StartsNoCase(t, at, "<?xml")) {
    // An XML declaration makes any markup an XML document (XHTML: its html root ends it as a page).
    if (markup == kMarkupNone || markup == kMarkupHtml) markup = kMarkupXml;
  } else if (markup == kMarkupNone) {
    // The markup is guessed only when the caller named none, so a type known from the signature
    // stands.
    if (StartsNoCase(t, at, "<html") || StartsNoCase(t, at, "<!doctype html")) markup = kMarkupHtml;
    else if (StartsNoCase(t, at, "{\\rtf")) markup = kMarkupRtf;
  }
  s.markup = markup;
  // RTF keeps its own escapes but some writers put the code page's bytes as they are.
  if (s.encoding == kTextUtf8 && (markup == kMarkupRtf || DeclaresLegacyCharset(t))) s.encoding = kText8Bit;
}

uint32_t FeedText(TextScan& s, const uint8_t* data, size_t n, uint64_t at, uint64_t& end) {
  // `at` must be the file offset of data[0], since the ends reported are file offsets. `end` is
  // written only when the result is not kTextGoesOn.
  const bool markup = s.markup != kMarkupNone;
  if (s.encoding == kTextUtf16Le || s.encoding == kTextUtf16Be) {
    const bool le = s.encoding == kTextUtf16Le;
    // unitAt: where the unit starts in the file (it may have begun in the last piece).
    auto unit = [&](uint32_t u, uint64_t unitAt) -> uint32_t {
      uint32_t ch = 0x80;
      if (s.flags & kFlagSurrogate) {
        s.flags &= ~kFlagSurrogate;
        // The high half already went through Step as the pair's one character, so the low half is
        // not stepped again.
        if (u >= 0xDC00 && u <= 0xDFFF) return kTextGoesOn;
        // The unpaired high half is cut off too: with it at 100 and the wrong unit at 102, the
        // file ends at 100.
        end = unitAt - 2;
        return kTextBroken;
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        s.flags |= kFlagSurrogate;
      } else if (u < 0x80) {
        if (!TextUnit(u)) {
          end = unitAt;
          return s.state == kStAfterClose || s.state == kStAfterCr ? kTextClosed : kTextBroken;
        }
        ch = u;
      } else if ((u >= 0xDC00 && u <= 0xDFFF) || u >= 0xFFFE) {
        // A low half without a high half before it, FFFE and FFFF are no characters. The byte
        // order mark reads as FEFF and passes as a character beyond ASCII.
        end = unitAt;
        return s.state == kStAfterClose || s.state == kStAfterCr ? kTextClosed : kTextBroken;
      }
      if (!markup) return kTextGoesOn;
      const StepResult r = Step(s, ch);
      if (r == kGo) return kTextGoesOn;
      end = r == kCloseAfter ? unitAt + 2 : unitAt;
      return kTextClosed;
    };
    size_t i = 0;
    // Joins the byte kept from the last piece with the first of this one. If that piece held bytes
    // 0 to 4, `at` is 5 and the split unit starts at 4, hence at - 1.
    if ((s.flags & kFlagHalf) && n > 0) {
      s.flags &= ~kFlagHalf;
      const uint32_t u = le ? s.half | (data[0] << 8) : (s.half << 8) | data[0];
      i = 1;
      if (const uint32_t r = unit(u, at - 1); r != kTextGoesOn) return r;
    }
    for (; i + 1 < n; i += 2) {
      const uint32_t u = le ? data[i] | (data[i + 1] << 8) : (data[i] << 8) | data[i + 1];
      if (const uint32_t r = unit(u, at + i); r != kTextGoesOn) return r;
    }
    if (i < n) {
      s.half = data[i];
      s.flags |= kFlagHalf;
    }
    return kTextGoesOn;
  }
  const bool utf8 = s.encoding == kTextUtf8;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    if (s.need) {
      // Continuation bytes do not reach Step; their lead byte already stood for the whole
      // character.
      if (b >= s.lo && b <= s.hi) {
        s.lo = 0x80;
        s.hi = 0xBF;
        if (--s.need == 0) s.have = 0;
        else ++s.have;
        continue;
      }
      // While a character is open, `have` counts its lead byte too. For E2 82 41 at offsets 10 to
      // 12 the 41 fails with have = 2, so the file ends at 10, before the broken character.
      end = at + i - s.have;
      return kTextBroken;
    }
    const uint8_t cls = kByteClass[b];
    uint32_t ch = b;
    if (cls == 0) {
      end = at + i;
      // If the markup had closed and only its line end was awaited, this byte confirms the close,
      // as with zeros after </html>. The end is the same either way; only the result differs.
      return s.state == kStAfterClose || s.state == kStAfterCr ? kTextClosed : kTextBroken;
    }
    if (cls == 2) {
      // In an 8-bit charset the byte is a character of its own and needs no further check.
      ch = 0x80;
      if (utf8) {
        if (!Utf8Lead(b, s.need, s.lo, s.hi)) {
          end = at + i;
          return s.state == kStAfterClose || s.state == kStAfterCr ? kTextClosed : kTextBroken;
        }
        s.have = 1;
      }
    }
    if (!markup) continue;
    const StepResult r = Step(s, ch);
    if (r == kGo) continue;
    // The lead byte just read may have set these, but it lies beyond the end, so no unfinished
    // character is left in the state.
    s.need = s.have = 0;
    end = r == kCloseAfter ? at + i + 1 : at + i;
    return kTextClosed;
  }
  return kTextGoesOn;
}

uint64_t TextEndAtStop(const TextScan& s, uint64_t fed) {
  // Takes off the character the end cut short: with 1000 bytes fed and E2 82 last, the end is 998.
  // In UTF-16 a high half and an odd byte together take off 3.
  uint64_t cut = s.have;
  if (s.flags & kFlagHalf) cut += 1;
  if (s.flags & kFlagSurrogate) cut += 2;
  return fed >= cut ? fed - cut : 0;
}

bool TextIsXmlDocument(const TextScan& s) {
  return s.markup == kMarkupXml && (s.flags & kFlagRootSeen) && !(s.flags & kFlagRootHtml);
}

uint32_t SectorText(const uint8_t* s) {
  // The caller must supply 512 readable bytes; no length is passed.
  constexpr size_t kSector = 512;
  if ((s[0] == 0xFF && s[1] == 0xFE) || (s[0] == 0xFE && s[1] == 0xFF)) {
    // UTF-16 from its byte order mark; the units after a run's first sector
    // start no run, so "whole" is not asked.
    TextScan t;
    t.encoding = s[0] == 0xFF ? kTextUtf16Le : kTextUtf16Be;
    uint64_t end = 0;
    // Feeding starts behind the mark but at offset 2, so `end` counts from the sector's start and
    // compares directly with kTextRunMinBytes.
    const uint32_t r = FeedText(t, s + 2, kSector - 2, 2, end);
    return r == kTextGoesOn || end >= kTextRunMinBytes ? static_cast<uint32_t>(kSectorTextRunStart) : 0u;
  }
  // Up to three continuation bytes of a character begun in the sector before.
  size_t i = 0;
  while (i < 3 && (s[i] & 0xC0) == 0x80) ++i;
  // Such a sector can carry a run on but cannot start one.
  const bool midCharacter = i > 0;
  while (i < kSector) {
    const uint8_t b = s[i];
    const uint8_t cls = kByteClass[b];
    if (cls == 1) {
      ++i;
      continue;
    }
    uint8_t need, lo, hi;
    if (cls == 0 || !Utf8Lead(b, need, lo, hi)) break;
    size_t k = 1;
    // The loop also stops at the sector's edge, which accepts a character cut there: with E2 at
    // 510 and a good byte at 511, k reaches 2 and i becomes 512.
    for (; k <= need && i + k < kSector; ++k) {
      const uint8_t c = s[i + k];
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
    }
    if (k <= need && i + k < kSector) break;  // a bad continuation inside the sector
    i += k;
  }
  uint32_t bits = 0;
  // The two bits are independent: 300 bytes of text and then a NUL give only the run start, while
  // a full sector that opens with a continuation byte gives only the whole.
  if (i >= kSector) bits |= kSectorTextWhole;
  if (!midCharacter && (i >= kSector || i >= kTextRunMinBytes)) bits |= kSectorTextRunStart;
  return bits;
}

bool MoreStringsFollow(ByteView rest) {
  size_t printable = 0;
  // Byte 0 is where the run stopped, so counting begins after it. Sixteen printable ASCII bytes in
  // a row are needed; a tab or a line end starts the count again.
  for (size_t i = 1; i < rest.size(); ++i) {
    const uint8_t b = rest.data()[i];
    printable = b >= 0x20 && b < 0x7F ? printable + 1 : 0;
    if (printable >= 16) return true;
  }
  return false;
}

namespace {

// JSON values one after another (a document, or JSON lines); a head that
// was cut may stop anywhere. A few stray bytes after the last value on its
// line (the run went on into bytes that happened to be text) are allowed.
bool JsonValues(std::string_view t, bool whole) {
  // `e` says what may come next and `open` holds the brackets not yet closed. The key and comma
  // states are entered only with a bracket open, so back() and pop_back() have an element to work
  // on. After a comma no close is accepted, which rejects {"a":1,} and [1,].
  enum Expect { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose };
  std::vector<char> open;
  Expect e = kValue;
  size_t i = 0;
  const size_t n = t.size();
  bool values = false;
  size_t complete = 0;  // just after the last whole top-level value
  auto afterValue = [&] {
    if (open.empty()) {
      e = kValue;
      values = true;
      complete = i;
    } else {
      e = kCommaOrClose;
    }
  };
  // A string from its quote; false on a control character or a cut at the end.
  auto string = [&]() -> int {
    // Gives 1 with i past the closing quote, 0 on a control character and -1 when the text runs
    // out, so that callers can forgive a cut head. A backslash skips the next character, which
    // keeps \" inside the string.
    for (++i; i < n; ++i) {
      const uint8_t c = uint8_t(t[i]);
      if (c == '\\') ++i;
      else if (c == '"') {
        ++i;
        return 1;
      } else if (c < 0x20) return 0;
    }
    return -1;
  };
  auto bad = [&] {
    // Forgives a short tail once a complete top-level value has been read: in {"a":1} x9 the rest
    // is "x9", two characters without a line feed, so the whole run still counts as JSON.
    if (!whole || !values) return false;
    const std::string_view rest = t.substr(SkipSpace(t, complete));
    return rest.size() < 16 && rest.find('\n') == std::string_view::npos;
  };
  while (true) {
    i = SkipSpace(t, i);
    if (i >= n) break;
    const char c = t[i];
    switch (e) {
      case kKeyOrClose:
      case kKey:
        if (e == kKeyOrClose && c == '}') {
          open.pop_back();
          ++i;
          afterValue();
          break;
        }
        if (c != '"') return bad();
        if (const int r = string(); r <= 0) return r < 0 ? !whole || bad() : bad();
        e = kColon;
        break;
      case kColon:
        if (c != ':') return bad();
        ++i;
        e = kValue;
        break;
      case kCommaOrClose:
        if (c == ',') {
          ++i;
          e = open.back() == '{' ? kKey : kValue;
        } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
          open.pop_back();
          ++i;
          afterValue();
        } else {
          return bad();
        }
        break;
      case kValue:
      case kValueOrClose:
        if (e == kValueOrClose && c == ']') {
          open.pop_back();
          ++i;
          afterValue();
        } else if (c == '{' || c == '[') {
          open.push_back(c);
          ++i;
          e = c == '{' ? kKeyOrClose : kValueOrClose;
        } else if (open.empty()) {
          return bad();  // JSON lines hold objects and arrays only
        } else if (c == '"') {
          if (const int r = string(); r <= 0) return r < 0 ? !whole || bad() : bad();
          afterValue();
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          // Digits, signs, points and exponents are taken in any order, so 1-2 passes as a number.
          // A '-' without digits fails unless a cut head ends right there.
          bool digits = false;
          for (++i; i < n && std::string_view("0123456789.eE+-").find(t[i]) != std::string_view::npos; ++i)
            digits = digits || (t[i] >= '0' && t[i] <= '9');
          if (!digits && (c == '-') && (whole || i < n)) return bad();
          afterValue();
        } else {
          bool ok = false;
          for (std::string_view lit : {"true", "false", "null"}) {
            // At the end of a cut head the beginning of a word is enough: "tr" passes for true.
            const size_t have = std::min(lit.size(), n - i);
            if (t.substr(i, have) == lit.substr(0, have) && (have == lit.size() || !whole)) {
              ok = true;
              i += have;
              break;
            }
          }
          if (!ok) return bad();
          afterValue();
        }
        break;
    }
  }
  if (whole) return (values && open.empty() && e == kValue) || bad();
  // For a cut head one complete value or a bracket still open will do.
  return values || !open.empty();
}

// Records separated by line ends, each with the same number of separators
// (outside quotes), at least one, over three records or more; prose, which
// puts a space after most of its commas, is no table.
bool CsvRecords(std::string_view t, bool whole) {
  for (char sep : {',', ';', '\t', '|'}) {
    int expected = -1, count = 0, records = 0, seps = 0, spaced = 0;
    bool inQuote = false, content = false, ok = true;
    for (size_t i = 0; i < t.size() && ok; ++i) {
      const char c = t[i];
      // A doubled quote inside a quoted field toggles twice and so changes nothing.
      if (c == '"') inQuote = !inQuote;
      else if (!inQuote && c == sep) {
        ++count;
        spaced += i + 1 < t.size() && t[i + 1] == ' ';
        ++seps;
      }
      else if (!inQuote && c == '\n') {
        // Blank lines count neither as records nor against the expected number.
        if (content) {
          if (expected < 0) expected = count;
          ok = count == expected;
          ++records;
        }
        count = 0;
        content = false;
        continue;
      }
      if (c != '\r') content = true;
    }
    // The last line of a whole run may lack its line feed; in a cut head it may be incomplete and
    // is not counted.
    if (ok && whole && content && !inQuote && count == expected) ++records;
    // With 10 commas, 6 of them before a space, 12 <= 10 fails and the text is taken for prose.
    // Tabs are exempt from this test.
    if (ok && expected >= 1 && records >= 3 && (sep == '\t' || spaced * 2 <= seps)) return true;
  }
  return false;
}

}  // namespace

uint32_t TextRunType(ByteView head, bool whole) {
  std::string keep;
  std::string_view t = Narrow(head, 65536, keep);
  if (whole) {
    // Trailing space is dropped so that t.back() below is the last visible character, which must
    // be '>' for a whole run to be named XML by its first tag.
    size_t e = t.size();
    while (e > 0 && Space(uint8_t(t[e - 1]))) --e;
    t = t.substr(0, e);
  }
  const size_t at = SkipSpace(t);
  // The order of tests matters: the XML test accepts a leading tag of any name, so pages must be
  // recognised first. Looking for <html further on also names a page that opens with an XML
  // declaration or a comment.
  const std::string_view lead = t.substr(at, 2048);
  if (StartsNoCase(t, at, "<!doctype html") || StartsNoCase(t, at, "<html") ||
      (!lead.empty() && lead[0] == '<' && (FindNoCase(lead, "<html") != std::string_view::npos ||
                                           FindNoCase(lead, "<body") != std::string_view::npos)))
    return kTypeHtml;
  if (StartsNoCase(t, at, "<?xml") ||
      (t.size() > at + 1 && t[at] == '<' && NameStart(uint8_t(t[at + 1])) && (!whole || t.back() == '>')))
    return kTypeXml;
  if (at < t.size() && (t[at] == '{' || t[at] == '[') && JsonValues(t.substr(at), whole)) return kTypeJson;
  if (CsvRecords(t, whole)) return kTypeCsv;
  return kTypeTxt;
}

bool TextRunLooksWritten(ByteView head) {
  std::string keep;
  const std::string_view text = Narrow(head, 16384, keep);
  if (text.size() < kTextRunMinBytes) return false;
  std::array<uint32_t, 256> count{};
  for (char c : text) ++count[uint8_t(c)];
  uint32_t distinct = 0, most = 0;
  for (uint32_t c : count) {
    distinct += c != 0;
    most = std::max(most, c);
  }
  // With 1000 characters, one that occurs 900 times is already too many (9000 >= 9000).
  if (distinct < 8 || most * 10ull >= text.size() * 9ull) return false;
  // Filler repeats a few short patterns (fill bytes, a test pattern, a
  // padding string): its first sector holds few different 4-byte groups,
  // where written text holds a hundred and more.
  const size_t span = std::min<size_t>(text.size(), 512);
  std::vector<uint32_t> groups;
  // Groups are taken at every offset, so 512 bytes give 509 overlapping ones. A 16-byte pattern
  // repeated throughout yields at most 16 different groups, well under the 48 required.
  for (size_t i = 0; i + 4 <= span; ++i) {
    uint32_t g;
    std::memcpy(&g, text.data() + i, 4);
    groups.push_back(g);
  }
  // std::unique drops only neighbouring duplicates, so the groups must be sorted first.
  std::sort(groups.begin(), groups.end());
  return std::unique(groups.begin(), groups.end()) - groups.begin() >= 48;
}

}  // namespace kestrun
