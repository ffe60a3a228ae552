// kestrun-skin OUTDIR
//
// Draws every skin picture of the program into OUTDIR/Kestrun/<name>, once at
// its logical size and once at twice that size ("Dlg/MainDlg@2x.bmp"). The
// pictures are PNG data whatever their names end with. Nothing is painted as
// text, so no font is baked into the skin; the windows draw their own texts.
//
// Three kinds of picture:
//  - window backgrounds: opaque, the area outside the rounded outline painted
//    in the outline key 0x00FF00 (the window region is cut from it);
//  - button and decoration pictures: fully transparent pixels carry the key
//    colour 0xFF00FF (with alpha 0), antialiased edges keep their alpha;
//  - icons (.png names): plain alpha.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "Icons.h"
#include "ui/ckctrl/Palette.h"

using namespace skinart;
using namespace kestrun::ui::palette;

namespace {

// The palette.
const QColor kAccentTint(0xEA, 0xF2, 0xFD);
const QColor kAccentOnFill(0x55, 0x9A, 0xF1);  // a lighter square on an accent card
const QColor kSlate(0x5B, 0x6B, 0x7F);
const QColor kSlateHover(0x6B, 0x7C, 0x91);
const QColor kSlateDown(0x4A, 0x58, 0x6A);
const QColor kCardBorder(0xE1, 0xE4, 0xE8);
const QColor kBannerTop(0x16, 0x38, 0x6E);
const QColor kBannerBottom(0x19, 0x78, 0x8C);
// Both keys are QRgb values laid out as 0xAARRGGBB. This one has alpha FF because window pictures
// are saved without an alpha channel.
constexpr QRgb kOutlineKey = 0xFF00FF00;
constexpr QRgb kPictureKey = 0x00FF00FF;  // alpha 0: invisible even where nobody keys it out

// Selects how Finish treats transparent pixels: Window turns them into the outline key or makes
// them opaque, Keyed writes the picture key where alpha is 0, and Icon leaves the pixels as drawn.
enum class Kind { Window, Keyed, Icon };

// One picture to produce. size is the logical size, and draw paints in logical units at either
// scale, so the coordinates in a drawing function have to agree with the size given to it in
// AllArt.
struct Art {
  QString name;
  QSize size;
  Kind kind;
  std::function<void(QPainter&)> draw;
};

// A radius of half the side gives a circle or a pill shape, and a radius of 0 gives a plain
// rectangle.
QPainterPath Rounded(const QRectF& r, qreal radius) {
  QPainterPath path;
  path.addRoundedRect(r, radius, radius);
  return path;
}

// A card with a 1-pixel (or wider) border kept crisp on the pixel grid.
void Card(QPainter& p, QRectF r, qreal radius, QColor fill, QColor border = QColor(), qreal bw = 1.0) {
  // The pen and brush are restored at the end, so a caller that has set its own pen can draw a
  // card and carry on.
  p.save();
  if (border.isValid()) {
    p.setPen(Qt::NoPen);
    p.setBrush(border);
    p.drawPath(Rounded(r, radius));
    p.setBrush(fill);
    // The border is what remains visible of the larger shape around this smaller one. The radius
    // shrinks with the inset so both curves share a centre: a 250 x 52 card with radius 8 and bw 1
    // gets a 248 x 50 inside with radius 7. The lower limit of 0.5 keeps the radius positive when
    // bw reaches or exceeds it.
    p.drawPath(Rounded(r.adjusted(bw, bw, -bw, -bw), std::max<qreal>(0.5, radius - bw)));
  } else {
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(Rounded(r, radius));
  }
  p.restore();
}

QString TwiceName(const QString& name) {
  QString hi = name;
  const int dot = hi.lastIndexOf(QLatin1Char('.'));
  hi.insert(dot < 0 ? hi.size() : dot, QStringLiteral("@2x"));
  return hi;
}

// Turns the painted image into the form that is saved: applies the key colours for the given kind
// and drops the alpha channel where no pixel needs it.
QImage Finish(QImage img, Kind kind) {
  // Painting used premultiplied alpha, where a colour cannot exceed its alpha. Straight alpha is
  // needed here, both to store the key colour in a pixel with alpha 0 and to get the full colour
  // of a half-covered edge pixel back.
  img = img.convertToFormat(QImage::Format_ARGB32);
  bool partial = false;
  for (int y = 0; y < img.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < img.width(); ++x) {
      const int a = qAlpha(row[x]);
      // Coverage is rounded at one half: alpha 127 becomes the key, while alpha 128 becomes the
      // pixel's own colour at full opacity. A window drawing therefore has to paint everything
      // that should stay visible at alpha 128 or more.
      if (kind == Kind::Window) {
        // The window region is all or nothing: no pixel may blend with the key.
        row[x] = a < 128 ? kOutlineKey : (row[x] | 0xFF000000);
      } else if (kind == Kind::Keyed && a == 0) {
        row[x] = kPictureKey;
      } else if (a != 255) {
        // For an icon, alpha 0 lands here as well, so a single clear pixel is enough to keep the
        // alpha channel.
        partial = true;
      }
    }
  }
  // By now each pixel of a window picture has alpha 255, so nothing is lost with the channel. A
  // keyed picture keeps its channel even if it is opaque throughout.
  if (kind == Kind::Window) return img.convertToFormat(QImage::Format_RGB32);
  if (kind == Kind::Icon && !partial) return img.convertToFormat(QImage::Format_RGB32);
  return img;
}

// Paints one picture at a whole-number scale. The drawing runs again for each scale instead of
// enlarging pixels, so curves and lines in the double-size picture are as sharp as in the small
// one.
QImage Render(const Art& art, int scale) {
  QImage img(art.size * scale, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined data. Clearing it gives the pixels no drawing touches alpha 0,
  // which Finish relies on to place the keys.
  img.fill(Qt::transparent);
  {
    // The painter lives in its own block so that it has ended before the image is handed to
    // Finish.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.scale(scale, scale);
    art.draw(p);
  }
  return Finish(img, art.kind);
}

// ---- windows --------------------------------------------------------------

// The main window: one banner band at the top (the title-bar buttons sit in
// it, the program's name is drawn across it), grey body. Drawn small: the
// nine-part stretch grows it, and its top corners hold the whole banner.
void MainDlg(QPainter& p) {
  const QRectF r(0, 0, 61, 171);
  p.setPen(Qt::NoPen);
  // The clip stays on for the whole drawing, so the banner, which is filled as a plain rectangle,
  // also gets the rounded top corners.
  p.setClipPath(Rounded(r, 7));
  p.fillRect(r, QColor(0xB9, 0xC0, 0xC9));
  p.setBrush(kPage);
  // Inset by one pixel, the page colour leaves the grey fill visible as an outline. The banner is
  // painted later over the full width, so the outline shows only beside and below the body.
  p.drawPath(Rounded(r.adjusted(1, 1, -1, -1), 6));
  QLinearGradient g(0, 0, 0, 83);
  g.setColorAt(0, kBannerTop);
  g.setColorAt(1, kBannerBottom);
  p.fillRect(QRectF(0, 0, r.width(), 83), g);
  // A faint dark line on the banner's last row, y = 82, separates it from the body. It has to come
  // after the gradient or it would be covered.
  p.fillRect(QRectF(0, 82, r.width(), 1), QColor(0, 0, 0, 30));
}

// Built in the same order as MainDlg: outline colour, inset body, then a full-width header over
// both. The header takes rows 0 to 34, the last of them in the darker accent.
void ChildDlg(QPainter& p) {
  const QRectF r(0, 0, 41, 81);
  p.setPen(Qt::NoPen);
  p.setClipPath(Rounded(r, 6));
  p.fillRect(r, QColor(0xB4, 0xBC, 0xC7));
  p.setBrush(Qt::white);
  p.drawPath(Rounded(r.adjusted(1, 1, -1, -1), 5));
  p.fillRect(QRectF(0, 0, r.width(), 35), kAccent);
  p.fillRect(QRectF(0, 34, r.width(), 1), kAccentDown);
}

// ---- title-bar buttons ------------------------------------------------------

enum class Glyph { Close, Max, Min, Menu };

// State 0 is normal, 1 is pointer over and 2 is pressed, the order of titleStates in AllArt. In
// state 0 only the glyph is painted, so whatever lies under the button shows through.
void TitleButton(QPainter& p, Glyph glyph, int state) {
  const QRectF cell(2, 2, 26, 26);
  if (state > 0) {
    QColor fill = glyph == Glyph::Close ? (state == 1 ? QColor(0xE5, 0x48, 0x4D) : QColor(0xC4, 0x35, 0x3A))
                                        : QColor(255, 255, 255, state == 1 ? 48 : 28);
    Card(p, cell, 5, fill);
  }
  // A line of width 1 centred on a half coordinate fills exactly one pixel row or column: y = 15.5
  // covers 15 to 16. That keeps the Max and Min glyphs sharp with antialiasing on.
  QPen pen(Qt::white, 1.0, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (glyph) {
    case Glyph::Close:
      // Diagonals look thinner than straight lines, so the cross gets a wider pen. The painter
      // holds its own copy of the pen, so the changed one has to be set again.
      pen.setWidthF(1.3);
      pen.setCapStyle(Qt::RoundCap);
      p.setPen(pen);
      p.drawLine(QPointF(10.5, 10.5), QPointF(19.5, 19.5));
      p.drawLine(QPointF(19.5, 10.5), QPointF(10.5, 19.5));
      break;
    case Glyph::Max:
      p.drawRect(QRectF(10.5, 10.5, 9, 9));
      break;
    case Glyph::Min:
      p.drawLine(QPointF(10.5, 15.5), QPointF(19.5, 15.5));
      break;
    case Glyph::Menu:
      for (qreal y : {10.5, 15.0, 19.5}) p.drawLine(QPointF(10.5, y), QPointF(19.5, y));
      break;
  }
}

// ---- cards and buttons ------------------------------------------------------

// Mode buttons: a card with the mode's icon at the left; the window writes
// the mode name from x = 60.
void ModeCard(QPainter& p, Icon icon, bool selected) {
  // The card leaves 3 clear rows above and below in the 58-row picture. Its middle is y = 29, and
  // the icon square (11 to 47), the icon (17 to 41) and the arrow tip are centred on that line.
  const QRectF card(0, 3, 250, 52);
  if (selected) {
    Card(p, card, 8, kAccent, QColor(0x2A, 0x74, 0xD8));
    Card(p, QRectF(12, 11, 36, 36), 8, kAccentOnFill);
    // The last colour passed is that of the small square, not of the card, because the square is
    // what lies directly under the icon.
    DrawIcon(p, icon, QRectF(18, 17, 24, 24), Qt::white, kAccentOnFill, 1.7);
    QPen pen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.drawPolyline(QPolygonF({QPointF(229, 24), QPointF(234, 29), QPointF(229, 34)}));
  } else {
    Card(p, card, 8, Qt::white, kCardBorder);
    Card(p, QRectF(12, 11, 36, 36), 8, kAccentTint);
    DrawIcon(p, icon, QRectF(18, 17, 24, 24), kAccent, kAccentTint, 1.7);
  }
}

// The older tall menu buttons: a card with a large icon; the window writes the
// text in the band from y = 136 to 156.
void TallCard(QPainter& p, Icon icon, int state) {
  const QRectF card(0, 0, 138, 160);
  // State 0 is normal, 1 the tinted card and 2 the accent card. The same fill is passed to
  // DrawIcon as the background, so the two have to change together.
  const QColor fill = state == 2 ? kAccent : state == 1 ? kAccentTint : Qt::white;
  Card(p, card, 10, fill, state == 2 ? kAccentDown : kCardBorder);
  const QColor ink = state == 2 ? Qt::white : kAccent;
  DrawIcon(p, icon, QRectF(37, 34, 64, 64), ink, fill, 1.5);
  Card(p, QRectF(24, 132, 90, 28), 0, state == 2 ? kAccent : fill);  // keeps the text band plain
}

// A flat button for white text.
void FlatButton(QPainter& p, QSizeF size, QColor fill, QColor edge) {
  Card(p, QRectF(QPointF(0, 0), size), 6, fill, edge);
}

// Picks the shade for a text button: accent for a primary one, slate otherwise. State 0 is normal,
// 1 is pointer over, and any other value gives the pressed shade.
QColor Family(bool primary, int state) {
  if (primary) return state == 0 ? kAccent : state == 1 ? kAccentHover : kAccentDown;
  return state == 0 ? kSlate : state == 1 ? kSlateHover : kSlateDown;
}

// A small icon button (help, video link, support): the icon alone, a soft
// square under the pointer.
void IconButton(QPainter& p, Icon icon, int state) {
  const QRectF cell(0, 0, 28, 28);
  // Without a soft square nothing is painted under the icon, so the background handed to DrawIcon
  // stays transparent in state 0.
  QColor bg = Qt::transparent;
  if (state > 0) {
    bg = state == 1 ? QColor(0xE3, 0xEB, 0xF6) : QColor(0xCF, 0xDC, 0xEE);
    Card(p, cell, 6, bg);
  }
  DrawIcon(p, icon, QRectF(4, 4, 20, 20), state == 0 ? kSecondary : state == 1 ? kAccent : kAccentDown,
           bg, 1.8);
}

// Only the top corners are rounded, each by a curve whose control point is the corner itself. The
// bottom edge is straight and reaches the picture's last row, leaving no gap below the tab.
void Tab(QPainter& p, int state) {
  const QRectF r(0, 0, 110, 34);
  QPainterPath path;
  path.moveTo(0, r.bottom());
  path.lineTo(0, 6);
  path.quadTo(0, 0, 6, 0);
  path.lineTo(r.right() - 6, 0);
  path.quadTo(r.right(), 0, r.right(), 6);
  path.lineTo(r.right(), r.bottom());
  path.closeSubpath();
  p.setPen(Qt::NoPen);
  if (state == 2) {
    p.setBrush(kAccent);
    p.drawPath(path);
  } else {
    p.setBrush(state == 1 ? QColor(0xD6, 0xE4, 0xF8) : QColor(0xE4, 0xE7, 0xEB));
    p.drawPath(path);
  }
}

// Draws three dots joined by two lines, with the first `done` dots filled. A line is coloured only
// if the dot at its right end is filled: with done = 2, dots 0 and 1 and the line between them are
// accent, while the second line and the last dot stay plain.
void Steps(QPainter& p, int done) {
  const qreal xs[3] = {20, 120, 220};
  for (int i = 0; i < 2; ++i) {
    p.setPen(QPen(i + 1 < done ? kAccent : kBorder, 2, Qt::SolidLine, Qt::FlatCap));
    // The ends stop 11 units from the dot centres. Dots reach out 9, so a gap of 2 remains on both
    // sides; the first line runs from x = 31 to 109.
    p.drawLine(QPointF(xs[i] + 11, 12), QPointF(xs[i + 1] - 11, 12));
  }
  for (int i = 0; i < 3; ++i) {
    if (i < done) {
      p.setPen(Qt::NoPen);
      p.setBrush(kAccent);
      p.drawEllipse(QPointF(xs[i], 12), 9, 9);
      p.setBrush(Qt::white);
      p.drawEllipse(QPointF(xs[i], 12), 3, 3);
    } else {
      p.setPen(QPen(kBorder, 2));
      p.setBrush(Qt::white);
      // Radius 8 plus half of the 2-wide pen reaches 9, the same outer size as a filled dot.
      p.drawEllipse(QPointF(xs[i], 12), 8, 8);
    }
  }
}

// State 0 is normal, 1 is pointer over, and anything else is selected. The selected border is 2
// wide and grows inwards, so the tile keeps its outer size.
void Tile(QPainter& p, int state) {
  const QRectF r(0, 0, 245, 56);
  if (state == 0) Card(p, r, 6, Qt::white, kCardBorder);
  else if (state == 1) Card(p, r, 6, QColor(0xF0, 0xF6, 0xFE), QColor(0xB7, 0xD1, 0xF6));
  else Card(p, r, 6, QColor(0xE4, 0xEF, 0xFD), kAccent, 2);
}

// Draws an open arrowhead centred on c, s wide and 2 * s high. Angle 0 points right; Qt turns
// clockwise on screen, so 90 points down and 180 points left.
void Chevron(QPainter& p, QPointF c, qreal s, qreal angle, QColor color, qreal w) {
  // Moving to c before turning makes the arrowhead rotate about its own centre. The restore undoes
  // both, so a second Chevron call starts from the picture's own coordinates.
  p.save();
  p.translate(c);
  p.rotate(angle);
  p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF({QPointF(-s / 2, -s), QPointF(s / 2, 0), QPointF(-s / 2, s)}));
  p.restore();
}

void DevIcon(QPainter& p, Icon icon, QColor ink, QColor tint) {
  Card(p, QRectF(0, 0, 40, 40), 10, tint);
  DrawIcon(p, icon, QRectF(8, 8, 24, 24), ink, tint, 1.8);
}

void DescBg(QPainter& p) {
  const QRectF r(0, 0, 525, 479);
  // Cuts the corners and also the large circles below, which run past the right and bottom edges.
  // The corner pixels stay clear and get the picture key in Finish.
  p.setClipPath(Rounded(r, 10));
  QLinearGradient g(0, 0, r.width(), r.height());
  g.setColorAt(0, QColor(0x33, 0x86, 0xEE));
  g.setColorAt(1, QColor(0x1D, 0x5C, 0xC2));
  p.fillRect(r, g);
  // A faint platter in the lower right corner.
  p.setBrush(Qt::NoBrush);
  const QPointF c(455, 420);
  // The pen is the shape here: 44 wide on radius 190, it paints a band from radius 168 to 212.
  p.setPen(QPen(QColor(255, 255, 255, 20), 44));
  p.drawEllipse(c, 190, 190);
  p.setPen(QPen(QColor(255, 255, 255, 16), 2));
  p.drawEllipse(c, 120, 120);
  p.drawEllipse(c, 250, 250);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 18));
  p.drawEllipse(c, 34, 34);
  // A soft light from the top left.
  QRadialGradient glow(QPointF(60, 40), 320);
  glow.setColorAt(0, QColor(255, 255, 255, 30));
  // Past the radius of 320 the gradient continues with its last colour, so alpha 0 here leaves the
  // rest of the picture unchanged.
  glow.setColorAt(1, QColor(255, 255, 255, 0));
  p.fillRect(r, glow);
}

// The fill covers the full 41 x 41 area, so Finish finds no clear pixel to turn into the outline
// key.
void FileDlgBg(QPainter& p) {
  p.fillRect(QRectF(0, 0, 41, 41), kPage);
  p.fillRect(QRectF(0, 0, 41, 1), kBorder);
}

void DlgCorner(QPainter& p) {
  p.setBrush(Qt::NoBrush);
  const QColor ring(0xD3, 0xDA, 0xE4);
  p.setPen(QPen(ring, 2));
  // Radius 27 plus half the pen reaches 28, which leaves 2 clear units on each side of the 60 x 60
  // picture.
  p.drawEllipse(QPointF(30, 30), 27, 27);
  p.setPen(QPen(ring, 1));
  p.drawEllipse(QPointF(30, 30), 18, 18);
  p.setPen(Qt::NoPen);
  p.setBrush(ring);
  p.drawEllipse(QPointF(30, 30), 4, 4);
  p.setPen(QPen(ring, 2.5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(30, 30), QPointF(47, 46));
}

// Paints 32 frames of 48 x 48 side by side into one strip. The frame count and width are repeated
// in the picture size in AllArt and in the angle steps below, so they have to be changed together.
void ScanAnim(QPainter& p) {
  for (int f = 0; f < 32; ++f) {
    p.save();
    // Each frame is drawn as if it started at x = 0. The save and restore around it stop the
    // shifts from adding up.
    p.translate(f * 48, 0);
    const QPointF c(24, 24);
    // The platter turns slowly under a still reading arm.
    p.setPen(Qt::NoPen);
    p.setBrush(kAccentTint);
    p.drawEllipse(c, 13, 13);
    p.setBrush(QColor(0xC9, 0xDC, 0xF8));
    // Qt counts these angles in sixteenths of a degree, counter-clockwise from three o'clock, so
    // 90 is the top and a falling value turns clockwise. A frame moves 360 / 32 = 11.25 degrees:
    // frame 8 starts at 0, and a frame 32 would equal frame 0, so the loop has no jump.
    p.drawPie(QRectF(11, 11, 26, 26), int((90 - f * 360.0 / 32) * 16), 40 * 16);
    p.setPen(QPen(QColor(0xB6, 0xCF, 0xF4), 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, 13, 13);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(c, 2.5, 2.5);
    // The outer arc goes round once in 32 frames, its tail fading.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0xE2, 0xEA, 0xF6), 3));
    p.drawEllipse(c, 19.5, 19.5);
    const qreal head = 90 - f * 360.0 / 32;
    for (int s = 0; s < 10; ++s) {
      QColor col = kAccent;
      // Fades from 255 at the head to 255 - 9 * 24 = 39 at the last piece. A tenth piece or a
      // larger step must still keep the result from going below 0.
      col.setAlpha(255 - s * 24);
      p.setPen(QPen(col, 3, Qt::SolidLine, s == 0 ? Qt::RoundCap : Qt::FlatCap));
      // Larger angles lie behind the clockwise-moving head, so the pieces trail it. They start 12
      // degrees apart but span 13, and the overlap of 1 degree hides the seams. The whole tail
      // covers 9 * 12 + 13 = 121 degrees.
      p.drawArc(QRectF(4.5, 4.5, 39, 39), int((head + s * 12) * 16), 13 * 16);
    }
    p.restore();
  }
}

void Splash(QPainter& p) {
  const QRectF r(0, 0, 720, 520);
  QLinearGradient g(0, 0, 0, r.height());
  g.setColorAt(0, kBannerTop);
  g.setColorAt(1, kBannerBottom);
  // The gradient covers the entire picture, so although it is a Window picture it has no outline
  // key in it.
  p.fillRect(r, g);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, 16), 60));
  p.drawEllipse(QPointF(620, 90), 230, 230);
  p.setPen(QPen(QColor(255, 255, 255, 14), 2));
  p.drawEllipse(QPointF(620, 90), 150, 150);
  // The emblem.
  DrawIcon(p, Icon::DeepScan, QRectF(290, 120, 140, 140), Qt::white, QColor(0x17, 0x4F, 0x79), 1.3);
  // The two buttons the splash reacts to, and the countdown ring.
  Card(p, QRectF(91, 364, 254, 69), 10, Qt::white);
  p.save();
  // Mirroring makes x run to the left from this point, so the 36-wide icon covers x = 200 to 236,
  // centred at 218 like the button beneath it. The move has to come before the scale, or the
  // offset would be mirrored too.
  p.translate(236, 380);
  p.scale(-1, 1);  // the arrow points on, into the program
  DrawIcon(p, Icon::Back, QRectF(0, 0, 36, 36), kAccent, Qt::white, 2);
  p.restore();
  Card(p, QRectF(373, 364, 253, 69), 10, QColor(255, 255, 255, 60), QColor(255, 255, 255, 200), 1.5);
  DrawIcon(p, Icon::Help, QRectF(482, 380, 36, 36), Qt::white, QColor(0x1A, 0x66, 0x82), 2);
  p.setPen(QPen(QColor(255, 255, 255, 120), 2));
  p.setBrush(Qt::NoBrush);
  // Centred under the left button; with its pen the ring reaches radius 20.
  p.drawEllipse(QPointF(218.5, 472), 19, 19);
}

// Lists each picture with its name, logical size, kind and drawing. Nothing is painted here: main
// runs the drawings after this function has returned, so the lambdas stored in the list capture
// icons, sizes and states by value and never refer to the local tables.
std::vector<Art> AllArt() {
  std::vector<Art> a;
  auto add = [&](const QString& name, QSize size, Kind kind, std::function<void(QPainter&)> draw) {
    a.push_back({name, size, kind, std::move(draw)});
  };
  add("Dlg/MainDlg.bmp", {61, 171}, Kind::Window, MainDlg);
  add("Dlg/ChildDlg.bmp", {41, 81}, Kind::Window, ChildDlg);
  add("Dlg/DlgCorner.bmp", {60, 60}, Kind::Keyed, DlgCorner);
  const struct {
    const char* base;
    Glyph glyph;
  } titles[] = {{"Close", Glyph::Close}, {"Max", Glyph::Max}, {"Min", Glyph::Min}, {"Menu", Glyph::Menu}};
  // The position in this table is the state number passed to TitleButton, so reordering the names
  // would put the wrong look under a name.
  const char* titleStates[] = {"Normal", "Move", "Down"};
  for (const auto& t : titles)
    for (int s = 0; s < 3; ++s)
      add(QStringLiteral("Dlg/%1%2.bmp").arg(t.base, titleStates[s]), {30, 30}, Kind::Keyed,
          [g = t.glyph, s](QPainter& p) { TitleButton(p, g, s); });

  const struct {
    const char* base;
    Icon icon;
  } modes[] = {{"NewAllRecovery", Icon::DeepScan},    {"NewDelRecovery", Icon::Deleted},
               {"NewFormatRecovery", Icon::Formatted}, {"NewUsbRecovery", Icon::Usb},
               {"NewRecycleRecovery", Icon::Recycle},  {"NewDiskRecovery", Icon::LostPartition},
               {"Video", Icon::Video},                 {"Nas", Icon::Nas},
               {"SysFailed", Icon::SystemCrash},       {"DevImage", Icon::Imaging},
               {"DeepRecovery", Icon::DeepScan},       {"FileRecovery", Icon::File}};
  for (const auto& m : modes) {
    // N is the plain card and D the selected one; there is no separate pointer-over picture for
    // these.
    add(QStringLiteral("NewMainBtn/%1N.bmp").arg(m.base), {250, 58}, Kind::Keyed,
        [i = m.icon](QPainter& p) { ModeCard(p, i, false); });
    add(QStringLiteral("NewMainBtn/%1D.bmp").arg(m.base), {250, 58}, Kind::Keyed,
        [i = m.icon](QPainter& p) { ModeCard(p, i, true); });
  }
  // n is the number of filled dots, so Process01 has one and Process03 has all three.
  for (int n = 1; n <= 3; ++n)
    add(QStringLiteral("NewMainBtn/Process0%1.bmp").arg(n), {240, 24}, Kind::Keyed,
        [n](QPainter& p) { Steps(p, n); });

  const struct {
    const char* base;
    Icon icon;
  } old[] = {{"DelFileRecovery", Icon::Deleted},
             {"PartFileRecovery", Icon::LostPartition},
             {"DiskFileRecovery", Icon::DeepScan},
             {"SoftHelp", Icon::Help}};
  // The position decides the look here too: "Up" is state 1, the tinted card.
  const char* oldStates[] = {"Normal", "Up", "Down"};
  for (const auto& o : old)
    for (int s = 0; s < 3; ++s)
      add(QStringLiteral("OldMianBtn/%1%2.bmp").arg(o.base, oldStates[s]), {138, 160}, Kind::Keyed,
          [i = o.icon, s](QPainter& p) { TallCard(p, i, s); });

  const char* tabStates[] = {"Normal", "Over", "Down"};
  for (int s = 0; s < 3; ++s) {
    add(QStringLiteral("Btn/TabBtn%1.bmp").arg(tabStates[s]), {110, 34}, Kind::Keyed,
        [s](QPainter& p) { Tab(p, s); });
    // The border is the pressed shade in all three states, so in the pressed picture fill and
    // border are the same colour and the edge disappears.
    add(QStringLiteral("Btn/Btn%1_tutorial.bmp").arg(tabStates[s]), {160, 48}, Kind::Keyed,
        [s](QPainter& p) { FlatButton(p, {160, 48}, Family(true, s), Family(true, 2)); });
  }

  // Text buttons: the accent family for the main action of a page, slate for
  // the others. "N", "U" (pointer over), "D" (pressed).
  const struct {
    const char* base;
    QSize size;
    bool primary;
  } buttons[] = {{"BeginRecovery", {160, 48}, true}, {"HelpVideoBtn", {160, 48}, false},
                 {"Expert", {160, 48}, false},       {"LoadImg", {120, 40}, false},
                 {"Refresh", {120, 40}, false},      {"Back", {120, 40}, false},
                 {"Scan", {120, 40}, true},          {"PauseScan", {90, 36}, false},
                 {"SaveScan", {102, 36}, true},      {"Recovery", {120, 40}, true}};
  // Indexes match the states of Family and IconButton; both loops below use these letters.
  const char* letters[] = {"N", "U", "D"};
  for (const auto& b : buttons)
    for (int s = 0; s < 3; ++s)
      add(QStringLiteral("Other/%1%2.bmp").arg(b.base, letters[s]), b.size, Kind::Keyed,
          [sz = b.size, pr = b.primary, s](QPainter& p) { FlatButton(p, sz, Family(pr, s), Family(pr, 2)); });
  const struct {
    const char* base;
    Icon icon;
  } small[] = {{"HelpVideoLink", Icon::Play}, {"QQ", Icon::Chat}, {"Help", Icon::Help}};
  for (const auto& b : small)
    for (int s = 0; s < 3; ++s)
      add(QStringLiteral("Other/%1%2.bmp").arg(b.base, letters[s]), {28, 28}, Kind::Keyed,
          [i = b.icon, s](QPainter& p) { IconButton(p, i, s); });

  // Keyed rather than Window, because its rounded corners keep their soft edges.
  add("Other/DescBg.bmp", {525, 479}, Kind::Keyed, DescBg);
  add("Other/FileDlgBg.bmp", {41, 41}, Kind::Window, FileDlgBg);
  add("Other/Splash.bmp", {720, 520}, Kind::Window, Splash);
  add("Other/ScanAnim.bmp", {32 * 48, 48}, Kind::Keyed, ScanAnim);

  add("Dev/DevNormal.bmp", {245, 56}, Kind::Keyed, [](QPainter& p) { Tile(p, 0); });
  add("Dev/DevOver.bmp", {245, 56}, Kind::Keyed, [](QPainter& p) { Tile(p, 1); });
  add("Dev/DevSel.bmp", {245, 56}, Kind::Keyed, [](QPainter& p) { Tile(p, 2); });
  // Two small arrows share one picture: the left one points right and the right one points down.
  add("Dev/ShowDev.bmp", {20, 10}, Kind::Keyed, [](QPainter& p) {
    Chevron(p, QPointF(5.5, 5), 3, 0, kSecondary, 1.4);
    Chevron(p, QPointF(15, 5.5), 3, 90, kSecondary, 1.4);
  });
  add("Dev/ShowDevBtnLeft.bmp", {24, 24}, Kind::Keyed, [](QPainter& p) {
    // Radius 12 on a 24-unit square gives a full circle.
    Card(p, QRectF(0, 0, 24, 24), 12, Qt::white, kBorder);
    // The arrow sits one unit off the centre in the direction it points, here x = 11 and in the
    // right-hand button x = 13.
    Chevron(p, QPointF(11, 12), 4, 180, kSecondary, 1.6);
  });
  add("Dev/ShowDevBtnRight.bmp", {24, 24}, Kind::Keyed, [](QPainter& p) {
    Card(p, QRectF(0, 0, 24, 24), 12, Qt::white, kBorder);
    Chevron(p, QPointF(13, 12), 4, 0, kSecondary, 1.6);
  });
  add("Dev/PartSize.bmp", {41, 7}, Kind::Keyed,
      [](QPainter& p) { Card(p, QRectF(0, 0, 41, 7), 3.5, QColor(0xE3, 0xE6, 0xEA)); });
  add("Dev/PartUse.bmp", {41, 7}, Kind::Keyed, [](QPainter& p) { Card(p, QRectF(0, 0, 41, 7), 3.5, kAccent); });

  const struct {
    const char* name;
    Icon icon;
    QColor ink, tint;
  } dev[] = {
      {"Dev/DiskIco.png", Icon::Disk, kAccent, kAccentTint},
      {"Dev/PartIco.png", Icon::Partition, kAccent, kAccentTint},
      {"Dev/PartSpace.png", Icon::FreeSpace, QColor(0x80, 0x86, 0x8B), QColor(0xF0, 0xF1, 0xF3)},
      {"Dev/USB.png", Icon::Usb, QColor(0x0F, 0x96, 0x88), QColor(0xE2, 0xF5, 0xF2)},
      {"Dev/LoadScanSaveIco.png", Icon::SavedScan, QColor(0x6E, 0x56, 0xE0), QColor(0xEE, 0xEA, 0xFD)},
      {"Dev/SetScanLocalIco.png", Icon::Folder, QColor(0xD9, 0x8E, 0x04), QColor(0xFD, 0xF3, 0xDE)},
      {"Dev/LoadImgIco.png", Icon::DiskImage, kAccent, kAccentTint},
      {"Dev/SetScanRecycleIco.png", Icon::Recycle, QColor(0x2E, 0x9A, 0x5E), QColor(0xE4, 0xF4, 0xEA)},
      {"Dev/SetScanDesktopIco.png", Icon::Desktop, kAccent, kAccentTint},
  };
  // The whole table entry is captured by copy, since the table is gone when the drawing runs.
  for (const auto& d : dev)
    add(d.name, {40, 40}, Kind::Icon, [d](QPainter& p) { DevIcon(p, d.icon, d.ink, d.tint); });
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kestrun-skin OUTDIR\n");
    // Exit code 2 means a wrong call; 1 means that a folder or picture could not be cleared or
    // written.
    return 2;
  }
  // Everything happens in this subfolder. It is removed with all its contents on each run, while
  // the rest of OUTDIR is left alone.
  QDir root(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/Kestrun"));
  // Start from an empty folder so a renamed picture leaves nothing behind.
  if (root.exists() && !root.removeRecursively()) {
    std::fprintf(stderr, "kestrun-skin: cannot clear %s\n", qPrintable(root.path()));
    return 1;
  }
  for (const Art& art : AllArt()) {
    for (int scale : {1, 2}) {
      const QString path = root.filePath(scale == 1 ? art.name : TwiceName(art.name));
      // Creates the missing folders above the picture and does nothing if they exist. Its result
      // is not checked; a folder that could not be made shows up as a failed save on the next
      // step.
      QDir().mkpath(QFileInfo(path).path());
      // The format is named because Qt would otherwise choose it from the extension and write real
      // BMP data for the .bmp names. For PNG the quality only sets the compression: 0 gives the
      // smallest file with no loss. The first failure ends the run, and pictures already written
      // stay on disk.
      if (!Render(art, scale).save(path, "PNG", 0)) {
        std::fprintf(stderr, "kestrun-skin: cannot write %s\n", qPrintable(path));
        return 1;
      }
    }
  }
  return 0;
}
