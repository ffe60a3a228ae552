#include <memory>
#include <mutex>

#include "base/ByteView.h"
#include "base/Utf.h"
#include "content/Documents.h"
#include "content/FileTypes.h"
#include "content/preview/Picture.h"
#include "content/preview/Preview.h"
#include "content/preview/PreviewText.h"
#include "platform/Subprocess.h"

namespace kestrun {
namespace {

// The largest picture the preview window is handed; larger ones are scaled
// down while decoding (the window shows them fitted anyway).
constexpr int kPreviewPictureSide = 4096;
// Excel text is extracted up to this many characters.
constexpr size_t kExcelTextLimit = 16384;
// A clip's thumbnail is first tried from this much of its beginning.
constexpr uint64_t kVideoHeadBytes = 4 * 1048576;
// A PDF's text that takes longer than this is not waited for.
constexpr int kPdfHelperMs = 10000;

std::u16string Lang(const PreviewOptions& o, const char* key) {
  std::u16string t = o.lang ? o.lang(key) : std::u16string();
  if (t.empty()) t = Utf8ToUtf16(key);
  return t;
}

PreviewMessage TextMessage(std::u16string text) {
  PreviewMessage m;
  m.kind = kPreviewText;
  m.text = TrimPreviewText(std::move(text));
  m.textMode = true;
  return m;
}

bool IsOfficeType(uint32_t type) {
  return type == kTypeDoc || type == kTypeDocx || type == kTypeXlsx || type == kTypeXls || type == kTypePptx;
}

// The text of a PDF's first pages, from the PDF helper program: the PDF
// library runs in a process of its own, with its own limits.
std::u16string PdfText(ByteView b) {
  if (!b.startsWith("%PDF")) return {};
  static const std::string helper = platform::HelperProgram("kestrun-pdftext");
  std::string utf8;
  if (!platform::RunFilter(helper, b.data(), b.size(), utf8, 65536, kPdfHelperMs)) return {};
  return Utf8ToUtf16(utf8);
}

// The text of a document or an archive, empty when none can be had.
std::u16string DocumentText(uint32_t type, ByteView b, const PreviewOptions& o) {
  if (type == kTypeZip || type == kTypeRar) return ArchiveListing(type, b, Lang(o, "ZipDetail"), o.chinese);
  if (type == kTypePdf) return PdfText(b);
  if (!IsOfficeType(type)) return {};
  return Utf8ToUtf16(ExtractText(type, b, type == kTypeXls ? kExcelTextLimit : kPreviewTextUnits));
}

bool ReadAll(const PreviewRequest& r, const PreviewReader& read, uint64_t length, std::vector<uint8_t>& out) {
  out.assign(static_cast<size_t>(length), 0);
  const uint64_t got = read ? read(r, out.data(), length) : 0;
  if (got < length) return false;
  return true;
}

}  // namespace

bool IsVideoType(uint32_t type) {
  switch (type) {
    case kTypeMov: case kType3gp: case kTypeM4v: case kTypeMp4: case kType3g2: case kTypeQuickTimeUnlisted:
      return true;
    default:
      return false;
  }
}

PreviewRequest MakePreviewRequest(uint32_t kind, uint32_t slot, uint32_t id, uint64_t position, uint64_t size,
                                  uint32_t type, bool resident, std::string name) {
  PreviewRequest r;
  r.kind = kind;
  r.slot = slot;
  r.id = id;
  r.position = position;
  r.size = size;
  r.type = type == kNoType && HasTextExtension(name) ? kTypeH : type;
  r.resident = resident;
  r.name = std::move(name);
  return r;
}

PreviewMessage BuildPreview(const PreviewRequest& r, const PreviewReader& read, const PreviewOptions& o) {
  if (r.size == 0) return TextMessage(Lang(o, "EmptyFile"));
  const bool head = r.size > kPreviewWholeLimit;
  std::vector<uint8_t> bytes;
  if (head && IsVideoType(r.type)) {
    // A long clip is shown by its first picture where its beginning holds
    // one; the dump stays that of its first 1 MiB.
    if (ReadAll(r, read, kVideoHeadBytes, bytes)) {
      PreviewMessage m;
      m.picture = VideoPicture(bytes, r.type, kPreviewPictureSide);
      if (!m.picture.isNull()) {
        m.kind = static_cast<uint8_t>(r.type);
        m.pictureSize = m.picture.size();
        bytes.resize(kPreviewHeadBytes);
        m.raw = std::move(bytes);
        return m;
      }
    }
  }
  if (!ReadAll(r, read, head ? kPreviewHeadBytes : r.size, bytes)) {
    PreviewMessage m = TextMessage(Lang(o, "ReadDataFailed"));
    return m;
  }
  const ByteView b(bytes.data(), bytes.size());
  PreviewMessage m;
  m.textMode = OpensInTextMode(r.type);
  if (!head && r.type != kNoType) {
    if (IsPictureType(r.type)) {
      std::string why;
      m.picture = DecodePicture(b, r.type, kPreviewPictureSide, &why, &m.pictureSize);
      if (!m.picture.isNull()) {
        m.kind = static_cast<uint8_t>(r.type);
        m.raw = std::move(bytes);
        return m;
      }
      m.note = Lang(o, "CannotPreview");
    } else if (IsVideoType(r.type) && !(m.picture = VideoPicture(bytes, r.type, kPreviewPictureSide)).isNull()) {
      m.pictureSize = m.picture.size();
      m.kind = static_cast<uint8_t>(r.type);
      m.raw = std::move(bytes);
      return m;
    } else {
      std::u16string text;
      if (bytes.size() >= 1024) text = DocumentText(r.type, b, o);
      if (text.empty() && IsTextType(r.type)) text = DecodeText(b, o.chinese);
      if (text.empty() && m.textMode && !IsTextType(r.type)) {
        // A document or an archive whose text cannot be had is dumped, and says so.
        m.note = Lang(o, "CannotPreview");
      } else if (text.empty() && bytes.size() < kPreviewAnsiLimit) {
        text = AnsiToUtf16(b, o.chinese);
      }
      if (!text.empty()) {
        m.kind = kPreviewText;
        m.text = TrimPreviewText(std::move(text));
        m.raw = std::move(bytes);
        return m;
      }
    }
  }
  m.kind = kPreviewHex;
  m.textMode = false;
  m.text = HexDump(b);
  m.raw = std::move(bytes);
  return m;
}

Thumbnail BuildThumbnail(const PreviewRequest& r, const PreviewReader& read, const PreviewOptions& o) {
  Thumbnail t;
  const bool picture = IsPictureType(r.type), text = IsTextType(r.type);
  const bool document = IsOfficeType(r.type) || r.type == kTypeZip || r.type == kTypeRar || r.type == kTypePdf;
  const bool video = IsVideoType(r.type);
  if (!picture && !text && !document && !video) return t.why = "no thumbnail for this type", t;
  if (r.size == 0) return t.why = "the file is empty", t;
  const int side = std::max(16, o.thumbnailPixels);
  std::vector<uint8_t> bytes;
  // Text thumbnails need only the beginning of the file; a clip whose index
  // comes first has its first picture in its first few MiB, and only a clip
  // that gives none from there is read further.
  const uint64_t whole = std::min(r.size, kPreviewReadLimit);
  const uint64_t want = text ? std::min<uint64_t>(r.size, 65536) : video ? std::min(whole, kVideoHeadBytes) : whole;
  if (!ReadAll(r, read, want, bytes)) return t.why = "the data cannot be read", t;
  if (bytes.size() == r.size && HasContentCheck(r.type)) {
    const ContentCheckResult c = CheckContent(r.type, ByteView(bytes.data(), bytes.size()));
    t.content = c.verdict;
    t.contentCoversAll = c.coversAll;
  }
  QImage clip;
  if (video) {
    clip = VideoPicture(bytes, r.type, side);
    if (clip.isNull() && want < whole) {
      if (!ReadAll(r, read, whole, bytes)) return t.why = "the data cannot be read", t;
      clip = VideoPicture(bytes, r.type, side);
    }
  }
  const ByteView b(bytes.data(), bytes.size());
  if (picture || video) {
    QImage img = picture ? DecodeThumbnail(b, r.type, side, &t.why) : clip;
    if (img.isNull()) {
      if (t.why.empty()) t.why = "no picture in the video";
      return t;
    }
    t.jpeg = EncodeJpeg(img);
    if (t.jpeg.empty() || t.jpeg.size() > kPreviewWholeLimit) return t.jpeg.clear(), t.why = "cannot encode", t;
    t.ok = true;
    t.width = img.width();
    t.height = img.height();
    return t;
  }
  std::u16string s;
  if (document) {
    // Office documents only when they begin like their container.
    const bool container = b.startsWith("PK\x03\x04") || b.startsWith("PK\x05\x06") || b.startsWith("PK00") ||
                           b.startsWith("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    if (!IsOfficeType(r.type) || container) s = bytes.size() >= 1024 ? DocumentText(r.type, b, o) : std::u16string();
  } else {
    s = DecodeText(b, o.chinese);
  }
  s = TrimPreviewText(std::move(s));
  if (s.empty()) return t.why = "no text", t;
  t.ok = true;
  t.isText = true;
  t.text = std::move(s);
  return t;
}

}  // namespace kestrun
