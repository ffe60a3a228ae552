// Fuzz entries for previews: the archive listings, the text decoding with
// the dump and the trimming, and the picture decoders behind thumbnails
// (Qt's image readers and the camera RAW library).
#include <cstddef>
#include <cstdint>

#include "base/ByteView.h"
#include "content/FileTypes.h"
#include "content/preview/Picture.h"
#include "content/preview/PreviewText.h"

using namespace kestrun;

// First byte: bit 0 picks RAR over ZIP, bit 1 the Chinese code page.
int FuzzArchiveListing(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView b(data + 1, size - 1);
  const bool chinese = (data[0] & 2) != 0;
  const std::u16string listing = ArchiveListing((data[0] & 1) ? kTypeRar : kTypeZip, b, u"ZipDetail", chinese);
  TrimPreviewText(listing);
  return 0;
}

// First byte: bit 0 the Chinese code page.
int FuzzDecodeText(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView b(data + 1, size - 1);
  const bool chinese = (data[0] & 1) != 0;
  TrimPreviewText(DecodeText(b, chinese));
  TrimPreviewText(AnsiToUtf16(b, chinese));
  const std::u16string dump = HexDump(b);
  if (dump.size() < kHexLineChars - 2) __builtin_trap();  // the header line is always there
  return 0;
}

// First byte picks the type the picture is decoded as; the rest is the file.
int FuzzPicture(const uint8_t* data, size_t size) {
  if (size < 1 || size > (4u << 20)) return 0;
  static constexpr uint32_t kTypes[] = {kTypeJpg, kTypePng, kTypeGif, kTypeBmp, kTypeTif, kTypeIco, kTypePsd, kTypeDng,
                                        kTypeCr2, kTypeNef, kTypeRaf, kTypeOrf};
  const uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const ByteView b(data + 1, size - 1);
  const QImage thumb = DecodeThumbnail(b, type, 118);
  if (!thumb.isNull() && (thumb.width() > 118 || thumb.height() > 118)) __builtin_trap();
  int orientation = 0;
  ExifThumbnail(b, &orientation);
  return 0;
}
