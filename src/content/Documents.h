// Office documents: the two containers they use, the OLE compound file (doc,
// xls, ppt) and the ZIP-based Office Open XML package (docx, xlsx, pptx).
// Tells which application a compound file belongs to, reads a document's
// first text and its author and dates, and makes the metadata that names a
// carved document ("Alice__2019-05-03__Quarterly report__1a2f00.doc").
// Every read stays inside the buffer it was given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteView.h"
#include "content/Carving.h"

namespace kestrun {

// A view over a compound file held from its first byte.
class OleFile {
 public:
  explicit OleFile(ByteView bytes);
  bool Valid() const { return valid_; }
  struct Entry {
    std::u16string name;
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t start = 0;
    uint64_t size = 0;
  };
  const std::vector<Entry>& Directory() const { return entries_; }
  // A stream's bytes, from the big or the mini sectors; false when absent or cut.
  bool Stream(const std::u16string& name, std::vector<uint8_t>& out) const;

 private:
  bool Chain(uint32_t start, uint64_t size, bool mini, std::vector<uint8_t>& out) const;
  ByteView b_;
  bool valid_ = false;
  uint64_t sectorSize_ = 512;
  std::vector<uint32_t> fat_, miniFat_;
  std::vector<Entry> entries_;
  std::vector<uint8_t> miniStream_;
};

// The application of a compound file by its directory: 36 Word, 87 Excel,
// 91, 96, 90 PowerPoint; 0 when none.
uint32_t OleKindFromDirectory(const std::vector<OleFile::Entry>& directory);

struct DocumentProperties {
  std::string author, lastAuthor, created, modified;  // times "2019-05-03 10:20:30"
};
bool ExtractProperties(uint32_t type, ByteView bytes, DocumentProperties& out);
// The first text of a document (Word, Excel, PowerPoint, Office Open XML), at
// most `limit` characters.
std::string ExtractText(uint32_t type, ByteView bytes, size_t limit);
// Cleaned for a file name: unsafe characters "_", spaces collapsed, 48 characters.
std::string NameText(const std::string& text);

// The block a carved document is named by (types 36, 37, 38, 87, 89, 90);
// false when nothing was found.
bool DocumentMetaBlock(uint32_t type, ByteView bytes, FileMetaBlock& out);

// A part of a ZIP package, inflated; at most `limit` bytes.
bool ZipPart(ByteView zip, std::string_view name, size_t limit, std::vector<uint8_t>& out);

}  // namespace kestrun
