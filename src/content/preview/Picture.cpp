#include "content/preview/Picture.h"

#include <libraw/libraw.h>

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QTransform>
#include <cmath>
#include <memory>
#include <mutex>

#include "content/FileTypes.h"

namespace kestrun {
namespace {

void SetWhy(std::string* why, const char* text) {
  if (why) *why = text;
}

// Qt refuses to allocate more than this for one picture (in MiB).
constexpr int kAllocationLimitMb = 512;

void LimitAllocations() {
  static std::once_flag once;
  std::call_once(once, [] { QImageReader::setAllocationLimit(kAllocationLimitMb); });
}

QByteArray Wrap(ByteView b) {
  return QByteArray::fromRawData(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

// A picture decoded by Qt, at most `want` (stored orientation) when the
// reader can decode at a reduced scale; null on failure.
QImage QtDecode(ByteView b, int maxSide, bool thumbnail, std::string* why, QSize* original = nullptr) {
  LimitAllocations();
  QByteArray data = Wrap(b);
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
  const QSize size = reader.size();
  if (original) *original = size;
  // A reader may report a size it calls invalid (a top-down BMP has a
  // negative height) and still decode it: every size it tells is checked.
  if (size != QSize()) {
    const int64_t w = std::abs(int64_t{size.width()}), h = std::abs(int64_t{size.height()});
    if (w < 1 || h < 1) return SetWhy(why, "the picture has no pixels"), QImage();
    if (w * h > kMaxPicturePixels) return SetWhy(why, "the picture claims more pixels than any photo has"), QImage();
  }
  if (size.isValid()) {
    if (maxSide > 0 && reader.supportsOption(QImageIOHandler::ScaledSize)) {
      // Decoding at twice the size wanted and smoothing down keeps edges sharp.
      const QSize target = ThumbnailSize(size.width(), size.height(), thumbnail ? maxSide * 2 : maxSide);
      if (target != size) reader.setScaledSize(target);
    }
  }
  QImage img = reader.read();
  if (img.isNull()) {
    SetWhy(why, "the picture cannot be decoded");
    return {};
  }
  if (original && !original->isValid()) *original = img.size();
  if (maxSide > 0) {
    const QSize fit = ThumbnailSize(img.width(), img.height(), maxSide);
    if (fit != img.size()) img = img.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  return img;
}

struct LibRawDeleter {
  void operator()(libraw_processed_image_t* p) const { LibRaw::dcraw_clear_mem(p); }
};

QImage FromProcessed(const libraw_processed_image_t* p, int maxSide, std::string* why) {
  if (!p) return {};
  if (p->type == LIBRAW_IMAGE_JPEG)
    return QtDecode(ByteView(p->data, p->data_size), maxSide, true, why);
  if (p->type == LIBRAW_IMAGE_BITMAP && p->colors == 3 && p->bits == 8 && p->width > 0 && p->height > 0 &&
      uint64_t{p->width} * p->height * 3 <= p->data_size) {
    QImage img(p->data, p->width, p->height, p->width * 3, QImage::Format_RGB888);
    img = img.copy();
    if (maxSide > 0) {
      const QSize fit = ThumbnailSize(img.width(), img.height(), maxSide);
      if (fit != img.size()) img = img.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return img;
  }
  return {};
}

// The file's bytes for the RAW library, with an optional cap on what one
// read may copy. The library's thumbnail loader (0.20) can size its buffer
// from one header field and its read from another, so a damaged file would
// have it write past that buffer; while the thumbnail is loaded no read may
// copy more than the thumbnail the header declares.
class CappedStream : public LibRaw_buffer_datastream {
 public:
  CappedStream(ByteView b) : LibRaw_buffer_datastream(const_cast<uint8_t*>(b.data()), b.size()) {}
  int read(void* ptr, size_t size, size_t count) override {
    if (size && count > cap / size) count = cap / size;
    return LibRaw_buffer_datastream::read(ptr, size, count);
  }
  size_t cap = SIZE_MAX;
};

// The smallest buffer the thumbnail loader makes for the thumbnail it was told of.
size_t ThumbnailCap(const libraw_thumbnail_t& t) {
  const size_t pixels = size_t{t.twidth} * t.theight;
  size_t cap = t.tlength ? t.tlength : SIZE_MAX;
  if (pixels) cap = std::min(cap, pixels * 3);
  return cap == SIZE_MAX ? 0 : cap;
}

// A camera RAW file: its embedded preview first, a half-size decode only
// when it has none.
QImage RawDecode(ByteView b, int maxSide, std::string* why) {
  auto stream = std::make_unique<CappedStream>(b);
  auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  raw->imgdata.params.max_raw_memory_mb = 1024;
  if (raw->open_datastream(stream.get()) != LIBRAW_SUCCESS)
    return SetWhy(why, "not a camera RAW file the decoder knows"), QImage();
  const int flip = raw->imgdata.sizes.flip;
  stream->cap = ThumbnailCap(raw->imgdata.thumbnail);
  const bool thumbnail = stream->cap > 0 && raw->unpack_thumb() == LIBRAW_SUCCESS;
  stream->cap = SIZE_MAX;
  if (thumbnail) {
    int err = 0;
    std::unique_ptr<libraw_processed_image_t, LibRawDeleter> thumb(raw->dcraw_make_mem_thumb(&err));
    QImage img = FromProcessed(thumb.get(), maxSide, why);
    if (!img.isNull()) {
      // The embedded preview is stored as the sensor saw it.
      if (flip == 3) img = img.transformed(QTransform().rotate(180));
      else if (flip == 5) img = img.transformed(QTransform().rotate(270));
      else if (flip == 6) img = img.transformed(QTransform().rotate(90));
      return img;
    }
  }
  if (int64_t{raw->imgdata.sizes.raw_width} * raw->imgdata.sizes.raw_height > kMaxPicturePixels * 4)
    return SetWhy(why, "the RAW file claims more pixels than any camera has"), QImage();
  raw->imgdata.params.half_size = 1;
  raw->imgdata.params.use_camera_wb = 1;
  if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS)
    return SetWhy(why, "the RAW data cannot be decoded"), QImage();
  int err = 0;
  std::unique_ptr<libraw_processed_image_t, LibRawDeleter> image(raw->dcraw_make_mem_image(&err));
  QImage img = FromProcessed(image.get(), maxSide, why);
  if (img.isNull()) SetWhy(why, "the RAW data cannot be decoded");
  return img;
}

}  // namespace

bool IsRawType(uint32_t type) {
  switch (type) {
    case kTypeCr2: case kTypeRaw: case kTypeDng: case kTypeNef: case kTypePef: case kTypeCrw: case kTypeX3f:
    case kTypeSr2: case kTypeMef: case kTypeArw: case kTypeOrf: case kTypeRaf: case kTypeCameraPhoto:
      return true;
    default:
      return false;
  }
}

bool IsPictureType(uint32_t type) {
  switch (type) {
    case kTypePng: case kTypeGif: case kTypeJpg: case kTypePsd: case kTypeBmp: case kTypeWmf: case kTypeAni:
    case kTypeEmf: case kTypeIco: case kTypeTif:
      return true;
    default:
      return IsRawType(type);
  }
}

bool HasPictureHeader(ByteView b) {
  const auto at = [&](size_t i) { return b.u8(i).value_or(0xFF); };
  if (b.startsWith("\xFF\xD8") || b.startsWith("BM") || b.startsWith("\x89PNG") || b.startsWith("GIF8") ||
      b.startsWith("II") || b.startsWith("MM") || b.startsWith("FUJI") || b.startsWith("8BPS") ||
      b.startsWith("\x01\x00\x09\x00") || b.startsWith("\x02\x00\x09\x00") || b.startsWith("\xD7\xCD\xC6\x9A"))
    return true;
  if (b.startsWith(std::string_view("\x00\x05\x16\x07", 4)) && b.startsWith("Mac ", 8)) return true;
  if (b.startsWith(std::string_view("\x00\x00\x01\x00", 4)) && at(5) == 0) return true;
  if (b.size() > 6 && at(3) == 0 && at(4) == 0 && at(5) == 1 && at(6) == 0) return true;
  if (b.startsWith("EMF", 41)) return true;
  if (b.startsWith("RIFF") && b.startsWith("anih", 12)) return true;
  // Formats Qt's readers add: WebP.
  if (b.startsWith("RIFF") && b.startsWith("WEBP", 8)) return true;
  return false;
}

QSize ThumbnailSize(int w, int h, int side) {
  if (w <= side && h <= side) return {w, h};
  if (w >= h) return {side, std::max(1, static_cast<int>(static_cast<float>(h) * static_cast<float>(side) / static_cast<float>(w)))};
  return {std::max(1, static_cast<int>(static_cast<float>(w) * static_cast<float>(side) / static_cast<float>(h))), side};
}

ByteView ExifThumbnail(ByteView jpeg, int* orientation) {
  if (orientation) *orientation = 1;
  if (!jpeg.startsWith("\xFF\xD8")) return {};
  size_t at = 2;
  for (int segments = 0; segments < 32 && jpeg.has(at, 4); ++segments) {
    if (jpeg.data()[at] != 0xFF) return {};
    const uint8_t marker = jpeg.data()[at + 1];
    if (marker == 0xDA || marker == 0xD9) return {};  // the picture data starts: no Exif block before it
    const uint16_t len = *jpeg.be16(at + 2);
    if (len < 2) return {};
    if (marker == 0xE1 && jpeg.startsWith(std::string_view("Exif\0\0", 6), at + 4)) {
      const auto tiff = jpeg.sub(at + 10, len >= 8 ? len - 8u : 0u);
      if (!tiff || tiff->size() < 8) return {};
      const bool big = tiff->startsWith("MM");
      if (!big && !tiff->startsWith("II")) return {};
      auto u16 = [&](size_t i) { return big ? tiff->be16(i) : tiff->u16(i); };
      auto u32 = [&](size_t i) { return big ? tiff->be32(i) : tiff->u32(i); };
      // Reads one IFD: its tags through `tag`, the offset of the next.
      auto ifd = [&](uint32_t offset, auto&& tag) -> uint32_t {
        const auto count = u16(offset);
        if (!count || *count > 512) return 0;
        for (uint32_t i = 0; i < *count; ++i) {
          const size_t e = offset + 2ull + 12ull * i;
          const auto id = u16(e), type = u16(e + 2);
          if (!id || !type) return 0;
          const uint32_t value = *type == 3 ? u16(e + 8).value_or(0) : u32(e + 8).value_or(0);
          tag(*id, value);
        }
        return u32(offset + 2ull + 12ull * *count).value_or(0);
      };
      const uint32_t first = u32(4).value_or(0);
      int orient = 1;
      const uint32_t second = ifd(first, [&](uint16_t id, uint32_t v) {
        if (id == 0x0112) orient = static_cast<int>(v);
      });
      if (orientation) *orientation = orient;
      if (second == 0 || second == first) return {};
      uint32_t thumbAt = 0, thumbLen = 0;
      ifd(second, [&](uint16_t id, uint32_t v) {
        if (id == 0x0201) thumbAt = v;
        if (id == 0x0202) thumbLen = v;
      });
      const auto thumb = tiff->sub(thumbAt, thumbLen);
      if (!thumb || thumbLen < 4 || !thumb->startsWith("\xFF\xD8")) return {};
      return *thumb;
    }
    at += 2ull + len;
  }
  return {};
}

QImage DecodePicture(ByteView b, uint32_t type, int maxSide, std::string* why, QSize* original) {
  if (IsRawType(type)) {
    QImage img = RawDecode(b, maxSide, why);
    if (original) *original = img.size();
    // A TIFF-based RAW file that the RAW decoder refuses may still be a plain TIFF.
    if (img.isNull() && HasPictureHeader(b)) img = QtDecode(b, maxSide, false, why, original);
    return img;
  }
  if (!HasPictureHeader(b)) return SetWhy(why, "the data does not begin like a picture"), QImage();
  return QtDecode(b, maxSide, false, why, original);
}

QImage DecodeThumbnail(ByteView b, uint32_t type, int side, std::string* why) {
  if (IsRawType(type)) return DecodePicture(b, type, side, why);
  if (!HasPictureHeader(b)) return SetWhy(why, "the data does not begin like a picture"), QImage();
  // Always the picture itself, never the camera's embedded thumbnail: a
  // photo whose data was overwritten keeps a perfect Exif thumbnail, and
  // users choose from these which photos survived.
  return QtDecode(b, side, true, why);
}

std::vector<uint8_t> EncodeJpeg(const QImage& image, int quality) {
  if (image.isNull()) return {};
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setQuality(quality);
  // JPEG has no transparency: it goes over white.
  QImage flat = image;
  if (image.hasAlphaChannel()) {
    flat = QImage(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < src.height(); ++y) {
      const QRgb* s = reinterpret_cast<const QRgb*>(src.constScanLine(y));
      QRgb* d = reinterpret_cast<QRgb*>(flat.scanLine(y));
      for (int x = 0; x < src.width(); ++x) {
        const int a = qAlpha(s[x]);
        d[x] = qRgb(qRed(s[x]) + 255 - a, qGreen(s[x]) + 255 - a, qBlue(s[x]) + 255 - a);
      }
    }
  }
  if (!writer.write(flat)) return {};
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace kestrun
