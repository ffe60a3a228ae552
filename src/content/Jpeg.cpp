// JPEG: the marker segments up to the start of scan (with the Exif block's
// camera texts), then the end-of-image marker after the entropy-coded data.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "content/ContentCheck.h"
#include "content/Validators.h"

namespace kestrun {
namespace {

constexpr uint64_t kSearchStep = 8388608;

void ReadExif(CarveContext& c, const CarveWindow& w, ByteView segment) {
  // segment: "Exif" 00 00, then the TIFF header
  if (!segment.startsWith(std::string_view("Exif\0\0", 6))) return;
  ByteView tiff = segment.from(6);
  const bool ii = tiff.startsWith(std::string_view("II\x2A\0\x08\0\0\0", 8));
  const bool mm = tiff.startsWith(std::string_view("MM\0\x2A\0\0\0\x08", 8));
  if (!ii && !mm) return;
  TiffTexts t;
  ReadTiffTexts(tiff, t);
  AttachCameraMeta(c, w, t);
}

}  // namespace

// words: 0 phase (0 markers, 1 searching the end), 1 Exif read
uint32_t ValidateJpeg(CarveContext& c, const CarveWindow& w) {
  while (c.words[0] == 0) {
    ByteView b;
    if (const uint32_t r = CarveRead(c, w, c.offset, 16, b); r != kCarveRead) return r;
    size_t n = 0;
    while (n < b.size() && b.data()[n] == 0xFF) ++n;
    if (n == 0 || n >= b.size() || n > 12) return kCarveFailed;
    const uint8_t marker = b.data()[n];
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      c.offset += n + 1;
      continue;
    }
    if (marker == 0x00 || marker == 0xD9) return kCarveFailed;
    const auto len = b.be16(n + 1);
    if (!len || *len < 2) return kCarveFailed;
    if (marker == 0xDA) {
      c.offset += n + 1 + *len;
      c.words[0] = 1;
      break;
    }
    if (marker == 0xE1 && !c.words[1]) {
      ByteView seg;
      if (const uint32_t r = CarveRead(c, w, c.offset + n + 3, *len - 2u, seg); r != kCarveRead) return r;
      c.words[1] = 1;
      ReadExif(c, w, seg);
    }
    c.offset += n + 1 + *len;
  }
  // The entropy-coded data never holds FF D9: stuffed FF bytes are followed by 00.
  for (;;) {
    if (c.offset >= kCarveReadLimit) return kCarveFailed;
    ByteView b;
    if (const uint32_t r = CarveReadSome(c, w, c.offset, kSearchStep, b); r != kCarveRead) return r;
    const uint8_t* p = b.data();
    const size_t n = b.size();
    for (const uint8_t* f = static_cast<const uint8_t*>(std::memchr(p, 0xFF, n)); f;
         f = static_cast<const uint8_t*>(std::memchr(f + 1, 0xFF, n - size_t(f + 1 - p)))) {
      const size_t i = size_t(f - p);
      if (i + 1 >= n) break;
      if (p[i + 1] == 0xD9) {
        c.size = c.offset + i + 2;
        return kCarveValid;
      }
      if (i + 2 >= n) break;
    }
    // Keep the last byte: it may be the FF of a marker cut by the window.
    if (n <= 1) {
      ByteView two;
      const uint32_t r = CarveRead(c, w, c.offset, 2, two);
      if (r != kCarveRead) return r;
      if (two.size() < 2) return kCarveFailed;  // the medium ends here
      if (two.data()[0] == 0xFF && two.data()[1] == 0xD9) {
        c.size = c.offset + 2;
        return kCarveValid;
      }
      ++c.offset;
      continue;
    }
    c.offset += n - 1;
  }
}


// ---- content check ----
//
// The scans are Huffman-decoded (at an eighth of the size, so the inverse
// transform costs next to nothing) up to the end marker. Bytes that are not
// the picture's own throw the decoder off: it meets a marker where data
// should be, runs out before the last block, or finds bytes left over. Those
// warnings, not a bare end marker, tell a whole picture from a damaged one.
namespace {

struct JpegCheckErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int corrupt = 0;
  bool tooManyScans = false;
  uint64_t firstAt = 0;
  const uint8_t* base = nullptr;
  size_t size = 0;
};

bool CorruptionWarning(int code) {
  switch (code) {
    case JWRN_HIT_MARKER: case JWRN_EXTRANEOUS_DATA: case JWRN_JPEG_EOF: case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE: case JWRN_NOT_SEQUENTIAL: case JWRN_ARITH_BAD_CODE:
      return true;
    default:
      return false;
  }
}

uint64_t ReadPosition(j_common_ptr info, const JpegCheckErrors& e) {
  const auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (!d->src || !d->src->next_input_byte || d->src->next_input_byte < e.base ||
      d->src->next_input_byte > e.base + e.size)
    return e.size;
  return static_cast<uint64_t>(d->src->next_input_byte - e.base);
}

[[noreturn]] void JpegCheckError(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegCheckErrors*>(info->err);
  if (!e->corrupt) e->firstAt = ReadPosition(info, *e);
  std::longjmp(e->jump, 1);
}

// Some encoders leave a few bytes of filler before the end marker, after the
// last block: the picture is whole. What bytes of another file leave there
// is the picture's own data, thrown off: never a short run of one filler.
constexpr int kPaddingBeforeEnd = 64;

bool PaddingBeforeEnd(j_common_ptr info, const JpegCheckErrors& e) {
  const auto* d = reinterpret_cast<j_decompress_ptr>(info);
  const int count = info->err->msg_parm.i[0];
  if (info->err->msg_code != JWRN_EXTRANEOUS_DATA || info->err->msg_parm.i[1] != 0xD9 || count <= 0 ||
      count > kPaddingBeforeEnd || d->output_height == 0 || d->output_scanline < d->output_height)
    return false;
  // The reader stands after the marker's two bytes; the filler lies before them.
  const uint64_t at = ReadPosition(info, e);
  if (at < 2u + static_cast<uint64_t>(count) || at > e.size) return false;
  const uint8_t* filler = e.base + at - 2 - count;
  for (int i = 0; i < count; ++i)
    if (filler[i] != filler[0] || (filler[0] != 0x00 && filler[0] != 0xFF)) return false;
  return true;
}

void JpegCheckMessage(j_common_ptr info, int level) {
  auto* e = reinterpret_cast<JpegCheckErrors*>(info->err);
  if (level < 0 && CorruptionWarning(info->err->msg_code) && !PaddingBeforeEnd(info, *e)) {
    if (!e->corrupt++) e->firstAt = ReadPosition(info, *e);
  }
}

// What the decoder cannot judge: not a fault of the file.
bool Unsupported(int code) {
  return code == JERR_BAD_PRECISION || code == JERR_NOT_COMPILED || code == JERR_CONVERSION_NOTIMPL ||
         code == JERR_CCIR601_NOTIMPL || code == JERR_OUT_OF_MEMORY || code == JERR_IMAGE_TOO_BIG ||
         code == JERR_WIDTH_OVERFLOW || code == JERR_NO_BACKING_STORE || code == JERR_TFILE_CREATE ||
         code == JERR_TFILE_READ || code == JERR_TFILE_SEEK || code == JERR_TFILE_WRITE;
}

// Each scan of a progressive picture is a pass over the whole of it; real
// ones have about ten. A file that repeats a scan without end is no photo.
constexpr int kMaxScans = 1000;

void JpegCheckProgress(j_common_ptr info) {
  const auto* d = reinterpret_cast<j_decompress_ptr>(info);
  if (d->input_scan_number <= kMaxScans) return;
  auto* e = reinterpret_cast<JpegCheckErrors*>(info->err);
  e->tooManyScans = true;
  if (!e->corrupt) e->firstAt = ReadPosition(info, *e);
  std::longjmp(e->jump, 1);
}

}  // namespace

ContentCheckResult CheckJpegContent(ByteView file) {
  if (file.size() < 4 || !file.startsWith("\xFF\xD8\xFF")) return {ContentVerdict::kFailed, 0, "no JPEG start"};
  jpeg_decompress_struct info{};
  JpegCheckErrors e{};
  e.base = file.data();
  e.size = file.size();
  info.err = jpeg_std_error(&e.mgr);
  e.mgr.error_exit = JpegCheckError;
  e.mgr.emit_message = JpegCheckMessage;
  // Nothing with a destructor lives across the jumps: the row is the decoder's own.
  jpeg_progress_mgr progress{};
  progress.progress_monitor = JpegCheckProgress;
  if (setjmp(e.jump)) {
    const int code = e.mgr.msg_code;
    jpeg_destroy_decompress(&info);
    if (!e.corrupt && !e.tooManyScans && Unsupported(code)) return {};
    return {ContentVerdict::kFailed, std::min<uint64_t>(e.firstAt, file.size()), "its picture data does not decode"};
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = 512L << 20;
  info.progress = &progress;
  jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  info.do_block_smoothing = FALSE;
  jpeg_start_decompress(&info);
  JSAMPARRAY rows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * static_cast<JDIMENSION>(info.output_components), 1);
  while (info.output_scanline < info.output_height && !e.corrupt) jpeg_read_scanlines(&info, rows, 1);
  if (!e.corrupt) jpeg_finish_decompress(&info);
  // Past the end marker nothing was read: a photo's trailer, a second picture, or bytes of another file.
  const uint64_t endAt = ReadPosition(reinterpret_cast<j_common_ptr>(&info), e);
  jpeg_destroy_decompress(&info);
  if (e.corrupt) return {ContentVerdict::kFailed, std::min<uint64_t>(e.firstAt, file.size()), "its picture data does not decode"};
  return {ContentVerdict::kPassed, 0, {}, endAt + 16 >= file.size()};
}

}  // namespace kestrun
