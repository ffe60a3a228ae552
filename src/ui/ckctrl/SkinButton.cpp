/*
 * Draws the program's buttons from one picture per state, or with plain shapes when no picture is
 * there. A paint goes from paintEvent, which asks PictureState for the one state that counts now,
 * to the virtual PaintContent, where the subclasses put their own look. PaintPicture works on the
 * loaded pictures_ and the stretched copies in fitted_, which SetPixmaps resets together. Checked
 * buttons count as pressed, and this is how a tab shows that it is the open one.
 */
#include "ui/ckctrl/SkinButton.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "ui/ckctrl/Palette.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/StretchDC.h"

namespace kestrun::ui {

namespace {
using namespace palette;
const QColor kBoxBorder(0x9A, 0xA0, 0xA6);

QPixmap Fit(const QPixmap& pic, QSize size) {
  if (pic.isNull() || pic.deviceIndependentSize().toSize() == size || size.isEmpty()) return pic;
  const qreal r = pic.devicePixelRatio();
  CStretchDC dc;
  dc.SetPicture(pic.toImage());
  // Stretching works in device pixels: a picture of ratio 2 for a 100 by 40 button is made 200 by
  // 80, and giving the result the same ratio brings it back to 100 by 40.
  if (!dc.Stretch(static_cast<int>(std::lround(size.width() * r)), static_cast<int>(std::lround(size.height() * r))))
    return pic;
  QPixmap out = QPixmap::fromImage(dc.Result());
  out.setDevicePixelRatio(r);
  return out;
}
}  // namespace

CSkinButton::CSkinButton(QWidget* parent) : QAbstractButton(parent) { setAttribute(Qt::WA_Hover); }
CSkinButton::CSkinButton(const QString& text, QWidget* parent) : CSkinButton(parent) { setText(text); }

void CSkinButton::SetImages(const QString& normal, const QString& over, const QString& down, const QString& disabled,
                            const QString& focus) {
  auto load = [](const QString& n) { return n.isEmpty() ? QPixmap() : SkinPixmap(n); };
  SetPixmaps(load(normal), load(over), load(down), load(disabled), load(focus));
}

void CSkinButton::SetPixmaps(const QPixmap& normal, const QPixmap& over, const QPixmap& down, const QPixmap& disabled,
                             const QPixmap& focus) {
  const QPixmap given[5] = {normal, over, down, disabled, focus};
  for (int i = 0; i < 5; ++i) {
    // Pictures from elsewhere than the skin may still carry the key colour.
    if (given[i].isNull()) {
      pictures_[i] = QPixmap();
    } else {
      pictures_[i] = QPixmap::fromImage(KeyedOut(given[i].toImage(), qRgb(0xFF, 0x00, 0xFF)));
      pictures_[i].setDevicePixelRatio(given[i].devicePixelRatio());
    }
    // PaintPicture compares only sizes, so a stretched copy of the old picture would stay in use
    // if it were not dropped here.
    fitted_[i] = QPixmap();
  }
  updateGeometry();
  update();
}

void CSkinButton::SetTextColors(QColor normal, QColor disabled) {
  textColor_ = normal;
  disabledTextColor_ = disabled;
  update();
}

void CSkinButton::SetIcon(const QPixmap& icon, QSize size) {
  icon_ = icon;
  iconSize_ = size;
  update();
}

CSkinButton::State CSkinButton::PictureState() const {
  // The order of the tests is the priority: disabled, pressed or checked, hover, focus. With
  // keepNormalDisabled_ a disabled button goes on to the later tests, and its text keeps the
  // normal colour because the state is not kDisabled.
  if (!isEnabled() && !keepNormalDisabled_) return kDisabled;
  if (isDown() || isChecked()) return kDown;
  if (hover_) return kOver;
  if (hasFocus() && focusPictures_) return kFocus;
  return kNormal;
}

QPixmap CSkinButton::Picture(State s) const { return pictures_[s].isNull() ? pictures_[0] : pictures_[s]; }

QSize CSkinButton::sizeHint() const {
  if (!pictures_[0].isNull()) return pictures_[0].deviceIndependentSize().toSize();
  const int iconW = icon_.isNull() ? 0 : iconSize_.width() + 8;
  // Text 100 wide with a 24-pixel icon gives 100 + 32 + 32 = 164; text 40 wide without an icon
  // gives 72, raised to 82.
  return {std::max(82, fontMetrics().horizontalAdvance(text()) + iconW + 32), 32};
}

void CSkinButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  PaintContent(p, PictureState());
}

void CSkinButton::enterEvent(QEnterEvent* e) {
  hover_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void CSkinButton::leaveEvent(QEvent* e) {
  hover_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

bool CSkinButton::PaintPicture(QPainter& p, State s) {
  // States without a picture share slot 0 in both arrays, so the normal picture is stretched once
  // for all of them.
  const int i = pictures_[s].isNull() ? 0 : s;
  if (pictures_[i].isNull()) return false;
  if (fitted_[i].isNull() || fitted_[i].deviceIndependentSize().toSize() != size())
    fitted_[i] = Fit(pictures_[i], size());
  p.drawPixmap(QPointF(0, 0), fitted_[i]);
  return true;
}

void CSkinButton::PaintFlat(QPainter& p, State s) {
  QColor fill = s == kDisabled ? kDisabledFill : s == kDown ? kAccentDown : s == kOver ? kAccentHover : kAccent;
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(rect()), 6, 6);
  if (s == kFocus) {
    p.setPen(QPen(QColor(0xA8, 0xC7, 0xFA), 2));
    p.setBrush(Qt::NoBrush);
    // The 2-pixel pen is centred on its path, so the inset of 1 keeps the ring inside the button.
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
  }
}

void CSkinButton::PaintIconAndText(QPainter& p, State s, const QRect& area) {
  QRect textArea = area;
  if (!icon_.isNull()) {
    const QSize is = iconSize_.isValid() ? iconSize_ : icon_.deviceIndependentSize().toSize();
    const int shift = s == kDown ? 1 : 0;  // the icon sinks while pressed
    const QRect iconRect(area.left() + 8 + shift, area.top() + (area.height() - is.height()) / 2 + shift, is.width(),
                         is.height());
    p.drawPixmap(iconRect, icon_);
    // iconRect already holds the shift, so taking it off keeps the text still while the icon
    // moves: with a 16-pixel icon in an area starting at 0 the text starts at 29, pressed or not.
    textArea.setLeft(iconRect.right() + 6 - shift);
  }
  if (text().isEmpty()) return;
  p.setFont(font());
  p.setPen(s == kDisabled ? disabledTextColor_ : textColor_);
  p.drawText(textArea, Qt::AlignCenter | Qt::TextSingleLine,
             fontMetrics().elidedText(text(), Qt::ElideRight, textArea.width()));
}

void CSkinButton::PaintContent(QPainter& p, State s) {
  if (!PaintPicture(p, s)) PaintFlat(p, s);
  PaintIconAndText(p, s, rect());
}

// ---- CBmpButton ------------------------------------------------------------------

void CBmpButton::PaintContent(QPainter& p, State s) {
  if (!PaintPicture(p, s)) PaintFlat(p, s);
  // From 151 pixels up the icon is left out and the text goes to a fixed place, whatever the
  // button's width.
  if (height() <= 150) return PaintIconAndText(p, s, rect());
  // Tall picture buttons carry their text in a band under the picture.
  const QFont f = SkinRoleFont("MenuBtn");
  p.setFont(f);
  p.setPen(s == kDisabled ? disabledTextColor_ : textColor_);
  const QRect band(0, 136, 138, 20);
  // The text is measured with f, not with the widget's own font, since f is what the painter draws
  // with.
  p.drawText(band, Qt::AlignCenter | Qt::TextSingleLine, QFontMetrics(f).elidedText(text(), Qt::ElideRight, band.width()));
}

// ---- CSkinCRButton ---------------------------------------------------------------

CSkinCRButton::CSkinCRButton(const QString& text, QWidget* parent) : CSkinButton(text, parent) {
  setCheckable(true);
  textColor_ = kText;
  disabledTextColor_ = kTextDisabled;
  setFocusPolicy(Qt::StrongFocus);
}

void CSkinCRButton::SetRadio(bool on) {
  radio_ = on;
  // Auto-exclusive makes Qt clear the other checked auto-exclusive button of the same parent when
  // this one is checked.
  setAutoExclusive(on);
  update();
}

QSize CSkinCRButton::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text()) + 26, std::max(20, fontMetrics().height() + 4)};
}

void CSkinCRButton::PaintContent(QPainter& p, State s) {
  // The tick is read from the button, not from s: kDown also stands for a clear box being held
  // down, and a disabled box reports kDisabled even when ticked.
  const bool ticked = isChecked();
  const bool off = s == kDisabled;
  // The integer division keeps the half-pixel offset at odd heights too, so the 1-pixel outline
  // covers whole pixels; at height 20 the box runs from 2.5 to 17.5.
  const QRectF box(1.5, (height() - 16) / 2 + 0.5, 15, 15);
  // Ticked is tested before disabled, so a disabled ticked box still gets the ticked picture.
  if (!pictures_[0].isNull()) {
    // Pictures: normal for clear, down for ticked.
    const QPixmap pic = Picture(ticked ? kDown : off ? kDisabled : s == kOver ? kOver : kNormal);
    const QSizeF ps = pic.deviceIndependentSize();
    p.drawPixmap(QPointF(1, (height() - ps.height()) / 2), pic);
  } else if (radio_) {
    p.setPen(QPen(off ? kDisabledFill : ticked || s == kOver ? kAccent : kBoxBorder, 1));
    p.setBrush(off ? QColor(0xF1, 0xF3, 0xF4) : Qt::white);
    p.drawEllipse(box);
    if (ticked) {
      p.setPen(Qt::NoPen);
      p.setBrush(off ? kTextDisabled : kAccent);
      p.drawEllipse(box.center(), 4, 4);
    }
  } else {
    if (ticked) {
      p.setPen(Qt::NoPen);
      p.setBrush(off ? kDisabledFill : s == kOver ? kAccentHover : kAccent);
      // With no pen, the fill grows by half a pixel a side to reach the outer edge of the clear
      // box's outline.
      p.drawRoundedRect(box.adjusted(-0.5, -0.5, 0.5, 0.5), 3, 3);
      QPainterPath tick;
      tick.moveTo(box.left() + 3.5, box.center().y() + 0.2);
      tick.lineTo(box.left() + 6.5, box.center().y() + 3.2);
      tick.lineTo(box.right() - 3.2, box.center().y() - 3.2);
      p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPath(tick);
    } else {
      p.setPen(QPen(off ? kDisabledFill : s == kOver ? kAccent : kBoxBorder, 1));
      p.setBrush(off ? QColor(0xF1, 0xF3, 0xF4) : Qt::white);
      p.drawRoundedRect(box, 3, 3);
    }
  }
  if (hasFocus() && !off) {
    p.setPen(QPen(QColor(0xA8, 0xC7, 0xFA), 1.5));
    p.setBrush(Qt::NoBrush);
    if (radio_) p.drawEllipse(box.adjusted(-1.5, -1.5, 1.5, 1.5));
    else p.drawRoundedRect(box.adjusted(-1.5, -1.5, 1.5, 1.5), 4, 4);
  }
  p.setFont(font());
  p.setPen(off ? disabledTextColor_ : textColor_);
  p.drawText(rect().adjusted(24, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

// ---- CTabButton ------------------------------------------------------------------

CTabButton::CTabButton(const QString& text, QWidget* parent) : CSkinButton(text, parent) {
  setCheckable(true);
  SetFocusPictures(false);
  textColor_ = QColor(0x3C, 0x40, 0x43);
  disabledTextColor_ = kTextDisabled;
  SetImages(QStringLiteral("Btn/TabBtnNormal.bmp"), QStringLiteral("Btn/TabBtnOver.bmp"),
            QStringLiteral("Btn/TabBtnDown.bmp"));
}

QSize CTabButton::sizeHint() const {
  const QSize pic = CSkinButton::sizeHint();
  // A long caption widens the tab beyond its picture, which PaintPicture then stretches.
  return {std::max(pic.width(), fontMetrics().horizontalAdvance(text()) + 28), pic.height()};
}

void CTabButton::PaintContent(QPainter& p, State s) {
  if (!PaintPicture(p, s)) {
    p.setPen(Qt::NoPen);
    p.setBrush(s == kDown ? kAccent : s == kOver ? QColor(0xD6, 0xE4, 0xF8) : QColor(0xE4, 0xE7, 0xEB));
    // The shape runs 6 pixels past the lower edge, where it is cut off, so just the upper corners
    // look round.
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 6), 6, 6);
  }
  // The shown tab is accent-filled: its text is white.
  const QColor keep = textColor_;
  // PaintIconAndText reads textColor_, so the member is changed for this one call and put back;
  // otherwise the text would stay white after the tab loses its check.
  if (s == kDown) textColor_ = Qt::white;
  PaintIconAndText(p, s, rect());
  textColor_ = keep;
}

// ---- CHyperlinkButton --------------------------------------------------------------

CHyperlinkButton::CHyperlinkButton(const QString& text, QWidget* parent) : CSkinButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  textColor_ = kAccent;
  disabledTextColor_ = kTextDisabled;
}

QSize CHyperlinkButton::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text()) + 4, std::max(20, fontMetrics().height() + 2)};
}

void CHyperlinkButton::PaintContent(QPainter& p, State s) {
  QFont f = font();
  f.setUnderline(s == kOver || s == kDown);
  p.setFont(f);
  p.setPen(s == kDisabled ? disabledTextColor_ : s == kDown ? kAccentDown : textColor_);
  p.drawText(rect().adjusted(2, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

}  // namespace kestrun::ui
