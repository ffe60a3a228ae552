// Buttons drawn from state pictures: push buttons with icon and text, picture
// buttons with text under the picture, check boxes and radio buttons, tab
// buttons and link-like text buttons.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace kestrun::ui {

class CSkinButton : public QAbstractButton {
  Q_OBJECT
 public:
  // Picture states.
  enum State { kNormal = 0, kOver = 1, kDown = 2, kDisabled = 3, kFocus = 4 };
  explicit CSkinButton(QWidget* parent = nullptr);
  explicit CSkinButton(const QString& text, QWidget* parent = nullptr);

  // By skin names; empty names leave that state on the normal picture.
  void SetImages(const QString& normal, const QString& over, const QString& down, const QString& disabled = {},
                 const QString& focus = {});
  void SetPixmaps(const QPixmap& normal, const QPixmap& over, const QPixmap& down, const QPixmap& disabled = {},
                  const QPixmap& focus = {});
  void SetTextColors(QColor normal, QColor disabled);
  void SetIcon(const QPixmap& icon, QSize size);
  void SetKeepNormalWhenDisabled(bool on) { keepNormalDisabled_ = on; }
  void SetFocusPictures(bool on) { focusPictures_ = on; }
  // The state the button is drawn in now.
  State PictureState() const;
  // The picture drawn for a state (falls back to the normal picture).
  QPixmap Picture(State s) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  virtual void PaintContent(QPainter& painter, State state);
  // The state's picture fitted to the button (nine-part stretched when the
  // sizes differ); false when the button has no pictures.
  bool PaintPicture(QPainter& painter, State state);
  // The flat look of a button without pictures.
  void PaintFlat(QPainter& painter, State state);
  void PaintIconAndText(QPainter& painter, State state, const QRect& area);

  QPixmap pictures_[5];
  QPixmap fitted_[5];  // pictures_ stretched to the current size
  QColor textColor_{0xFF, 0xFF, 0xFF};
  QColor disabledTextColor_{0xAC, 0xA8, 0x99};
  QPixmap icon_;
  QSize iconSize_;
  bool hover_ = false;
  bool keepNormalDisabled_ = false;
  bool focusPictures_ = true;
};

// A picture button; taller than 150 pixels it draws its text on one line in
// the band from (0, 136) to (138, 156) with the role font "MenuBtn".
class CBmpButton : public CSkinButton {
  Q_OBJECT
 public:
  using CSkinButton::CSkinButton;

 protected:
  void PaintContent(QPainter& painter, State state) override;
};

// A check box (or, with SetRadio, a radio button) drawn from pictures.
class CSkinCRButton : public CSkinButton {
  Q_OBJECT
 public:
  explicit CSkinCRButton(const QString& text = {}, QWidget* parent = nullptr);
  void SetRadio(bool on);
  QSize sizeHint() const override;

 protected:
  void PaintContent(QPainter& painter, State state) override;

 private:
  bool radio_ = false;
};

// A tab button: normal, over and down ("Btn/TabBtnNormal.bmp" ...); checked
// while its tab is shown.
class CTabButton : public CSkinButton {
  Q_OBJECT
 public:
  explicit CTabButton(const QString& text = {}, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void PaintContent(QPainter& painter, State state) override;
};

// Text that behaves like a link: underlined under the pointer, hand cursor.
class CHyperlinkButton : public CSkinButton {
  Q_OBJECT
 public:
  explicit CHyperlinkButton(const QString& text = {}, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void PaintContent(QPainter& painter, State state) override;
};

}  // namespace kestrun::ui
