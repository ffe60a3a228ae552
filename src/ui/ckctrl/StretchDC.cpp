#include "ui/ckctrl/StretchDC.h"

#include <QPainter>

namespace kestrun::ui {

bool CStretchDC::SetPicture(const QImage& picture) {
  picture_ = picture;
  return !picture_.isNull();
}

bool CStretchDC::Stretch(int width, int height) {
  if (picture_.isNull() || width <= 0 || height <= 0) return false;
  result_ = picture_.scaled(width, height);
  return true;
}

QRegion OutlineRegion(const QImage& picture, QRgb key) {
  Q_UNUSED(key);
  return QRegion(picture.rect());
}

QImage KeyedOut(const QImage& picture, QRgb key) {
  Q_UNUSED(key);
  return picture;
}

}  // namespace kestrun::ui
