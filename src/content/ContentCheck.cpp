/*
 * Gives a recovered file's bytes a verdict chosen by its type id. A ContentCheck gathers the bytes
 * through Feed, and Finish passes them to CheckContent only when exactly the expected size
 * arrived. CheckContent hands them to the check of the format; GIF is checked here by running the
 * carving validator over a window in memory.
 */
#include "content/ContentCheck.h"

#include <algorithm>

#include "content/FileTypes.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

ContentCheckResult Failed(uint64_t at, std::string detail) {
  return {ContentVerdict::kFailed, at, std::move(detail)};
}

// GIF has no checksum: its blocks must lead to the trailer inside the file.
ContentCheckResult CheckGifContent(ByteView file) {
  if (!file.startsWith("GIF87a") && !file.startsWith("GIF89a")) return Failed(0, "no GIF header");
  // The walk reads in steps that may reach past the last byte: whole sectors, the last one padded.
  std::vector<uint8_t> padded(file.data(), file.data() + file.size());
  // Rounds up to whole sectors: 1000 bytes become 1024, so the window below ends at sector 2.
  padded.resize((padded.size() + 511) / 512 * 512, 0);
  std::vector<uint8_t> scratch;
  CarveWindow w{padded.data(), 0, padded.size(), padded.size() / 512, nullptr};
  w.scratch = &scratch;
  CarveContext c;
  c.type = kTypeGif;
  const uint32_t r = ValidateGif(c, w);
  // A request for more data fails too, since no later block will come. The offset is capped
  // because the walk may stand in the padding.
  if (r != kCarveValid) return Failed(std::min<uint64_t>(c.offset, file.size()), "its blocks do not lead to a trailer");
  // The validator saw the padded length, so an end inside the padding is caught only here.
  if (c.size > file.size()) return Failed(file.size(), "its blocks run past its end");
  return {ContentVerdict::kPassed, 0, {}};
}

}  // namespace

// Keep this list equal to the cases of CheckContent: a type only here is buffered for nothing, one
// only there is never fed.
bool HasContentCheck(uint32_t t) {
  switch (t) {
    case kTypeJpg: case kTypePng: case kTypeGif:
    case kTypeZip: case kTypeDocx: case kTypeXlsx: case kTypePptx: case kTypeJar: case kTypeXps:
    case kTypePdf:
    case kTypeMp4: case kTypeMov: case kTypeM4v: case kType3gp: case kTypeM4a:
    case kTypeDoc: case kTypeXls: case kTypePpt: case kTypePub: case kTypeVsd: case kTypeMpp:
      return true;
    default:
      return false;
  }
}

ContentCheckResult CheckContent(uint32_t t, ByteView file) {
  switch (t) {
    case kTypeJpg: return CheckJpegContent(file);
    case kTypePng: return CheckPngContent(file);
    case kTypeGif: return CheckGifContent(file);
    case kTypeZip: case kTypeDocx: case kTypeXlsx: case kTypePptx: case kTypeJar: case kTypeXps:
      return CheckZipContent(file);
    case kTypePdf: return CheckPdfContent(file);
    case kTypeMp4: case kTypeMov: case kTypeM4v: case kType3gp: case kTypeM4a:
      return CheckMp4Content(file);
    case kTypeDoc: case kTypeXls: case kTypePpt: case kTypePub: case kTypeVsd: case kTypeMpp:
      return CheckOleContent(file);
    default:
      return {};
  }
}

ContentCheck::ContentCheck(uint32_t typeId, uint64_t size)
    : typeId_(typeId), size_(size), applies_(size > 0 && size <= kContentCheckLimit && HasContentCheck(typeId)) {}

void ContentCheck::Feed(const uint8_t* data, size_t bytes) {
  if (!applies_) return;
  fed_ += bytes;
  if (fed_ > size_) {
    applies_ = false;  // more than the file holds: not this file's bytes
    data_.clear();
    data_.shrink_to_fit();
    return;
  }
  // Reserves the full size at the first bytes, so later calls don't reallocate.
  if (data_.capacity() < size_) data_.reserve(static_cast<size_t>(size_));
  data_.insert(data_.end(), data, data + bytes);
}

ContentCheckResult ContentCheck::Finish() {
  // A short file stays unchecked rather than failed.
  if (!applies_ || fed_ != size_) return {};
  ContentCheckResult r = CheckContent(typeId_, ByteView(data_.data(), data_.size()));
  data_.clear();
  data_.shrink_to_fit();
  return r;
}

}  // namespace kestrun
