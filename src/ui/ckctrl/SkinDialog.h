// Skinned windows: a borderless top-level dialog with a painted title band
// and its own close, maximise, minimise and menu buttons, a nine-part
// stretched background, an outline cut from the key colour, and moving and
// resizing from the body; and a skinned child page drawn over its own
// background. Both compose their look once into an off-screen picture and
// recompose only when something that changes it changes.
#pragma once

#include <QDialog>
#include <QImage>
#include <QString>
#include <QWidget>

#include "ui/ckctrl/StretchDC.h"

namespace kestrun::ui {

class CSkinButton;

// Background picture, title text and colours shared by the skinned windows.
class CSkinBase {
 public:
  virtual ~CSkinBase() = default;
  bool SetBackground(const QString& skinName);  // false when the picture is missing
  void SetTitle(const QString& title);
  const QString& Title() const { return title_; }

 protected:
  virtual void Recompose() = 0;  // the look changed
  // The background stretched to a logical size at a device pixel ratio (the
  // twice-size picture where there is one); null without a background.
  QImage StretchedBackground(QSize size, qreal ratio);
  CStretchDC background_;
  CStretchDC background2x_;
  bool hasBackground_ = false;
  bool hasBackground2x_ = false;
  int backgroundSerial_ = 0;  // counts background changes
  QString title_;
};

// How a top-level skinned dialog behaves.
struct SkinStyle {
  bool sizeable = false;     // resizable from its edges and corners
  bool maximiseBox = false;  // shows the maximise button
  bool minimiseBox = false;  // shows the minimise button
};

class CSkinDialogEx : public QDialog, public CSkinBase {
  Q_OBJECT
 public:
  // Title-bar buttons.
  enum Command { kClose = 10024, kMaximise = 10025, kMinimise = 10026, kMenu = 10027 };
  using Style = SkinStyle;
  explicit CSkinDialogEx(QWidget* parent = nullptr, Style style = Style());
  ~CSkinDialogEx() override;

  void SetMinSize(int width, int height);
  void ShowMenuButton(bool on);
  void ShowTitleButtons(bool on);  // hides all four (progress windows)
  // The button of a title-bar command, or null when the dialog has none.
  CSkinButton* TitleButton(Command c) const;
  // The composed picture (background, title, subclass painting).
  const QImage& Composed();
  // Where a press at pos (client coordinates) moves or resizes the window:
  // 0 move, else the Qt::Edges to resize from.
  Qt::Edges HitEdges(QPoint pos) const;
  // The height of the painted title band.
  static constexpr int kTitleBand = 35;

 signals:
  void menuRequested(QPoint globalPos);  // the menu button was pressed

 protected:
  // Subclasses draw over the background here (called while composing).
  virtual void PaintOver(QPainter& painter);
  // Called on every size change, after the title buttons are placed.
  virtual void LayoutChildren(int width, int height);
  // The close button and the window manager's close: rejects by default.
  virtual void OnCloseRequest();
  void Recompose() override;

  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void LayoutTitleButtons();
  void UpdateOutline();
  void Compose();
  void ToggleMaximised();
  void UpdateTitleButtonsShown();
  Style style_;
  QImage composed_;
  bool composedValid_ = false;
  CSkinButton* buttons_[4] = {};
  bool closing_ = false;
  bool menuShown_ = false;
  bool titleButtonsShown_ = true;
  bool zoomed_ = false;  // maximised to the work area
  QRect restoreGeometry_;
  QSize outlineSize_;
  int outlineSerial_ = -1;
  QPoint dragOffset_;   // moving by hand where the platform cannot
  bool dragging_ = false;
};

// A skinned page inside another window (mode menu, device page, browser page,
// scan panel): its background stretched to its size, and a paint hook.
class CSkinChildDialog : public QWidget, public CSkinBase {
  Q_OBJECT
 public:
  explicit CSkinChildDialog(QWidget* parent = nullptr);
  // The page's plain background colour where it has no picture.
  void SetBackgroundColor(QColor c);

 protected:
  virtual void PaintOver(QPainter& painter);
  virtual void LayoutChildren(int width, int height);
  void Recompose() override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Compose();
  QColor color_{0xF1, 0xF1, 0xF1};
  QImage composed_;
  bool composedValid_ = false;
};

}  // namespace kestrun::ui
