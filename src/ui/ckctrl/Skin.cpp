#include "ui/ckctrl/Skin.h"

namespace kestrun::ui {

namespace {
SkinLookup gLookup;
QImage Decode(const QString& name) {
  if (!gLookup) return {};
  auto bytes = gLookup(name.toStdString());
  if (!bytes) return {};
  QImage img;
  img.loadFromData(bytes->data(), static_cast<int>(bytes->size()));
  return img;
}
}  // namespace

void SetSkinLookup(SkinLookup lookup) { gLookup = std::move(lookup); }

QImage SkinImage(const QString& name) { return Decode(name); }

QPixmap SkinPixmap(const QString& name) {
  QString hi = name;
  const int dot = hi.lastIndexOf(QLatin1Char('.'));
  hi.insert(dot < 0 ? hi.size() : dot, QStringLiteral("@2x"));
  QImage img = Decode(hi);
  if (!img.isNull()) {
    QPixmap p = QPixmap::fromImage(img);
    p.setDevicePixelRatio(2.0);
    return p;
  }
  return QPixmap::fromImage(Decode(name));
}

}  // namespace kestrun::ui
