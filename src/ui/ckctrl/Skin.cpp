/*
 * Turns named skin pictures into pixmaps, trying the double-size twin first and the plain picture
 * next, and keeps the results by name. SetSkinLookup must run before the first picture is asked
 * for, since without a lookup Decode returns a null image and SkinPixmap stores even that.
 * Installing a lookup empties the store, so misses are then tried afresh.
 */
#include "ui/ckctrl/Skin.h"

#include <QHash>
#include <algorithm>

#include "config/Config.h"
#include "ui/ckctrl/StretchDC.h"

namespace kestrun::ui {

namespace {
SkinLookup gLookup;
RoleFontLookup gRoleFont;
QHash<QString, QPixmap>& PixmapCache() {
  static QHash<QString, QPixmap> cache;
  return cache;
}

QImage Decode(const QString& name) {
  if (!gLookup) return {};
  auto bytes = gLookup(name.toStdString());
  if (!bytes) return {};
  QImage img;
  img.loadFromData(bytes->data(), static_cast<int>(bytes->size()));
  return img;
}

QString TwiceName(const QString& name) {
  QString hi = name;
  const int dot = hi.lastIndexOf(QLatin1Char('.'));
  hi.insert(dot < 0 || hi.indexOf(QLatin1Char('/'), dot) >= 0 ? hi.size() : dot, QStringLiteral("@2x"));
  return hi;
}
}  // namespace

void SetSkinLookup(SkinLookup lookup) {
  gLookup = std::move(lookup);
  PixmapCache().clear();
}

QImage SkinImage(const QString& name) { return Decode(name); }
QImage SkinImage2x(const QString& name) { return Decode(TwiceName(name)); }

QPixmap SkinPixmap(const QString& name) {
  auto& cache = PixmapCache();
  if (auto it = cache.constFind(name); it != cache.constEnd()) return *it;
  QPixmap result;
  QImage img = SkinImage2x(name);
  qreal ratio = 2.0;
  if (img.isNull()) {
    img = Decode(name);
    ratio = 1.0;
  }
  if (!img.isNull()) {
    result = QPixmap::fromImage(KeyedOut(img, qRgb(0xFF, 0x00, 0xFF)));
    // With ratio 2 a picture 200 pixels wide counts as 100 in layout.
    result.setDevicePixelRatio(ratio);
  }
  cache.insert(name, result);
  return result;
}

void SetRoleFontLookup(RoleFontLookup lookup) { gRoleFont = std::move(lookup); }

QFont SkinRoleFont(const char* role) {
  if (gRoleFont) return gRoleFont(role);
  QFont f(QStringLiteral("Noto Sans"));
  f.setStyleHint(QFont::SansSerif);
  f.setFamilies({QStringLiteral("Noto Sans"), QStringLiteral("Noto Sans CJK SC"), QStringLiteral("DejaVu Sans")});
  f.setPixelSize(std::max(9, GetFontHeight(role, false) * 3 / 4));
  return f;
}

}  // namespace kestrun::ui
