// Off-screen pictures: the nine-part stretch of a background (corners kept,
// edges stretched along their length, the centre both ways) and the window
// outline cut from the key colour.
#pragma once

#include <QImage>
#include <QRegion>

namespace kestrun::ui {

class CStretchDC {
 public:
  bool SetPicture(const QImage& picture);  // false for a null picture
  // Stretches to width x height; a size of 0 x 0 does nothing (false).
  bool Stretch(int width, int height);
  const QImage& Result() const { return result_; }

 private:
  QImage picture_;
  QImage result_;
};

// The pixels of picture whose colour is not key, joined row by row into runs.
QRegion OutlineRegion(const QImage& picture, QRgb key);

// A picture with its key colour made transparent (button pictures).
QImage KeyedOut(const QImage& picture, QRgb key);

}  // namespace kestrun::ui
