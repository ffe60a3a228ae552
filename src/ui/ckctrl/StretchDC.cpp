#include "ui/ckctrl/StretchDC.h"

#include <QPainter>
#include <algorithm>
#include <vector>

namespace kestrun::ui {

namespace {
QImage AsRgb32(const QImage& img) {
  if (img.format() == QImage::Format_ARGB32 || img.format() == QImage::Format_RGB32) return img;
  return img.convertToFormat(img.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
}
}  // namespace

bool CStretchDC::SetPicture(const QImage& picture) {
  picture_ = picture.isNull() ? QImage() : AsRgb32(picture);
  // The stretch works in pixels: a picture drawn for a dense screen would
  // otherwise have its parts painted at half their size.
  picture_.setDevicePixelRatio(1.0);
  result_ = QImage();
  return !picture_.isNull();
}

bool CStretchDC::Stretch(int width, int height) {
  if (picture_.isNull() || width <= 0 || height <= 0) return false;
  const int W = picture_.width(), H = picture_.height();
  // Corners are (W - 1) / 2 by (H - 1) / 2; a target smaller than two corners
  // gets smaller corners rather than overlapping ones.
  const int cw = std::min((W - 1) / 2, width / 2);
  const int ch = std::min((H - 1) / 2, height / 2);
  const int sx[3] = {0, cw, W - cw}, sw[3] = {cw, W - 2 * cw, cw};
  const int sy[3] = {0, ch, H - ch}, sh[3] = {ch, H - 2 * ch, ch};
  const int dx[3] = {0, cw, width - cw}, dw[3] = {cw, width - 2 * cw, cw};
  const int dy[3] = {0, ch, height - ch}, dh[3] = {ch, height - 2 * ch, ch};
  QImage out(width, height, picture_.format());
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (sw[c] <= 0 || sh[r] <= 0 || dw[c] <= 0 || dh[r] <= 0) continue;
      QImage part = picture_.copy(sx[c], sy[r], sw[c], sh[r]);
      // Each part is scaled on its own so no neighbouring pixel bleeds in.
      if (part.width() != dw[c] || part.height() != dh[r])
        part = part.scaled(dw[c], dh[r], Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      p.drawImage(dx[c], dy[r], part);
    }
  }
  p.end();
  result_ = out;
  return true;
}

QRegion OutlineRegion(const QImage& source, QRgb key) {
  if (source.isNull()) return {};
  const QImage picture = AsRgb32(source);
  const QRgb want = key & 0xFFFFFF;
  std::vector<QRect> rects;
  std::vector<std::pair<int, int>> band, runs;  // runs of the current row: [start, end)
  int bandTop = 0;
  auto flush = [&](int bottom) {
    for (auto [a, b] : band) rects.emplace_back(a, bandTop, b - a, bottom - bandTop);
  };
  for (int y = 0; y < picture.height(); ++y) {
    runs.clear();
    const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
    int x = 0;
    const int w = picture.width();
    while (x < w) {
      while (x < w && (row[x] & 0xFFFFFF) == want) ++x;
      const int start = x;
      while (x < w && (row[x] & 0xFFFFFF) != want) ++x;
      if (x > start) runs.emplace_back(start, x);
    }
    // Rows with the same runs join into one band.
    if (y == 0 || runs != band) {
      if (y > 0) flush(y);
      band = runs;
      bandTop = y;
    }
  }
  flush(picture.height());
  QRegion region;
  if (!rects.empty()) region.setRects(rects.data(), static_cast<int>(rects.size()));
  return region;
}

QImage KeyedOut(const QImage& picture, QRgb key) {
  if (picture.isNull()) return {};
  QImage out = picture.convertToFormat(QImage::Format_ARGB32);
  const QRgb want = key & 0xFFFFFF;
  for (int y = 0; y < out.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < out.width(); ++x)
      if ((row[x] & 0xFFFFFF) == want) row[x] = 0;
  }
  return out;
}

}  // namespace kestrun::ui
