/*
 * Checks the skin drawing code by reading back single pixels, regions and geometry. The stretch
 * and outline tests build tiny pictures in memory, so each expected colour can be worked out by
 * hand. The dialog background and archive tests load pictures by name instead, and so need the
 * skin lookup installed before they run. The dialog tests then check title buttons, edge hits and
 * the composed background, and the button test renders a widget and counts its text pixels.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "config/Config.h"
#include "ui/UiTestEnv.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinDialog.h"
#include "ui/ckctrl/StretchDC.h"

namespace kestrun::ui {
namespace {

// Fills with a single exact colour, so a test can compare pixels for equality instead of allowing
// a tolerance.
QImage Solid(QSize size, QColor c) {
  QImage img(size, QImage::Format_ARGB32);
  img.fill(c);
  return img;
}

TEST(SkinStretch, KeepsCornersStretchesEdgesAndRepeatsTheCentre) {
  QImage pic(3, 3, QImage::Format_RGB32);
  // Gives all nine pixels a different colour, so an output pixel shows which source pixel it came
  // from: (2, 1) is (200, 100, 50).
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) pic.setPixel(x, y, qRgb(x * 100, y * 100, 50));
  CStretchDC dc;
  ASSERT_TRUE(dc.SetPicture(pic));
  ASSERT_TRUE(dc.Stretch(200, 100));
  const QImage& out = dc.Result();
  ASSERT_EQ(out.size(), QSize(200, 100));
  EXPECT_EQ(out.pixel(0, 0), pic.pixel(0, 0));
  EXPECT_EQ(out.pixel(199, 0), pic.pixel(2, 0));
  EXPECT_EQ(out.pixel(0, 99), pic.pixel(0, 2));
  EXPECT_EQ(out.pixel(199, 99), pic.pixel(2, 2));
  EXPECT_EQ(out.pixel(100, 0), pic.pixel(1, 0));   // top edge along its length
  EXPECT_EQ(out.pixel(0, 50), pic.pixel(0, 1));    // left edge
  // A 3 x 3 picture has borders one pixel wide, so everything from (1, 1) to (198, 98) must be the
  // centre colour. The steps of 7 and 11 only sample that area.
  for (int y = 1; y < 99; y += 7)
    for (int x = 1; x < 199; x += 11) ASSERT_EQ(out.pixel(x, y), pic.pixel(1, 1)) << x << "," << y;

  // A refused size must leave the previous result in place, still 200 x 100.
  EXPECT_FALSE(dc.Stretch(0, 0));  // nothing happens
  EXPECT_EQ(dc.Result().size(), QSize(200, 100));
  // A picture made for a dense screen is stretched in pixels all the same:
  // its far corner lands in the far corner, not halfway.
  QImage dense = pic;
  dense.setDevicePixelRatio(2.0);
  ASSERT_TRUE(dc.SetPicture(dense));
  ASSERT_TRUE(dc.Stretch(200, 100));
  EXPECT_EQ(dc.Result().pixel(199, 99), pic.pixel(2, 2));
  EXPECT_EQ(dc.Result().pixel(150, 75), pic.pixel(1, 1));

  // A null picture is refused, and without a picture there is nothing to stretch, whatever the
  // size.
  CStretchDC empty;
  EXPECT_FALSE(empty.SetPicture(QImage()));
  EXPECT_FALSE(empty.Stretch(10, 10));
}

TEST(SkinStretch, OutlineLeavesOutTheKeyedPixels) {
  const QRgb key = qRgb(0, 255, 0);
  QImage pic = Solid({8, 6}, QColor(0x11, 0x22, 0x33));
  // Cut corners of one pixel, and a whole keyed bottom row.
  for (QPoint pt : {QPoint(0, 0), QPoint(7, 0), QPoint(0, 4), QPoint(7, 4)}) pic.setPixel(pt, key);
  for (int x = 0; x < 8; ++x) pic.setPixel(x, 5, key);
  const QRegion r = OutlineRegion(pic, key);
  for (QPoint pt : {QPoint(0, 0), QPoint(7, 0), QPoint(0, 4), QPoint(7, 4), QPoint(3, 5)}) EXPECT_FALSE(r.contains(pt)) << pt.x() << "," << pt.y();
  for (QPoint pt : {QPoint(1, 0), QPoint(0, 1), QPoint(7, 3), QPoint(4, 4)}) EXPECT_TRUE(r.contains(pt)) << pt.x() << "," << pt.y();
  // The rectangles of a QRegion never overlap, so their areas add up to the number of pixels kept.
  // Five unkeyed rows of 8 make 40, less the four corners makes 36.
  int area = 0;
  for (const QRect& rc : r) area += rc.width() * rc.height();
  EXPECT_EQ(area, 8 * 5 - 4);
  // The three bands are row 0 without its corners, rows 1 to 3 at full width, and row 4 without
  // its corners.
  EXPECT_LE(r.rectCount(), 3);  // equal rows joined into bands

  // Keyed pixels turn fully transparent, while the others keep both their colour and their opaque
  // alpha.
  const QImage keyed = KeyedOut(pic, key);
  EXPECT_EQ(qAlpha(keyed.pixel(0, 0)), 0);
  EXPECT_EQ(keyed.pixel(1, 1), pic.pixel(1, 1));
}

TEST(SkinDialog, TitleButtonsFollowTheBoxes) {
  CSkinDialogEx plain;
  EXPECT_TRUE(plain.TitleButton(CSkinDialogEx::kClose));
  EXPECT_FALSE(plain.TitleButton(CSkinDialogEx::kMaximise));
  EXPECT_FALSE(plain.TitleButton(CSkinDialogEx::kMinimise));
  ASSERT_TRUE(plain.TitleButton(CSkinDialogEx::kMenu));
  // The menu button exists from the start but is hidden. isVisibleTo asks whether it would show if
  // the dialog did, so the dialog itself need not be shown.
  EXPECT_FALSE(plain.TitleButton(CSkinDialogEx::kMenu)->isVisibleTo(&plain));

  CSkinDialogEx full(nullptr, SkinStyle{true, true, true});
  full.ShowMenuButton(true);
  full.resize(400, 300);
  full.show();  // a hidden window gets its size change when shown
  CSkinButton* close = full.TitleButton(CSkinDialogEx::kClose);
  CSkinButton* max = full.TitleButton(CSkinDialogEx::kMaximise);
  CSkinButton* min = full.TitleButton(CSkinDialogEx::kMinimise);
  CSkinButton* menu = full.TitleButton(CSkinDialogEx::kMenu);
  ASSERT_TRUE(close && max && min && menu);
  EXPECT_TRUE(menu->isVisibleTo(&full));
  // A row at the top right: close, then maximise, minimise and menu leftwards.
  EXPECT_EQ(close->size(), QSize(30, 30));
  // QRect::right() is x + width - 1, so 399 is the last column of a window 400 wide. The bottom()
  // check against the title band counts the same way.
  EXPECT_LE(close->geometry().right(), 399);
  EXPECT_GT(close->x(), 350);
  EXPECT_EQ(max->x(), close->x() - max->width());
  EXPECT_EQ(min->x(), max->x() - min->width());
  EXPECT_EQ(menu->x(), min->x() - menu->width());
  EXPECT_LT(close->geometry().bottom(), CSkinDialogEx::kTitleBand);

  full.ShowTitleButtons(false);
  EXPECT_FALSE(close->isVisibleTo(&full));
}

// HitEdges names the edges a press would drag, and an empty answer means that the press moves the
// window. A dialog with the default style must give the empty answer at every point, even in its
// corners.
TEST(SkinDialog, BodyPressMovesOrResizes) {
  CSkinDialogEx sizeable(nullptr, SkinStyle{true, true, true});
  sizeable.resize(400, 300);
  CSkinDialogEx fixed;
  fixed.resize(400, 300);
  const struct {
    QPoint at;
    Qt::Edges sizeableEdges;
  } cases[] = {
      {{396, 150}, Qt::RightEdge},  // 3 pixels inside the right edge
      {{200, 150}, {}},             // the middle moves
      {{2, 150}, Qt::LeftEdge},
      {{200, 298}, Qt::BottomEdge},
      {{394, 150}, {}},  // 5 pixels in: no longer the edge
      {{5, 5}, Qt::LeftEdge | Qt::TopEdge},
      {{394, 295}, Qt::RightEdge | Qt::BottomEdge},  // corners reach 7 pixels
  };
  // Corners reach further in than plain edges. x = 394 is 5 pixels from the last column, 399:
  // halfway down that is no edge, but at y = 295, 4 pixels from the bottom, it counts as the
  // corner.
  for (const auto& c : cases) {
    EXPECT_EQ(sizeable.HitEdges(c.at), c.sizeableEdges) << c.at.x() << "," << c.at.y();
    EXPECT_EQ(fixed.HitEdges(c.at), Qt::Edges()) << c.at.x() << "," << c.at.y();
  }
}

TEST(SkinDialog, MainBackgroundIsComposedAndCutToItsOutline) {
  CSkinDialogEx d(nullptr, SkinStyle{true, true, true});
  ASSERT_TRUE(d.SetBackground(QStringLiteral("Dlg/MainDlg.bmp")));
  d.resize(500, 400);
  d.SetTitle(QStringLiteral("Title"));
  const QImage& img = d.Composed();
  ASSERT_FALSE(img.isNull());
  // The image may hold more pixels than the window has units, so its size is compared after
  // dividing by its pixel ratio.
  EXPECT_EQ(img.deviceIndependentSize().toSize(), QSize(500, 400));
  const QRegion mask = d.mask();
  EXPECT_FALSE(mask.contains(QPoint(0, 0)));  // the rounded corners are cut
  EXPECT_FALSE(mask.contains(QPoint(499, 399)));
  EXPECT_TRUE(mask.contains(QPoint(250, 200)));
  EXPECT_TRUE(mask.contains(QPoint(250, 0)));
  // The banner keeps its height however tall the window is; the body is grey.
  const QImage px = img.convertToFormat(QImage::Format_RGB32);
  // pixel() takes real pixels, while the window is measured in units. At a ratio of 2 the point
  // (250, 60) is read at (500, 120).
  const qreal r = img.devicePixelRatio();
  // The body grey would give 241 + 241 = 482 here, so a sum below 400 shows that this point is not
  // the body colour.
  EXPECT_LT(qBlue(px.pixel(250 * r, 60 * r)) + qGreen(px.pixel(250 * r, 60 * r)), 400);
  EXPECT_EQ(QColor(px.pixel(250 * r, 300 * r)), QColor(0xF1, 0xF1, 0xF1));
}

TEST(SkinButtons, DisabledButtonShowsPictureThreeAndItsTextColour) {
  const QColor pics[4] = {Qt::darkBlue, Qt::darkCyan, Qt::darkMagenta, Qt::darkGray};
  auto pm = [](QColor c) { return QPixmap::fromImage(Solid({80, 40}, c)); };
  CSkinButton b(QStringLiteral("MMMM"));
  b.SetPixmaps(pm(pics[0]), pm(pics[1]), pm(pics[2]), pm(pics[3]));
  b.SetTextColors(QColor(255, 0, 0), QColor(0, 255, 0));
  // Large bold letters have solid insides. Smoothed edges blend with the picture and match neither
  // pure colour, so the count below relies on those insides.
  QFont f = b.font();
  f.setPixelSize(30);
  f.setBold(true);
  b.setFont(f);
  b.resize(80, 40);
  EXPECT_EQ(b.PictureState(), CSkinButton::kNormal);
  b.setEnabled(false);
  EXPECT_EQ(b.PictureState(), CSkinButton::kDisabled);
  // grab() renders the button without showing it. The conversion gives a plain format whose pixels
  // can be compared with qRgb values.
  const QImage shot = b.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(QColor(shot.pixel(1, 1)), pics[3]);
  int red = 0, green = 0;
  for (int y = 0; y < shot.height(); ++y)
    for (int x = 0; x < shot.width(); ++x) {
      const QRgb c = shot.pixel(x, y);
      // The comparison adds 1 for an exact match and 0 otherwise.
      red += c == qRgb(255, 0, 0);
      green += c == qRgb(0, 255, 0);
    }
  EXPECT_EQ(red, 0);
  EXPECT_GT(green, 10);

  // The button is still disabled here; only the choice of picture goes back to normal.
  b.SetKeepNormalWhenDisabled(true);
  EXPECT_EQ(b.PictureState(), CSkinButton::kNormal);
}

TEST(SkinArchive, HoldsEveryPictureAtBothSizes) {
  // The configuration comes from the shared test services, so InitUiServices must have run before
  // this test.
  const Config& cfg = test::App().config;
  for (const std::string& name : Config::SkinImageNames()) {
    if (name == "/") continue;  // the folder entry, not a picture
    const QString n = QString::fromStdString(name);
    const QImage one = SkinImage(n);
    const QImage two = SkinImage2x(n);
    ASSERT_FALSE(one.isNull()) << name;
    ASSERT_FALSE(two.isNull()) << name;
    EXPECT_EQ(two.size(), one.size() * 2) << name;
    EXPECT_TRUE(cfg.GetSkinImage(name)) << name;
  }
  // The scan animation is a strip of 32 frames of 48 x 48.
  EXPECT_EQ(SkinImage(QStringLiteral("Other/ScanAnim.bmp")).size(), QSize(32 * 48, 48));
  // Button pictures come with their key colour made transparent.
  const QPixmap close = SkinPixmap(QStringLiteral("Dlg/CloseNormal.bmp"));
  // The ratio of 2 means the pixmap carries the double-size picture and still lays out at the
  // single size.
  EXPECT_EQ(close.devicePixelRatio(), 2.0);
  EXPECT_EQ(qAlpha(close.toImage().pixel(0, 0)), 0);
}

}  // namespace
}  // namespace kestrun::ui
