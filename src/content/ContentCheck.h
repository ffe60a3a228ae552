// Content checks of recovered files: whether a file's bytes hold what its
// type promises. A JPEG's scans decode up to its end marker, a PNG's chunks
// pass their CRCs, every member of a ZIP (and of the Office documents built
// on it) inflates to its CRC-32, a PDF's cross-reference points at its
// objects, an MP4/MOV's boxes fill the file and its samples lie inside it
// with their NAL lengths adding up, a compound file's (Word, Excel,
// PowerPoint...) tables and directory lead to streams that lie inside it.
// A file whose bytes came from the wrong place, or were overwritten, fails
// its check where a bare length test would pass it.
//
// The recovery writer feeds a ContentCheck the bytes it writes, in order;
// nothing is read from the medium a second time. One checker per file, used
// by one thread at a time. Types without a check answer kNotChecked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteView.h"

namespace kestrun {

enum class ContentVerdict : uint8_t {
  kNotChecked = 0,  // the type has no check, or the file is too large to hold for it
  kPassed = 1,
  kFailed = 2,
};

struct ContentCheckResult {
  ContentVerdict verdict = ContentVerdict::kNotChecked;
  uint64_t failedAt = 0;  // where the check found the first bytes that do not fit
  std::string detail;     // what did not fit, for logs and reports
  // A pass vouches for every byte up to the file's end (a checksum or a
  // decode reached it). Only such a pass confirms a placement that was
  // guessed: a JPEG with bytes after its end marker, a GIF, a PDF's streams
  // or a clip's audio are passed without being read through.
  bool coversAll = false;
};

// Files up to this size are held in memory for their check; larger ones are
// not checked.
constexpr uint64_t kContentCheckLimit = 256ull << 20;

// Whether files of this type (a catalogue type id) have a content check.
bool HasContentCheck(uint32_t typeId);

// Checks the whole file in memory.
ContentCheckResult CheckContent(uint32_t typeId, ByteView file);

class ContentCheck {
 public:
  // size: the file's length, as its record gives it.
  ContentCheck(uint32_t typeId, uint64_t size);
  bool Applies() const { return applies_; }
  // The next bytes of the file, in order.
  void Feed(const uint8_t* data, size_t bytes);
  // The verdict over what was fed; kNotChecked when fewer or more bytes than
  // the file's size arrived.
  ContentCheckResult Finish();

 private:
  uint32_t typeId_;
  uint64_t size_;
  bool applies_;
  uint64_t fed_ = 0;
  std::vector<uint8_t> data_;
};

// The checks of each format, on a whole file (in the format's own source).
ContentCheckResult CheckJpegContent(ByteView file);
ContentCheckResult CheckPngContent(ByteView file);
ContentCheckResult CheckZipContent(ByteView file);
ContentCheckResult CheckPdfContent(ByteView file);
ContentCheckResult CheckMp4Content(ByteView file);
ContentCheckResult CheckOleContent(ByteView file);

}  // namespace kestrun
