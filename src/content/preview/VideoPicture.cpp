// The picture of an MP4/MOV/3GP video for its thumbnail and preview: the
// cover the file carries, else its first key picture, decoded.
//
// Every box: a 32-bit big-endian size (1: a 64-bit size follows the type;
// 0: to the end of its parent), a four-letter type, its body. Boxes read:
//
//   moov/trak/tkhd      offset  size  meaning (version 0; version 1 in brackets)
//                       0       1     version
//                       40 [52] 36    matrix a b u c d v x y w (16.16, u v w 2.30)
//                       76 [88] 4     width shown (16.16)
//                       80 [92] 4     height shown (16.16)
//   trak/mdia/hdlr      8       4     handler: "vide" for a video track
//   .../stbl/stsd       4       4     entry count, then sample entries (boxes):
//     avc1, hvc1, ...   8       78    visual fields, then child boxes: the
//                                     decoder's configuration in avcC or hvcC
//   stsz                4       4     one size for all samples (0: a table)
//                       8       4     sample count; 12: sizes (4 bytes each)
//   stz2                7       1     bits per size (4, 8, 16); 8: count; 12: sizes
//   stco / co64         4       4     chunk count; 8: chunk offsets (4 / 8 bytes)
//   stsc                4       4     entry count; 8: entries of 12 bytes: first
//                                     chunk (from 1), samples per chunk, entry index
//   stss                4       4     entry count; 8: key sample numbers (from 1)
//   udta/meta/ilst/covr/data  0  4    picture kind (13 JPEG, 14 PNG); 8: picture
//   udta/thmb, CNTH, uuid             a camera's JPEG thumbnail, near its start
//
// All offsets above are from the start of the box's body; the sample
// offsets in stco/co64 are from the start of the file.
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/ByteView.h"
#include "content/FileTypes.h"
#include "content/FrameCheck.h"
#include "content/preview/Picture.h"
#include "content/preview/Preview.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace kestrun {
namespace {

constexpr int kMaxDepth = 8;
constexpr uint32_t kMaxSample = 16u << 20;
constexpr uint32_t kMaxConfig = 1u << 20;
// A key picture later than this in its track is not looked for.
constexpr uint64_t kMaxKeySample = 1u << 16;
// Key pictures tried in turn when one will not decode.
constexpr int kKeyTries = 3;
constexpr int kMaxVideoTracks = 4;
constexpr int kMaxSideShown = 16384;

constexpr uint32_t Tag(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

struct Box {
  uint32_t type = 0;
  ByteView body;
  size_t start = 0;  // of the header, within the parent
};

// Reads the box at `at` of a parent; nothing when its header or its size
// does not fit inside the parent.
std::optional<Box> BoxAt(ByteView parent, size_t at) {
  const auto size32 = parent.be32(at), type = parent.be32(at + 4);
  if (!size32 || !type) return std::nullopt;
  uint64_t size = *size32, header = 8;
  const uint64_t left = parent.size() - at;
  if (size == 1) {
    const auto large = parent.be64(at + 8);
    if (!large || *large < 16) return std::nullopt;
    size = *large;
    header = 16;
  } else if (size == 0) {
    size = left;
  }
  if (size < header || size > left) return std::nullopt;
  const auto body = parent.sub(static_cast<size_t>(at + header), static_cast<size_t>(size - header));
  if (!body) return std::nullopt;
  return Box{*type, *body, at};
}

// Calls f(box) for every child in turn until it returns true; stops at the
// first box that does not fit.
template <typename F>
void ForEachBox(ByteView parent, F&& f) {
  size_t at = 0;
  while (at < parent.size()) {
    const auto box = BoxAt(parent, at);
    if (!box || f(*box)) return;
    at = static_cast<size_t>(box->body.data() - parent.data()) + box->body.size();
  }
}

std::optional<ByteView> Child(ByteView parent, uint32_t type) {
  std::optional<ByteView> found;
  ForEachBox(parent, [&](const Box& b) {
    if (b.type != type) return false;
    found = b.body;
    return true;
  });
  return found;
}

// A path of single children: moov -> "udta", "meta", ...; a meta box is a
// full box in MP4 files and a plain one in QuickTime files.
std::optional<ByteView> Path(ByteView from, std::initializer_list<uint32_t> types) {
  if (types.size() > kMaxDepth) return std::nullopt;
  std::optional<ByteView> at = from;
  for (uint32_t t : types) {
    at = Child(*at, t);
    if (!at) return std::nullopt;
    if (t == Tag("meta") && !at->startsWith("hdlr", 4)) at = at->from(4);
  }
  return at;
}

// The moov box: found by walking the top-level boxes; where a damaged box
// ends the walk early, by its type and a size that fits.
std::optional<ByteView> FindMoov(ByteView file) {
  std::optional<ByteView> moov;
  ForEachBox(file, [&](const Box& b) {
    if (b.type != Tag("moov")) return false;
    moov = b.body;
    return true;
  });
  if (moov) return moov;
  for (size_t at = 4; at + 12 <= file.size(); ++at) {
    const uint8_t* p = static_cast<const uint8_t*>(std::memchr(file.data() + at, 'm', file.size() - at - 8 + 1));
    if (!p) break;
    at = static_cast<size_t>(p - file.data());
    if (at < 4 || !file.startsWith("moov", at)) continue;
    const auto box = BoxAt(file, at - 4);
    if (box && box->body.size() >= 16 && (box->body.startsWith("mvhd", 4) || box->body.startsWith("trak", 4)))
      return box->body;
  }
  return std::nullopt;
}

// A picture from bytes that should hold a JPEG or a PNG file.
QImage EmbeddedPicture(ByteView b, int side) {
  if (b.startsWith("\xFF\xD8\xFF")) return DecodePicture(b, kTypeJpg, side);
  if (b.startsWith("\x89PNG")) return DecodePicture(b, kTypePng, side);
  return {};
}

// Embedded pictures decoded at most, per kind.
constexpr int kMostPictureTries = 4;

QImage Cover(ByteView moov, int side) {
  for (const auto& path : {Path(moov, {Tag("udta"), Tag("meta"), Tag("ilst"), Tag("covr")}),
                           Path(moov, {Tag("meta"), Tag("ilst"), Tag("covr")})}) {
    if (!path) continue;
    QImage found;
    int tries = 0;
    // A few pictures are tried, not every box a damaged or hostile file holds.
    ForEachBox(*path, [&](const Box& b) {
      if (b.type == Tag("data")) {
        ++tries;
        found = EmbeddedPicture(b.body.from(8), side);
      }
      return !found.isNull() || tries >= kMostPictureTries;
    });
    if (!found.isNull()) return found;
  }
  return {};
}

// A camera's JPEG thumbnail in the user data: a box of its own whose JPEG
// starts within its first bytes.
QImage CameraThumbnail(ByteView moov, int side) {
  const auto udta = Child(moov, Tag("udta"));
  if (!udta) return {};
  QImage found;
  int tries = 0;
  ForEachBox(*udta, [&](const Box& b) {
    if (b.type != Tag("thmb") && b.type != Tag("CNTH") && b.type != Tag("uuid")) return false;
    const ByteView head = b.body.sub(0, std::min<size_t>(b.body.size(), 64)).value_or(ByteView());
    for (size_t i = 0; i + 3 <= head.size(); ++i)
      if (head.startsWith("\xFF\xD8\xFF", i)) {
        ++tries;
        found = EmbeddedPicture(b.body.from(i), side);
        break;
      }
    return !found.isNull() || tries >= kMostPictureTries;
  });
  return found;
}

// What the picture of one video track needs from its boxes.
struct VideoTrack {
  AVCodecID codec = AV_CODEC_ID_NONE;
  ByteView config;                      // avcC / hvcC body
  int shownWidth = 0, shownHeight = 0;  // tkhd, before the matrix
  int matrix[4] = {1, 0, 0, 1};         // a b c d when a quarter turn or a mirror; identity otherwise
  ByteView stsz, stz2, stco, co64, stsc, stss;
};

// The tkhd's size shown and its matrix, when the matrix only turns or mirrors.
void ReadTkhd(ByteView tkhd, VideoTrack& t) {
  const bool v1 = tkhd.u8(0).value_or(0) == 1;
  const size_t matrixAt = v1 ? 52 : 40, sizeAt = v1 ? 88 : 76;
  const auto w = tkhd.be32(sizeAt), h = tkhd.be32(sizeAt + 4);
  if (w && h && (*w >> 16) > 0 && (*h >> 16) > 0 && (*w >> 16) <= kMaxSideShown && (*h >> 16) <= kMaxSideShown) {
    t.shownWidth = static_cast<int>(*w >> 16);
    t.shownHeight = static_cast<int>(*h >> 16);
  }
  int m[4];
  const size_t at[4] = {0, 4, 12, 16};
  for (int i = 0; i < 4; ++i) {
    const auto v = tkhd.be32(matrixAt + at[i]);
    if (!v) return;
    if (*v == 0) m[i] = 0;
    else if (*v == 0x10000) m[i] = 1;
    else if (*v == 0xFFFF0000) m[i] = -1;
    else return;  // scaled or sheared: shown as stored
  }
  // A quarter-turn or mirror matrix has one ±1 in each row and column.
  if ((m[0] != 0) == (m[1] != 0) || (m[0] != 0) != (m[3] != 0) || (m[1] != 0) != (m[2] != 0)) return;
  std::copy(m, m + 4, t.matrix);
}

// The decoder's configuration from the first sample entry that has one.
bool ReadSampleEntry(ByteView stsd, VideoTrack& t) {
  const auto count = stsd.be32(4);
  if (!count || *count == 0) return false;
  bool found = false;
  ForEachBox(stsd.from(8), [&](const Box& entry) {
    // Encrypted entries ("encv") hold nothing the decoder could use.
    if (entry.type == Tag("encv")) return false;
    ForEachBox(entry.body.from(78), [&](const Box& c) {
      if (c.type == Tag("avcC")) t.codec = AV_CODEC_ID_H264;
      else if (c.type == Tag("hvcC")) t.codec = AV_CODEC_ID_HEVC;
      else return false;
      t.config = c.body;
      return found = true;
    });
    return found;
  });
  return found && !t.config.empty() && t.config.size() <= kMaxConfig;
}

std::optional<VideoTrack> ReadTrack(ByteView trak) {
  const auto hdlr = Path(trak, {Tag("mdia"), Tag("hdlr")});
  if (!hdlr || !hdlr->startsWith("vide", 8)) return std::nullopt;
  const auto stbl = Path(trak, {Tag("mdia"), Tag("minf"), Tag("stbl")});
  if (!stbl) return std::nullopt;
  VideoTrack t;
  if (const auto tkhd = Child(trak, Tag("tkhd"))) ReadTkhd(*tkhd, t);
  const auto stsd = Child(*stbl, Tag("stsd"));
  if (!stsd || !ReadSampleEntry(*stsd, t)) return std::nullopt;
  const auto get = [&](const char (&name)[5]) { return Child(*stbl, Tag(name)).value_or(ByteView()); };
  t.stsz = get("stsz");
  t.stz2 = get("stz2");
  t.stco = get("stco");
  t.co64 = get("co64");
  t.stsc = get("stsc");
  t.stss = get("stss");
  return t;
}

// The sample sizes of stsz or stz2.
class SampleSizes {
 public:
  explicit SampleSizes(const VideoTrack& t) {
    if (t.stsz.size() >= 12) {
      view_ = t.stsz;
      fixed_ = *t.stsz.be32(4);
      count_ = *t.stsz.be32(8);
      bits_ = 32;
      if (fixed_ == 0 && uint64_t{count_} * 4 > t.stsz.size() - 12) count_ = 0;
    } else if (t.stz2.size() >= 12) {
      view_ = t.stz2;
      bits_ = *t.stz2.u8(7);
      count_ = *t.stz2.be32(8);
      if ((bits_ != 4 && bits_ != 8 && bits_ != 16) || (uint64_t{count_} * bits_ + 7) / 8 > t.stz2.size() - 12)
        count_ = 0;
    }
  }
  uint32_t count() const { return count_; }
  // Size of sample n (from 1), n <= count().
  uint32_t size(uint64_t n) const {
    if (fixed_) return fixed_;
    const uint64_t i = n - 1;
    switch (bits_) {
      case 32: return view_.be32(static_cast<size_t>(12 + 4 * i)).value_or(0);
      case 16: return view_.be16(static_cast<size_t>(12 + 2 * i)).value_or(0);
      case 8: return view_.u8(static_cast<size_t>(12 + i)).value_or(0);
      default: {
        const uint8_t b = view_.u8(static_cast<size_t>(12 + i / 2)).value_or(0);
        return i % 2 ? b & 0x0F : b >> 4;
      }
    }
  }

 private:
  ByteView view_;
  uint32_t fixed_ = 0, count_ = 0;
  int bits_ = 0;
};

// The n-th key sample's number (from 1); 0 when there is none. Without an
// stss every sample is a key sample.
uint64_t KeySample(const VideoTrack& t, uint32_t n) {
  if (t.stss.empty()) return n + 1;
  const auto count = t.stss.be32(4);
  if (!count || n >= *count) return 0;
  return t.stss.be32(8 + 4ull * n).value_or(0);
}

// Where sample `n` (from 1) lies in the file and its size; nothing when
// the tables do not say it consistently.
bool SampleExtent(const VideoTrack& t, uint64_t n, uint64_t& offset, uint32_t& size) {
  const SampleSizes sizes(t);
  if (n == 0 || n > kMaxKeySample || n > sizes.count()) return false;
  const bool wide = t.stco.empty();
  const ByteView co = wide ? t.co64 : t.stco;
  const auto chunks = co.be32(4), entries = t.stsc.be32(4);
  if (!chunks || !entries || *chunks == 0 || *entries == 0) return false;
  if (uint64_t{*chunks} * (wide ? 8 : 4) > co.size() - 8 || uint64_t{*entries} * 12 > t.stsc.size() - 8) return false;
  uint64_t first = 1;  // the first sample of the run of chunks
  for (uint32_t i = 0; i < *entries; ++i) {
    const uint32_t chunk = t.stsc.be32(8 + 12ull * i).value_or(0);
    const uint32_t perChunk = t.stsc.be32(12 + 12ull * i).value_or(0);
    if (chunk == 0 || perChunk == 0 || chunk > *chunks) return false;
    if (i == 0 && chunk != 1) return false;
    uint64_t end = uint64_t{*chunks} + 1;
    if (i + 1 < *entries) {
      const uint32_t next = t.stsc.be32(8 + 12ull * (i + 1)).value_or(0);
      if (next <= chunk) return false;
      end = std::min<uint64_t>(end, next);
    }
    const uint64_t samples = (end - chunk) * perChunk;
    if (n - first < samples) {
      const uint64_t inRun = n - first, c = chunk + inRun / perChunk, firstInChunk = first + inRun / perChunk * perChunk;
      const auto at = wide ? co.be64(static_cast<size_t>(8 + 8 * (c - 1)))
                           : std::optional<uint64_t>(co.be32(static_cast<size_t>(8 + 4 * (c - 1))));
      if (!at || !*at) return false;
      offset = *at;
      for (uint64_t s = firstInChunk; s < n; ++s) {
        offset += sizes.size(s);
        if (offset < *at) return false;
      }
      size = sizes.size(n);
      return size > 0 && size <= kMaxSample;
    }
    first += samples;
    if (first > sizes.count()) return false;
  }
  return false;
}

// YUV to RGB for the decoder's common 8-bit and 10-bit planar layouts, one
// pixel in `step` across and down; a null image for other layouts.
QImage FrameToImage(const AVFrame* f, int step) {
  const AVPixelFormat fmt = static_cast<AVPixelFormat>(f->format);
  int cx = 1, cy = 1;  // chroma subsampling shifts
  int depth = 8;
  bool full = f->color_range == AVCOL_RANGE_JPEG, interleaved = false, gray = false;
  switch (fmt) {
    case AV_PIX_FMT_YUVJ420P: full = true; [[fallthrough]];
    case AV_PIX_FMT_YUV420P: break;
    case AV_PIX_FMT_YUVJ422P: full = true; [[fallthrough]];
    case AV_PIX_FMT_YUV422P: cy = 0; break;
    case AV_PIX_FMT_YUVJ444P: full = true; [[fallthrough]];
    case AV_PIX_FMT_YUV444P: cx = cy = 0; break;
    case AV_PIX_FMT_NV12: interleaved = true; break;
    case AV_PIX_FMT_GRAY8: gray = true; break;
    case AV_PIX_FMT_YUV420P10LE: depth = 10; break;
    case AV_PIX_FMT_YUV422P10LE: depth = 10, cy = 0; break;
    case AV_PIX_FMT_YUV444P10LE: depth = 10, cx = cy = 0; break;
    default: return {};
  }
  const int w = f->width, h = f->height;
  if (w <= 0 || h <= 0 || step < 1 || !f->data[0] || f->linesize[0] <= 0) return {};
  if (!gray && (!f->data[1] || f->linesize[1] <= 0 || (!interleaved && (!f->data[2] || f->linesize[2] <= 0))))
    return {};
  // Kr and Kb of the matrix the frame says it uses; BT.601 when it says none.
  double kr = 0.299, kb = 0.114;
  if (f->colorspace == AVCOL_SPC_BT709) kr = 0.2126, kb = 0.0722;
  else if (f->colorspace == AVCOL_SPC_BT2020_NCL || f->colorspace == AVCOL_SPC_BT2020_CL) kr = 0.2627, kb = 0.0593;
  const double kg = 1 - kr - kb;
  const double ys = full ? 1.0 : 255.0 / 219.0, cs = full ? 1.0 : 255.0 / 224.0;
  // 16.16 fixed point.
  const auto fx = [](double v) { return static_cast<int>(v * 65536 + (v < 0 ? -0.5 : 0.5)); };
  const int cy1 = fx(ys), crv = fx(2 * (1 - kr) * cs), cbu = fx(2 * (1 - kb) * cs);
  const int cgu = fx(2 * kb * (1 - kb) / kg * cs), cgv = fx(2 * kr * (1 - kr) / kg * cs);
  const int yOff = full ? 0 : 16;
  const int shift = depth - 8;
  const auto sample = [&](int plane, int x, int y) -> int {
    const uint8_t* row = f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane];
    if (depth == 8) return row[x];
    return std::min(255, (row[2 * x] | (row[2 * x + 1] << 8)) >> shift);
  };
  const int ow = (w + step - 1) / step, oh = (h + step - 1) / step;
  QImage img(ow, oh, QImage::Format_RGB32);
  if (img.isNull()) return {};
  const auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  for (int oy = 0; oy < oh; ++oy) {
    const int y = oy * step;
    QRgb* out = reinterpret_cast<QRgb*>(img.scanLine(oy));
    for (int ox = 0; ox < ow; ++ox) {
      const int x = ox * step;
      const int luma = (sample(0, x, y) - yOff) * cy1;
      int u = 0, v = 0;
      if (interleaved) {
        const uint8_t* row = f->data[1] + static_cast<ptrdiff_t>(y >> 1) * f->linesize[1];
        u = row[(x >> 1) * 2] - 128;
        v = row[(x >> 1) * 2 + 1] - 128;
      } else if (!gray) {
        u = sample(1, x >> cx, y >> cy) - 128;
        v = sample(2, x >> cx, y >> cy) - 128;
      }
      const int r = (luma + crv * v + 32768) >> 16;
      const int g = (luma - cgu * u - cgv * v + 32768) >> 16;
      const int b = (luma + cbu * u + 32768) >> 16;
      out[ox] = qRgb(clamp(r), clamp(g), clamp(b));
    }
  }
  return img;
}

// The first picture the decoder gives for one sample.
QImage DecodeSample(const VideoTrack& t, const uint8_t* data, uint32_t size, int side, QSize* coded) {
  // Damaged clips make the decoder complain: never on the terminal.
  QuietDecoderLog();
  const AVCodec* codec = avcodec_find_decoder(t.codec);
  if (!codec) return {};
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return {};
  QImage img;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(t.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (ctx->extradata) {
    std::memcpy(ctx->extradata, t.config.data(), t.config.size());
    ctx->extradata_size = static_cast<int>(t.config.size());
    ctx->thread_count = 1;
    // A hostile parameter set claims pictures no camera makes.
    ctx->max_pixels = kMaxPicturePixels;
    if (avcodec_open2(ctx, codec, nullptr) >= 0 && (pkt = av_packet_alloc()) && (frame = av_frame_alloc()) &&
        av_new_packet(pkt, static_cast<int>(size)) >= 0) {
      std::memcpy(pkt->data, data, size);
      pkt->flags |= AV_PKT_FLAG_KEY;
      bool got = false;
      if (avcodec_send_packet(ctx, pkt) >= 0) {
        got = avcodec_receive_frame(ctx, frame) >= 0;
        if (!got && avcodec_send_packet(ctx, nullptr) >= 0) got = avcodec_receive_frame(ctx, frame) >= 0;
      }
      if (got && !(frame->flags & AV_FRAME_FLAG_CORRUPT) && frame->width > 0 && frame->height > 0) {
        // Converted at about twice the size wanted, then smoothed down.
        int step = 1;
        if (side > 0) step = std::max(1, std::max(frame->width, frame->height) / (2 * side));
        img = FrameToImage(frame, step);
        *coded = QSize(frame->width, frame->height);
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return img;
}

// The picture as the track shows it: stretched to the tkhd's shape when the
// pixels are not square, fitted into `side`, turned by the matrix.
QImage Shown(QImage img, QSize coded, const VideoTrack& t, int side) {
  int w = coded.width(), h = coded.height();
  if (t.shownWidth > 0 && t.shownHeight > 0) {
    const double shape = double(t.shownWidth) / t.shownHeight, own = double(w) / h;
    // Shapes far from the picture's own are damage, not pixel aspect; some
    // writers give a turned track the size it has after the turn.
    const bool turnedSize = t.matrix[0] == 0 && std::abs(shape * own - 1) < 0.01;
    if (!turnedSize && shape < own * 4 && shape > own / 4 && std::abs(shape / own - 1) > 0.01) {
      if (shape > own) w = std::min(kMaxSideShown, static_cast<int>(h * shape + 0.5));
      else h = std::min(kMaxSideShown, static_cast<int>(w / shape + 0.5));
    }
  }
  const QSize fit = side > 0 ? ThumbnailSize(w, h, side) : QSize(w, h);
  if (img.size() != fit) img = img.scaled(fit, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  const int* m = t.matrix;
  if (m[0] != 1 || m[1] != 0 || m[2] != 0 || m[3] != 1)
    img = img.transformed(QTransform(m[0], m[1], m[2], m[3], 0, 0));
  return img;
}

QImage TrackPicture(ByteView file, const VideoTrack& t, int side) {
  for (uint32_t k = 0; k < kKeyTries; ++k) {
    const uint64_t n = KeySample(t, k);
    uint64_t offset = 0;
    uint32_t size = 0;
    if (n == 0 || !SampleExtent(t, n, offset, size)) return {};
    // A file cut short before the sample's end has none of the later ones either.
    if (offset > file.size() || size > file.size() - offset) return {};
    QSize coded;
    QImage img = DecodeSample(t, file.data() + offset, size, side, &coded);
    if (!img.isNull()) return Shown(std::move(img), coded, t, side);
  }
  return {};
}

}  // namespace

QImage VideoPicture(const std::vector<uint8_t>& bytes, uint32_t, int side) {
  const ByteView file(bytes.data(), bytes.size());
  const auto moov = FindMoov(file);
  if (!moov) return {};
  if (side < 0) side = 0;
  if (QImage cover = Cover(*moov, side); !cover.isNull()) return cover;
  // A camera's thumbnail is small: it serves when it is as large as asked,
  // or when the video's own picture cannot be had.
  QImage camera = CameraThumbnail(*moov, side);
  if (!camera.isNull() && side > 0 && std::max(camera.width(), camera.height()) >= side) return camera;
  int tracks = 0;
  QImage found;
  ForEachBox(*moov, [&](const Box& b) {
    if (b.type != Tag("trak")) return false;
    const auto track = ReadTrack(b.body);
    if (!track) return false;
    found = TrackPicture(file, *track, side);
    return !found.isNull() || ++tracks >= kMaxVideoTracks;
  });
  return found.isNull() ? camera : found;
}

}  // namespace kestrun
