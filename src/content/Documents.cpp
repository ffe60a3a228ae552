/*
 * Pulls author, dates and opening text out of Office documents held in memory, to build the four
 * texts a carved file is named by. DocumentMetaBlock is the entry for that: it calls ExtractText
 * and ExtractProperties, which choose by type between OleFile for the older compound files and
 * ZipPart for the packages. OleFile loads the allocation table, directory and mini stream once in
 * its constructor, and its Stream then serves the Word, Excel, PowerPoint and summary readers, so
 * Valid must be asked first. Damaged or cut input gives empty or shorter text rather than an
 * error.
 */
#include "content/Documents.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "base/StrFormat.h"
#include "base/Utf.h"
#include "content/FileTypes.h"

namespace kestrun {
namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
// The largest number that names a real sector. Values above it are markers, so every chain walk
// stops on them.
constexpr uint32_t kMaxRegular = 0xFFFFFFFA;
// Bytes unpacked from one package part. A longer part gives its beginning, which is enough for a
// name.
constexpr size_t kPartLimit = 163840;

// Formats in the machine's time zone, so the same file can give another text, even another day, on
// a machine set to a different zone.
std::string LocalTimeText(time_t t) {
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return {};
  return StrFormat("%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec);
}

// Counts 100-nanosecond ticks from 1601; the constant is 1970-01-01 in those ticks. Earlier
// values, zero for an unset date included, give an empty text. Example: the constant plus
// 600000000 is 60 seconds after the epoch.
std::string FileTimeText(uint64_t ft) {
  if (ft < 116444736000000000ull) return {};
  return LocalTimeText(static_cast<time_t>((ft - 116444736000000000ull) / 10000000ull));
}

// The text between an element's opening tag and the next "<".
std::string ElementText(const std::string& xml, const std::string& tag) {
  size_t at = xml.find("<" + tag);
  if (at == std::string::npos) return {};
  at = xml.find('>', at);
  // A self-closing element has no text; without this test the search would return whatever follows
  // it.
  if (at == std::string::npos || xml[at - 1] == '/') return {};
  const size_t end = xml.find('<', at + 1);
  return end == std::string::npos ? std::string() : xml.substr(at + 1, end - at - 1);
}

// Reads a UTC time such as 2021-03-04T10:20:30Z and gives it in local time. All six numbers must
// be there; what follows the seconds is not checked.
std::string IsoTimeText(const std::string& s) {
  int y, mo, d, h, mi, se;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &se) != 6) return {};
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm takes the fields as UTC, where mktime would take them as local time and shift the
  // result by the zone.
  const time_t t = timegm(&tm);
  return t == static_cast<time_t>(-1) ? std::string() : LocalTimeText(t);
}

// Element content in order: the characters between each ">" and the next "<".
std::string MarkupText(const std::vector<uint8_t>& part, size_t limit) {
  std::string out;
  // Starts false so that bytes before the first tag are not taken as text. Neighbouring elements
  // are joined without a separator.
  bool inside = false;
  for (uint8_t c : part) {
    if (c == '<') inside = false;
    else if (c == '>') inside = true;
    else if (inside) out.push_back(static_cast<char>(c));
  }
  out = Utf16ToUtf8(Utf8ToUtf16(out));  // drops broken sequences
  size_t lead = 0;
  while (lead < out.size() && (out[lead] == '\r' || out[lead] == '\n')) ++lead;
  // The limit counts UTF-16 units, so the text is cut in that form and not as UTF-8 bytes, which
  // could split a character.
  std::u16string u = Utf8ToUtf16(out.substr(lead));
  if (u.size() > limit) u.resize(limit);
  return Utf16ToUtf8(u);
}

// Word 97 and later: the piece table of the table stream gives the text.
std::string WordText(const OleFile& ole, size_t limit) {
  std::vector<uint8_t> word, table;
  // 0x1AA is the end of the last header field read below, the four bytes at 0x1A6.
  if (!ole.Stream(u"WordDocument", word) || word.size() < 0x1AA) return {};
  ByteView w(word.data(), word.size());
  // One header bit tells which of the two table streams belongs to the text; a file may hold both.
  const bool table1 = (w.u16(0x0A).value_or(0) & 0x0200) != 0;
  if (!ole.Stream(table1 ? u"1Table" : u"0Table", table)) return {};
  const uint32_t fcClx = w.u32(0x01A2).value_or(0), lcbClx = w.u32(0x01A6).value_or(0);
  ByteView t(table.data(), table.size());
  auto clx = t.sub(fcClx, lcbClx);
  if (!clx) return {};
  size_t at = 0;
  while (at < clx->size() && clx->data()[at] == 0x01) {  // property modifiers before the piece table
    // One tag byte, a 16-bit length, then that many bytes. If the length cannot be read, 0xFFFF
    // carries the position past the end and the loop stops.
    at += 3 + clx->u16(at + 1).value_or(0xFFFF);
  }
  if (at >= clx->size() || clx->data()[at] != 0x02) return {};
  const uint32_t lcb = clx->u32(at + 1).value_or(0);
  auto pcd = clx->sub(at + 5, lcb);
  // n pieces take n + 1 positions of 4 bytes and n descriptors of 8 bytes, 12n + 4 in all.
  // Example: 28 bytes hold 2 pieces, with the descriptors starting at byte 12.
  if (!pcd || lcb < 4 || (lcb - 4) % 12 != 0) return {};
  const uint32_t pieces = (lcb - 4) / 12;
  std::u16string text;
  for (uint32_t i = 0; i < pieces && text.size() < limit; ++i) {
    const uint32_t cpStart = pcd->u32(4 * i).value_or(0), cpEnd = pcd->u32(4 * (i + 1)).value_or(0);
    // The file position sits 2 bytes into the descriptor. For the second of 2 pieces that is 12 +
    // 8 + 2 = 22.
    const uint32_t fcRaw = pcd->u32(4 * (pieces + 1) + 8 * i + 2).value_or(0);
    // Guards the unsigned subtraction below, which would wrap to a huge count for a reversed pair.
    if (cpEnd <= cpStart) continue;
    const uint32_t chars = std::min<uint32_t>(cpEnd - cpStart, static_cast<uint32_t>(limit));
    // The flag marks a piece stored with one byte a character, whose position is kept doubled.
    // Example: 0x40000800 gives fc 0x800, so the bytes start at 0x400.
    const bool compressed = (fcRaw & 0x40000000) != 0;
    const uint32_t fc = fcRaw & 0x3FFFFFFF;
    for (uint32_t k = 0; k < chars && text.size() < limit; ++k) {
      if (compressed) {
        auto c = w.u8(fc / 2 + k);
        if (!c) break;
        text.push_back(static_cast<char16_t>(*c));
      } else {
        auto c = w.u16(fc + 2 * k);
        if (!c) break;
        text.push_back(static_cast<char16_t>(*c));
      }
    }
  }
  return Utf16ToUtf8(text);
}

// PowerPoint text (type 90): the "PowerPoint Document" stream is a tree of
// records (16-bit version and instance, 16-bit type, 32-bit length);
// containers (version 0xF) hold further records. The slides' text lives in
// TextCharsAtom (UTF-16) and TextBytesAtom (8-bit, high bytes dropped)
// records; the masters, notes and handouts hold template text ("Click to
// edit ...") that would only mislead a name, so they are skipped whole.
std::string PowerPointText(const OleFile& ole, size_t limit) {
  std::vector<uint8_t> stream;
  if (!ole.Stream(u"PowerPoint Document", stream)) return {};
  ByteView s(stream.data(), stream.size());
  constexpr uint16_t kMainMaster = 0x03F8, kNotes = 0x03F0, kHandout = 0x0FC9;
  constexpr uint16_t kTextChars = 0x0FA0, kTextBytes = 0x0FA8;
  std::u16string text;
  size_t at = 0;
  // Walks the record tree without recursion. Stepping over a container's header makes its children
  // the next records, and no depth needs to be kept.
  while (at + 8 <= s.size() && text.size() < limit) {
    const uint16_t verInstance = s.u16(at).value_or(0), type = s.u16(at + 2).value_or(0);
    const uint32_t len = s.u32(at + 4).value_or(0);
    const bool container = (verInstance & 0x0F) == 0x0F;
    const bool skip = type == kMainMaster || type == kNotes || type == kHandout;
    if (container && !skip) {
      at += 8;  // step inside: its children follow its header
      continue;
    }
    // The loop condition leaves at least 8 bytes after the position, so the subtraction cannot
    // wrap.
    if (len > s.size() - at - 8) break;  // a record past the stream: the rest is not to be trusted
    if (type == kTextChars || type == kTextBytes) {
      // Keeps the texts of separate records apart by one space.
      if (!text.empty() && text.back() != u' ') text.push_back(u' ');
      const bool wide = type == kTextChars;
      // For UTF-16 both bytes must lie inside the record. A length of 5 gives two characters and
      // drops the odd byte.
      for (uint32_t k = 0; k + (wide ? 1 : 0) < len && text.size() < limit; k += wide ? 2 : 1) {
        char16_t c = wide ? static_cast<char16_t>(s.u16(at + 8 + k).value_or(0)) : static_cast<char16_t>(s.u8(at + 8 + k).value_or(0));
        text.push_back(c == u'\r' || c == u'\v' ? u' ' : c);  // paragraph and line breaks
      }
    }
    at += 8 + len;
  }
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return Utf16ToUtf8(text);
}

// An 8-bit or UTF-16 string of a BIFF8 record: `chars` characters after a flags byte at `at`.
std::u16string BiffChars(ByteView r, size_t at, uint32_t chars, size_t* end = nullptr) {
  // Returns fewer characters when the record ends early. With no flags byte `end` is left
  // untouched, so the caller must set it beforehand.
  std::u16string u;
  const auto flags = r.u8(at);
  if (!flags) return u;
  const bool wide = (*flags & 1) != 0;
  size_t p = at + 1;
  if (*flags & 8) p += 2;  // rich-text run count
  const uint32_t ext = (*flags & 4) ? r.u32(p).value_or(0) : 0;
  if (*flags & 4) p += 4;
  for (uint32_t k = 0; k < chars; ++k) {
    auto c = wide ? r.u16(p) : std::optional<uint16_t>(r.u8(p).value_or(0));
    if (!r.has(p, wide ? 2 : 1)) break;
    u.push_back(static_cast<char16_t>(*c));
    p += wide ? 2 : 1;
  }
  // The formatting runs, 4 bytes each, and the extension block come after the characters and must
  // be skipped to reach the next string. Example: at 10, flags 8, 2 runs and 5 one-byte characters
  // end at 11 + 2 + 5 + 8 = 26.
  if (end) *end = p + ((*flags & 8) ? 4ull * r.u16(at + 1).value_or(0) : 0) + ext;
  return u;
}

// Excel 97 and later: sheet names and the shared strings the cells use, in
// the order the workbook's records give them.
std::string ExcelText(const OleFile& ole, size_t limit) {
  std::vector<uint8_t> book;
  if (!ole.Stream(u"Workbook", book) && !ole.Stream(u"Book", book)) return {};
  ByteView b(book.data(), book.size());
  // Filled by the shared string table and looked up by the cell records after it, so it has to
  // outlive the single substream.
  std::vector<std::u16string> strings;
  std::u16string text;
  size_t at = 0;
  while (at + 4 <= book.size() && text.size() <= limit) {
    // A substream: BOF first, then records up to EOF.
    if (b.u16(at).value_or(0) != 2057) break;
    const uint16_t kind = b.u16(at + 6).value_or(0);
    // Other kinds of substream are still walked record by record, as that is how their end is
    // found, but give no text.
    const bool read = kind == 5 || kind == 16;
    bool ended = false;
    while (at + 4 <= book.size() && text.size() <= limit) {
      // The first record read here is the BOF itself; it matches none of the types below and is
      // stepped over by its length.
      const uint16_t type = b.u16(at).value_or(0), length = b.u16(at + 2).value_or(0);
      auto rec = b.sub(at + 4, length);
      if (!rec) return Utf16ToUtf8(text.substr(0, limit));  // runs past the stream
      at += 4u + length;
      if (type == 10) {
        ended = true;
        break;
      }
      if (!read) continue;
      if (type == 133 && rec->size() >= 8) {
        // The character count is the byte at 6, and the flags byte that BiffChars expects follows
        // at 7.
        const std::u16string name = BiffChars(*rec, 7, rec->u8(6).value_or(0));
        if (!text.empty()) text += u" | ";
        text += name;
      } else if (type == 252 && rec->size() >= 8) {
        // The count comes from the file, so it is capped; the loop also stops when the record has
        // no room for another string's 3-byte head.
        const uint32_t unique = std::min<uint32_t>(rec->u32(4).value_or(0), 65536);
        size_t p = 8;
        for (uint32_t k = 0; k < unique && p + 3 <= rec->size(); ++k) {
          // Preset to the record's end, so a string whose flags byte is missing ends the loop
          // instead of repeating at the same place.
          size_t end = rec->size();
          strings.push_back(BiffChars(*rec, p + 2, rec->u16(p).value_or(0), &end));
          p = end;  // strings continued in CONTINUE records end the table here
        }
      } else if (type == 253 && rec->size() >= 10) {
        const uint32_t index = rec->u32(6).value_or(UINT32_MAX);
        // Cells that point past the strings read, as when the table was cut short, add nothing.
        if (index < strings.size()) text += u" | " + strings[index];
      }
    }
    // Without an EOF record the place where the next substream would start is unknown.
    if (!ended) break;
  }
  if (text.size() > limit) text.resize(limit);
  return Utf16ToUtf8(text);
}

// True means only that the summary stream exists; each field of `out` stays as it was unless a
// property with a readable value is found for it.
bool SummaryProperties(const OleFile& ole, DocumentProperties& out) {
  std::vector<uint8_t> s;
  if (!ole.Stream(u"\x0005SummaryInformation", s)) return false;
  ByteView v(s.data(), s.size());
  // A missing section offset becomes UINT32_MAX, the count then reads as 0 and the loop does not
  // run.
  const uint32_t section = v.u32(44).value_or(UINT32_MAX);
  const uint32_t count = v.u32(static_cast<size_t>(section) + 4).value_or(0);
  for (uint32_t i = 0; i < count && i < 256; ++i) {
    const uint32_t id = v.u32(static_cast<size_t>(section) + 8 + 8 * i).value_or(0);
    // Each table entry is an id and an offset counted from the section start, 8 bytes together.
    // Entry 1 has its id at section + 16 and its offset at section + 20.
    const uint64_t at = uint64_t(section) + v.u32(static_cast<size_t>(section) + 12 + 8 * i).value_or(UINT32_MAX);
    if (at > s.size()) continue;
    const uint32_t type = v.u32(static_cast<size_t>(at)).value_or(0);
    std::string value;
    if (type == 30) {
      const uint32_t len = v.u32(static_cast<size_t>(at) + 4).value_or(0);
      auto text = v.sub(static_cast<size_t>(at) + 8, len);
      if (!text || len == 0 || len > 255) continue;
      std::string raw(reinterpret_cast<const char*>(text->data()), len);
      // The stored length can include the closing zero and padding, which must not reach the text.
      if (const size_t z = raw.find('\0'); z != std::string::npos) raw.resize(z);
      std::u16string u(raw.begin(), raw.end());
      // Goes through unsigned char because a signed char would extend its sign: byte 0xE9 has to
      // become U+00E9, not U+FFE9.
      for (size_t k = 0; k < raw.size(); ++k) u[k] = static_cast<unsigned char>(raw[k]);  // Latin-1
      value = Utf16ToUtf8(u);
    } else if (type == 31) {
      const uint32_t len = v.u32(static_cast<size_t>(at) + 4).value_or(0);
      std::u16string u;
      for (uint32_t k = 0; k < len && k < 256; ++k) {
        auto c = v.u16(static_cast<size_t>(at) + 8 + 2 * k);
        if (!c || *c == 0) break;
        u.push_back(static_cast<char16_t>(*c));
      }
      value = Utf16ToUtf8(u);
    } else if (type == 64) {
      value = FileTimeText(v.u64(static_cast<size_t>(at) + 4).value_or(0));
    } else {
      continue;
    }
    if (id == 4) out.author = value;
    if (id == 8) out.lastAuthor = value;
    if (id == 12) out.created = value;
    if (id == 13) out.modified = value;
  }
  return true;
}

}  // namespace

// ---- compound files ----

OleFile::OleFile(ByteView b) : b_(b) {
  // Every early return leaves the object without the valid mark. Stream reads sectors through the
  // view later, so the bytes must stay in place as long as the object is used.
  if (!b.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") || b.size() < 512) return;
  const uint16_t shift = b.u16(30).value_or(0);
  if (shift != 9 && shift != 12) return;
  sectorSize_ = 1ull << shift;
  // Sector 0 follows the header, which fills one sector's space. With 512-byte sectors, sector 3
  // starts at 4 * 512 = 2048.
  auto at = [&](uint32_t s) { return (uint64_t(s) + 1) * sectorSize_; };
  std::vector<uint32_t> fatSectors;
  const uint32_t fatCount = b.u32(44).value_or(0);
  // The header has room for 109 table sector numbers, 76 + 4 * 109 = 512; larger files list the
  // others in the chained sectors read next.
  for (uint32_t i = 0; i < 109 && fatSectors.size() < fatCount; ++i) {
    const uint32_t s = b.u32(76 + 4 * i).value_or(UINT32_MAX);
    if (s > kMaxRegular) break;
    fatSectors.push_back(s);
  }
  uint32_t difat = b.u32(68).value_or(kEndOfChain);
  std::set<uint32_t> seen;
  // The seen set ends a chain that loops back on itself.
  while (fatSectors.size() < fatCount && difat <= kMaxRegular && seen.insert(difat).second) {
    for (uint64_t i = 0; i + 1 < sectorSize_ / 4 && fatSectors.size() < fatCount; ++i) {
      const uint32_t s = b.u32(static_cast<size_t>(at(difat) + 4 * i)).value_or(UINT32_MAX);
      if (s > kMaxRegular) break;
      fatSectors.push_back(s);
    }
    // The last slot of such a sector names the next one, so a 512-byte sector lists 127 table
    // sectors, not 128.
    difat = b.u32(static_cast<size_t>(at(difat) + sectorSize_ - 4)).value_or(kEndOfChain);
  }
  for (uint32_t s : fatSectors) {
    auto v = b.sub(static_cast<size_t>(at(s)), static_cast<size_t>(sectorSize_));
    if (!v) break;  // the rest of the table lies past the bytes given
    for (uint64_t i = 0; i < sectorSize_ / 4; ++i) fat_.push_back(v->u32Unchecked(static_cast<size_t>(4 * i)));
  }
  std::vector<uint8_t> dir;
  // Size 0 asks for the whole chain, since the directory's length is not known beforehand.
  if (!Chain(b.u32(48).value_or(kEndOfChain), 0, false, dir) || dir.size() < 128) return;
  for (size_t e = 0; e + 128 <= dir.size(); e += 128) {
    ByteView d(dir.data() + e, 128);
    Entry entry;
    // Capped at the 64 bytes of the name field, so a wrong length cannot run into the fields
    // behind it.
    const uint16_t nameBytes = std::min<uint16_t>(d.u16(64).value_or(0), 64);
    for (uint16_t i = 0; i + 1 < nameBytes; i += 2) {
      const char16_t c = static_cast<char16_t>(d.u16(i).value_or(0));
      if (c == 0) break;
      entry.name.push_back(c);
    }
    entry.type = d.u8(66).value_or(0);
    entry.start = d.u32(116).value_or(0);
    // With 512-byte sectors only the low 32 bits are taken as the size; the upper half is ignored.
    entry.size = sectorSize_ == 512 ? d.u32(120).value_or(0) : d.u64(120).value_or(0);
    entries_.push_back(std::move(entry));
  }
  if (entries_.empty() || entries_[0].name != u"Root Entry") return;
  // Set before the mini stream is loaded: a file whose mini stream cannot be read still serves its
  // large streams.
  valid_ = true;
  // The mini stream (small streams) and its allocation table.
  uint32_t miniStart = b.u32(60).value_or(kEndOfChain);
  std::vector<uint8_t> miniFat;
  if (Chain(miniStart, 0, false, miniFat))
    for (size_t i = 0; i + 4 <= miniFat.size(); i += 4) miniFat_.push_back(ByteView(miniFat.data(), miniFat.size()).u32Unchecked(i));
  // The root entry locates the mini stream. The result is not tested: what was read before a
  // failure stays, and Chain checks each small unit against the size actually held.
  Chain(entries_[0].start, entries_[0].size, false, miniStream_);
}

// Collects a chain's units in order. With a size given, fewer bytes are a failure and surplus is
// cut: 5000 bytes in 512-byte sectors read ten sectors, 5120 bytes, and keep 5000. On failure
// `out` may hold a partial result.
bool OleFile::Chain(uint32_t start, uint64_t size, bool mini, std::vector<uint8_t>& out) const {
  out.clear();
  const std::vector<uint32_t>& table = mini ? miniFat_ : fat_;
  const uint64_t unit = mini ? 64 : sectorSize_;
  std::set<uint32_t> seen;
  // A sector number beyond the loaded table ends the chain, which happens when only the file's
  // beginning is in memory.
  for (uint32_t s = start; s <= kMaxRegular; s = s < table.size() ? table[s] : kEndOfChain) {
    // A repeated sector means a loop; the 64 MiB cap bounds the memory that a long chain can take.
    if (!seen.insert(s).second || out.size() > (64u << 20)) return false;
    if (mini) {
      if ((uint64_t(s) + 1) * 64 > miniStream_.size()) return false;
      out.insert(out.end(), miniStream_.begin() + static_cast<std::ptrdiff_t>(uint64_t(s) * 64),
                 miniStream_.begin() + static_cast<std::ptrdiff_t>((uint64_t(s) + 1) * 64));
    } else {
      auto v = b_.sub(static_cast<size_t>((uint64_t(s) + 1) * unit), static_cast<size_t>(unit));
      if (!v) return false;
      out.insert(out.end(), v->data(), v->data() + v->size());
    }
    if (size && out.size() >= size) break;
  }
  if (size) {
    if (out.size() < size) return false;
    out.resize(static_cast<size_t>(size));
  }
  return !out.empty();
}

bool OleFile::Stream(const std::u16string& name, std::vector<uint8_t>& out) const {
  // Goes through the flat directory and ignores storages, so the first stream of that name wins
  // wherever it is nested. Streams under 4096 bytes lie in the mini stream, those from 4096 on in
  // ordinary sectors.
  for (const auto& e : entries_)
    if (e.type == 2 && e.name == name) return Chain(e.start, e.size, e.size < 4096, out);
  return false;
}

uint32_t OleKindFromDirectory(const std::vector<OleFile::Entry>& d) {
  if (d.empty() || d[0].name != u"Root Entry") return 0;
  // Directory order decides: the first known name settles the type, even if a later entry would
  // point to another. 0 means none was found.
  for (size_t i = 1; i < d.size(); ++i) {
    const auto& n = d[i].name;
    if (n == u"WordDocument") return kTypeDoc;
    if (n == u"Workbook" || n == u"Book") return kTypeXls;
    if (n == u"Props") return kTypeMpp;
    if (n == u"VisioDocument") return kTypeVsd;
    if (n == u"PowerPoint Document" || n == u"Pictures") return kTypePpt;
  }
  return 0;
}

// ---- packages ----

bool ZipPart(ByteView zip, std::string_view name, size_t limit, std::vector<uint8_t>& out) {
  size_t at = 0;
  // Steps from one local header to the next and needs no central directory, so the beginning of an
  // archive is enough. Each entry before the wanted one must be complete, or the search fails.
  for (int entries = 0; entries < 4096 && zip.startsWith("PK\x03\x04", at); ++entries) {
    const uint16_t method = zip.u16(at + 8).value_or(0xFFFF), nameLen = zip.u16(at + 26).value_or(0),
                   extraLen = zip.u16(at + 28).value_or(0);
    const uint32_t packed = zip.u32(at + 18).value_or(0), unpacked = zip.u32(at + 22).value_or(0);
    auto n = zip.sub(at + 30, nameLen);
    auto data = zip.sub(at + 30 + nameLen + extraLen, packed);
    if (!n || !data) return false;
    if (std::string_view(reinterpret_cast<const char*>(n->data()), n->size()) == name) {
      // An unpacked size of 0 in the header counts as unknown, and the limit is used as room
      // instead.
      const size_t want = std::min<size_t>(unpacked ? unpacked : limit, limit);
      out.assign(want, 0);
      if (method == 0) {
        out.assign(data->data(), data->data() + std::min<size_t>(data->size(), want));
        return true;
      }
      if (method != 8) return false;
      z_stream z{};
      // Negative window bits select raw deflate, as ZIP members carry no zlib header.
      if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
      z.next_in = const_cast<Bytef*>(data->data());
      z.avail_in = static_cast<uInt>(data->size());
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int r = inflate(&z, Z_SYNC_FLUSH);
      // Drops the zero bytes that inflate did not fill.
      out.resize(out.size() - z.avail_out);
      inflateEnd(&z);
      // Z_OK and Z_BUF_ERROR mean the output filled up or the input ran out before the end; the
      // text so far still serves.
      return r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR;
    }
    at += 30ull + nameLen + extraLen + packed;
  }
  return false;
}

// For packages true means that the core part was found, even if all four texts came out empty.
bool ExtractProperties(uint32_t type, ByteView bytes, DocumentProperties& out) {
  if (type == kTypeDoc || type == kTypeXls || type == kTypePpt) {
    OleFile ole(bytes);
    return ole.Valid() && SummaryProperties(ole, out);
  }
  if (type == kTypeDocx || type == kTypeXlsx || type == kTypePptx) {
    std::vector<uint8_t> core;
    if (!ZipPart(bytes, "docProps/core.xml", kPartLimit, core)) return false;
    const std::string xml(core.begin(), core.end());
    out.author = ElementText(xml, "dc:creator");
    out.lastAuthor = ElementText(xml, "cp:lastModifiedBy");
    out.created = IsoTimeText(ElementText(xml, "dcterms:created"));
    out.modified = IsoTimeText(ElementText(xml, "dcterms:modified"));
    return true;
  }
  return false;
}

std::string ExtractText(uint32_t type, ByteView bytes, size_t limit) {
  if (bytes.size() < 1024) return {};
  if (type == kTypeDoc || type == kTypeXls || type == kTypePpt) {
    OleFile ole(bytes);
    if (!ole.Valid()) return {};
    return type == kTypeDoc ? WordText(ole, limit) : type == kTypeXls ? ExcelText(ole, limit) : PowerPointText(ole, limit);
  }
  // One part stands for the whole document: only the first slide, and for a workbook the shared
  // strings in table order, not in the cells' order as ExcelText gives them.
  const char* part = type == kTypeDocx   ? "word/document.xml"
                     : type == kTypeXlsx ? "xl/sharedStrings.xml"
                     : type == kTypePptx ? "ppt/slides/slide1.xml"
                                         : nullptr;
  std::vector<uint8_t> xml;
  if (!part || !ZipPart(bytes, part, kPartLimit, xml)) return {};
  return MarkupText(xml, limit);
}

// Makes text usable in a file name: printable ASCII and U+4E00 to U+9FA5 stay, the rest becomes
// "_". Runs of spaces shrink to one, runs of "_" do not. Example: "a  b:c" gives "a b_c".
std::string NameText(const std::string& text) {
  std::u16string out;
  for (char16_t c : Utf8ToUtf16(text)) {
    const bool bad = c < 32 || std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos ||
                     !((c >= 32 && c <= 126) || (c >= 0x4E00 && c <= 0x9FA5));
    const char16_t k = bad ? u'_' : c;
    if (k == u' ' && !out.empty() && out.back() == u' ') continue;
    out.push_back(k);
    if (out.size() >= 48) break;
  }
  return Utf16ToUtf8(out);
}

bool DocumentMetaBlock(uint32_t type, ByteView bytes, FileMetaBlock& out) {
  if (type != kTypeDoc && type != kTypeDocx && type != kTypeXlsx && type != kTypeXls && type != kTypePptx &&
      type != kTypePpt)
    return false;
  std::string name;
  if (bytes.size() >= 1024) name = NameText(ExtractText(type, bytes, 48));
  DocumentProperties props;
  if (bytes.size() >= 1024) ExtractProperties(type, bytes, props);
  // The last editor and the last change are preferred; the first author and the creation date
  // stand in when those are empty.
  const std::string& author = props.lastAuthor.empty() ? props.author : props.lastAuthor;
  const std::string& time = props.modified.empty() ? props.created : props.modified;
  // The second text has no source in a document. MakeFileMetaBlock cuts the time to its date,
  // "2021-03-04 10:20:30" to "2021-03-04", and returns false when nothing was found.
  return MakeFileMetaBlock(author, "", name, time, out);
}

}  // namespace kestrun
