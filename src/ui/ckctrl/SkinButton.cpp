#include "ui/ckctrl/SkinButton.h"

#include <QPainter>

#include "ui/ckctrl/Skin.h"

namespace kestrun::ui {

CSkinButton::CSkinButton(QWidget* parent) : QAbstractButton(parent) {}
CSkinButton::CSkinButton(const QString& text, QWidget* parent) : QAbstractButton(parent) { setText(text); }
void CSkinButton::SetImages(const QString& normal, const QString& over, const QString& down, const QString& disabled,
                            const QString& focus) {
  auto load = [](const QString& n) { return n.isEmpty() ? QPixmap() : SkinPixmap(n); };
  SetPixmaps(load(normal), load(over), load(down), load(disabled), load(focus));
}
void CSkinButton::SetPixmaps(const QPixmap& normal, const QPixmap& over, const QPixmap& down, const QPixmap& disabled,
                             const QPixmap& focus) {
  pictures_[0] = normal;
  pictures_[1] = over;
  pictures_[2] = down;
  pictures_[3] = disabled;
  pictures_[4] = focus;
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
  if (!isEnabled() && !keepNormalDisabled_) return kDisabled;
  if (isDown() || isChecked()) return kDown;
  if (hover_) return kOver;
  if (hasFocus() && focusPictures_) return kFocus;
  return kNormal;
}
QPixmap CSkinButton::Picture(State s) const { return pictures_[s].isNull() ? pictures_[0] : pictures_[s]; }
QSize CSkinButton::sizeHint() const { return {90, 28}; }
void CSkinButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  PaintContent(p, PictureState());
}
void CSkinButton::enterEvent(QEnterEvent*) {
  hover_ = true;
  update();
}
void CSkinButton::leaveEvent(QEvent*) {
  hover_ = false;
  update();
}
void CSkinButton::PaintContent(QPainter& p, State s) {
  const QPixmap pic = Picture(s);
  if (!pic.isNull()) p.drawPixmap(rect(), pic);
  else p.fillRect(rect(), s == kDown ? QColor(0x1E, 0x6F, 0xD9) : QColor(0x2F, 0x80, 0xED));
  p.setPen(s == kDisabled ? disabledTextColor_ : textColor_);
  p.drawText(rect(), Qt::AlignCenter, text());
}

void CBmpButton::PaintContent(QPainter& p, State s) { CSkinButton::PaintContent(p, s); }

CSkinCRButton::CSkinCRButton(const QString& text, QWidget* parent) : CSkinButton(text, parent) {
  setCheckable(true);
  textColor_ = QColor(0x33, 0x33, 0x33);
}
void CSkinCRButton::SetRadio(bool on) {
  radio_ = on;
  setAutoExclusive(on);
}
QSize CSkinCRButton::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 24, 20}; }
void CSkinCRButton::PaintContent(QPainter& p, State) {
  p.drawRect(2, 3, 13, 13);
  if (isChecked()) p.fillRect(5, 6, 8, 8, QColor(0x2F, 0x80, 0xED));
  p.setPen(textColor_);
  p.drawText(rect().adjusted(22, 0, 0, 0), Qt::AlignVCenter, text());
}

CTabButton::CTabButton(const QString& text, QWidget* parent) : CSkinButton(text, parent) { setCheckable(true); }

CHyperlinkButton::CHyperlinkButton(const QString& text, QWidget* parent) : CSkinButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
}
QSize CHyperlinkButton::sizeHint() const { return {fontMetrics().horizontalAdvance(text()) + 4, 20}; }
void CHyperlinkButton::PaintContent(QPainter& p, State) {
  p.setPen(QColor(0x2F, 0x80, 0xED));
  p.drawText(rect(), Qt::AlignVCenter, text());
}

}  // namespace kestrun::ui
