// Pictures for previews and thumbnails: which found files are pictures,
// decoding them with Qt's image readers (and the camera RAW library for
// RAW files), small thumbnails made cheaply (a JPEG decoded at a reduced
// scale, or its Exif thumbnail), and JPEG encoding. Every decoder works on
// bytes in memory with an allocation limit: a picture that claims more
// pixels than kMaxPicturePixels is refused before anything is allocated.
// Any thread; each call owns what it decodes.
#pragma once

#include <QImage>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteView.h"

namespace kestrun {

// 100 megapixels: more than any camera's photo, far less than a hostile header's claim.
constexpr int64_t kMaxPicturePixels = 100'000'000;

// Types shown as a picture in the preview window (PNG, GIF, JPEG, PSD, BMP,
// WMF, ANI, EMF, ICO, TIFF and the camera RAW types).
bool IsPictureType(uint32_t type);
// Camera RAW types (CR2, RAW, DNG, NEF, PEF, CRW, X3F, SR2, MEF, ARW, ORF, RAF).
bool IsRawType(uint32_t type);
// Whether the bytes begin like a picture file at all (checked before any decoder runs).
bool HasPictureHeader(ByteView b);

// The picture at no more than maxSide pixels on its longer side (0: its own
// size); a null image when it cannot be decoded. why, when given, gets the reason.
// original, when given, gets the picture's own size.
QImage DecodePicture(ByteView b, uint32_t type, int maxSide, std::string* why = nullptr, QSize* original = nullptr);
// The picture scaled so that its longer side is `side` pixels (smaller
// pictures keep their size), made the cheapest way the file allows.
QImage DecodeThumbnail(ByteView b, uint32_t type, int side, std::string* why = nullptr);
// The size a picture of w x h gets in a thumbnail of `side` pixels: the
// longer side becomes `side` when either is larger, the shorter follows the ratio.
QSize ThumbnailSize(int w, int h, int side);
// The JPEG thumbnail kept in an Exif block of a JPEG file; empty when none.
ByteView ExifThumbnail(ByteView jpeg, int* orientation = nullptr);

// JPEG bytes of a picture; empty when it cannot be encoded.
std::vector<uint8_t> EncodeJpeg(const QImage& image, int quality = 85);

}  // namespace kestrun
