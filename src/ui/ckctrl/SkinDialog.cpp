/*
 * Draws two kinds of skinned window from a cached picture: the background, then the title (dialog
 * only), then whatever a subclass's PaintOver adds. Recompose and resizing mark composed_ as
 * stale, and the next paint rebuilds it and copies it to the screen. The dialog also cuts its
 * window mask from the background, and at a ratio of 1 it takes that mask from the composed
 * picture itself, so layout has to come before the outline. Presses on the body become system
 * moves or resizes according to HitEdges, and both ways of closing end in OnCloseRequest.
 */
#include "ui/ckctrl/SkinDialog.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>
#include <cmath>

#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"

namespace kestrun::ui {

namespace {
constexpr int kCornerGrip = 7;
constexpr int kEdgeGrip = 4;
const QColor kPageColor(0xF1, 0xF1, 0xF1);

// Rounds up so that a fractional ratio never leaves the picture short of the widget: 101 logical
// pixels at 1.25 are 126.25, which gives 127.
QSize DeviceSize(QSize logical, qreal ratio) {
  return {static_cast<int>(std::ceil(logical.width() * ratio)), static_cast<int>(std::ceil(logical.height() * ratio))};
}

// Matches exact edge sets; no edges gives the arrow, which mouseMoveEvent takes to mean that no
// resize cursor is wanted.
Qt::CursorShape CursorFor(Qt::Edges e) {
  if (e == (Qt::LeftEdge | Qt::TopEdge) || e == (Qt::RightEdge | Qt::BottomEdge)) return Qt::SizeFDiagCursor;
  if (e == (Qt::RightEdge | Qt::TopEdge) || e == (Qt::LeftEdge | Qt::BottomEdge)) return Qt::SizeBDiagCursor;
  if (e == Qt::LeftEdge || e == Qt::RightEdge) return Qt::SizeHorCursor;
  if (e == Qt::TopEdge || e == Qt::BottomEdge) return Qt::SizeVerCursor;
  return Qt::ArrowCursor;
}
}  // namespace

// ---- CSkinBase -----------------------------------------------------------------

bool CSkinBase::SetBackground(const QString& skinName) {
  hasBackground_ = background_.SetPicture(SkinImage(skinName));
  // The twice-size picture counts only beside a 1x one, because the outline is cut from the 1x
  // stretch on dense screens.
  hasBackground2x_ = hasBackground_ && background2x_.SetPicture(SkinImage2x(skinName));
  // Raised before Recompose, since the dialog's UpdateOutline compares it and would keep the old
  // mask at an unchanged size. A failed load counts as a change too, so the earlier picture's mask
  // is dropped.
  ++backgroundSerial_;
  Recompose();
  return hasBackground_;
}

void CSkinBase::SetTitle(const QString& title) {
  if (title == title_) return;
  title_ = title;
  Recompose();
}

QImage CSkinBase::StretchedBackground(QSize size, qreal ratio) {
  if (!hasBackground_ || size.isEmpty()) return {};
  const QSize device = DeviceSize(size, ratio);
  CStretchDC& dc = ratio > 1.0 && hasBackground2x_ ? background2x_ : background_;
  // The twice-size picture is stretched at device pixels; a 1x picture on a
  // dense screen is stretched at its own size and scaled once, smoothly.
  if (&dc == &background2x_ || ratio == 1.0) {
    if (!dc.Stretch(device.width(), device.height())) return {};
    QImage img = dc.Result();
    // The ratio lets painters place the picture in logical units: 300 x 200 at 2.0 holds 600 x 400
    // pixels but covers 300 x 200. Setting it detaches img, so the picture kept in dc stays at 1.
    img.setDevicePixelRatio(ratio);
    return img;
  }
  if (!dc.Stretch(size.width(), size.height())) return {};
  QImage img = dc.Result().scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  img.setDevicePixelRatio(ratio);
  return img;
}

// ---- CSkinDialogEx -------------------------------------------------------------

CSkinDialogEx::CSkinDialogEx(QWidget* parent, Style style) : QDialog(parent), style_(style) {
  Qt::WindowFlags flags = Qt::Dialog | Qt::FramelessWindowHint;
  if (style.minimiseBox) flags |= Qt::WindowMinimizeButtonHint;
  if (style.maximiseBox) flags |= Qt::WindowMaximizeButtonHint;
  setWindowFlags(flags);
  // Moves must arrive with no button held, or the resize cursors would not appear while hovering.
  setMouseTracking(true);
  // Same order as the Command values, so slot i belongs to command kClose + i; LayoutTitleButtons
  // relies on this order as well.
  static const char* const kBase[4] = {"Close", "Max", "Min", "Menu"};
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<Command>(kClose + i);
    // A skipped button leaves its slot null, so loops over buttons_ must test for that.
    if ((c == kMaximise && !style.maximiseBox) || (c == kMinimise && !style.minimiseBox)) continue;
    auto* b = new CSkinButton(this);
    const QString base = QStringLiteral("Dlg/") + QLatin1String(kBase[i]);
    b->SetImages(base + QStringLiteral("Normal.bmp"), base + QStringLiteral("Move.bmp"),
                 base + QStringLiteral("Down.bmp"));
    b->SetFocusPictures(false);
    b->setFocusPolicy(Qt::NoFocus);
    QSize size = b->Picture(CSkinButton::kNormal).deviceIndependentSize().toSize();
    b->resize(size.isEmpty() ? QSize(30, 30) : size);
    buttons_[i] = b;
    switch (c) {
      case kClose:
        connect(b, &QAbstractButton::clicked, this, [this] { OnCloseRequest(); });
        break;
      case kMaximise:
        connect(b, &QAbstractButton::clicked, this, [this] { ToggleMaximised(); });
        break;
      case kMinimise:
        connect(b, &QAbstractButton::clicked, this, [this] {
          if (style_.minimiseBox) showMinimized();
          else hide();
        });
        break;
      case kMenu:
        // Reports the button's bottom-left corner in screen coordinates, so a menu opened there
        // hangs below the button.
        connect(b, &QAbstractButton::clicked, this,
                [this, b] { emit menuRequested(b->mapToGlobal(QPoint(0, b->height()))); });
        break;
    }
  }
  UpdateTitleButtonsShown();
  // Virtual calls made during construction stop at this class, so a picture composed here has no
  // subclass painting until a resize or Recompose discards it.
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
}

CSkinDialogEx::~CSkinDialogEx() = default;

void CSkinDialogEx::SetMinSize(int width, int height) { setMinimumSize(width, height); }

void CSkinDialogEx::ShowMenuButton(bool on) {
  menuShown_ = on;
  UpdateTitleButtonsShown();
}

void CSkinDialogEx::ShowTitleButtons(bool on) {
  titleButtonsShown_ = on;
  UpdateTitleButtonsShown();
}

void CSkinDialogEx::UpdateTitleButtonsShown() {
  for (int i = 0; i < 4; ++i) {
    if (!buttons_[i]) continue;
    // The menu button needs both flags; the others follow titleButtonsShown_ alone.
    const bool shown = titleButtonsShown_ && (kClose + i != kMenu || menuShown_);
    // Hidden explicitly, so a later show() of the dialog leaves them hidden.
    buttons_[i]->setVisible(shown);
  }
  // Comes after the visibility changes because the layout closes up the gaps of hidden buttons.
  LayoutTitleButtons();
}

CSkinButton* CSkinDialogEx::TitleButton(Command c) const {
  const int i = c - kClose;
  return i >= 0 && i < 4 ? buttons_[i] : nullptr;
}

const QImage& CSkinDialogEx::Composed() {
  if (!composedValid_) Compose();
  return composed_;
}

Qt::Edges CSkinDialogEx::HitEdges(QPoint pos) const {
  if (!style_.sizeable || zoomed_ || isMaximized()) return {};
  const int w = width(), h = height();
  const bool nearLeft = pos.x() < kCornerGrip, nearRight = pos.x() >= w - kCornerGrip;
  const bool nearTop = pos.y() < kCornerGrip, nearBottom = pos.y() >= h - kCornerGrip;
  // Corners are tested first and with the wider grip. In a 400 x 300 window (5, 5) is the top-left
  // corner, (5, 150) is no edge and (3, 150) is the left edge. A point that gets past this test
  // can match only one edge below.
  if ((nearLeft || nearRight) && (nearTop || nearBottom))
    return (nearLeft ? Qt::LeftEdge : Qt::RightEdge) | (nearTop ? Qt::TopEdge : Qt::BottomEdge);
  Qt::Edges e;
  if (pos.x() < kEdgeGrip) e |= Qt::LeftEdge;
  else if (pos.x() >= w - kEdgeGrip) e |= Qt::RightEdge;
  if (pos.y() < kEdgeGrip) e |= Qt::TopEdge;
  else if (pos.y() >= h - kEdgeGrip) e |= Qt::BottomEdge;
  return e;
}

void CSkinDialogEx::PaintOver(QPainter&) {}
void CSkinDialogEx::LayoutChildren(int, int) {}
void CSkinDialogEx::OnCloseRequest() { reject(); }

void CSkinDialogEx::Recompose() {
  // Cleared before UpdateOutline, which may call Composed and would otherwise cut the mask from
  // the old picture.
  composedValid_ = false;
  UpdateOutline();
  update();
}

void CSkinDialogEx::Compose() {
  const qreal ratio = devicePixelRatioF();
  QImage img = StretchedBackground(size(), ratio);
  if (img.isNull()) {
    // No picture (or no size yet): a plain page, so the window stays usable.
    img = QImage(DeviceSize(size().expandedTo(QSize(1, 1)), ratio), QImage::Format_RGB32);
    img.setDevicePixelRatio(ratio);
    img.fill(kPageColor);
  } else if (img.format() != QImage::Format_RGB32 && img.format() != QImage::Format_ARGB32_Premultiplied) {
    img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  }
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    if (!title_.isEmpty()) {
      const QFont font = SkinRoleFont("GuideBtn");
      p.setFont(font);
      p.setPen(FromColorRef(kTitleTextColor));
      const int fh = QFontMetrics(font).height();
      // A font height of 20 gives a top of 7 in the 35-pixel band; a font taller than 34 starts at
      // 0 instead of above the window.
      const int top = fh <= 34 ? (kTitleBand - fh) / 2 : 0;
      // The title ends 6 pixels before the leftmost visible button. At width 400 with one 30-pixel
      // button at x 367, right is 361 and the band is 351 wide.
      int right = width() - 10;
      for (auto* b : buttons_)
        if (b && b->isVisibleTo(this)) right = std::min(right, b->x() - 6);
      const QRect band(10, top, std::max(0, right - 10), fh);
      p.drawText(band, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                 QFontMetrics(font).elidedText(title_, Qt::ElideRight, band.width()));
    }
    // At a ratio of 1 the window mask is read from this picture, so pixels painted here in pure
    // green, the outline key, can be cut out of the window.
    PaintOver(p);
  }
  composed_ = img;
  composedValid_ = true;
}

void CSkinDialogEx::UpdateOutline() {
  // A title, font or palette change also arrives here through Recompose, but leaves size and
  // serial alone and so keeps the mask.
  if (outlineSize_ == size() && outlineSerial_ == backgroundSerial_) return;
  outlineSize_ = size();
  outlineSerial_ = backgroundSerial_;
  if (!hasBackground_ || size().isEmpty()) {
    clearMask();
    return;
  }
  // The outline is cut at logical pixels: from the composed picture when it
  // is at 1x, else from the 1x picture stretched to the window's size.
  QImage shape;
  if (devicePixelRatioF() == 1.0) shape = Composed();
  else shape = StretchedBackground(size(), 1.0);
  const QRegion region = OutlineRegion(shape, qRgb(0x00, 0xFF, 0x00));
  // A picture made up wholly of the key colour gives an empty region; like a full rectangle, it
  // leaves the window unmasked.
  if (region.isEmpty() || region == QRegion(rect())) clearMask();
  else setMask(region);
}

void CSkinDialogEx::LayoutTitleButtons() {
  // With 30-pixel buttons at width 400, close lands at x 367 and the next one at 337.
  int x = width() - 3;
  for (auto* b : buttons_) {  // close, maximise, minimise, menu: right to left
    // isVisibleTo ignores whether the dialog itself is showing, so the layout is already right
    // before the first show.
    if (!b || !b->isVisibleTo(this)) continue;
    x -= b->width();
    b->move(x, std::max(0, (kTitleBand - b->height()) / 2));
  }
}

void CSkinDialogEx::ToggleMaximised() {
  if (!style_.maximiseBox) return;
  if (zoomed_) {
    zoomed_ = false;
    setGeometry(restoreGeometry_);
  } else {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    // Must be read before setGeometry replaces it. zoomed_ is this class's own state, separate
    // from Qt's maximised state, which is why other methods test both.
    restoreGeometry_ = geometry();
    zoomed_ = true;
    setGeometry(s->availableGeometry());
  }
}

void CSkinDialogEx::paintEvent(QPaintEvent*) {
  // The window may have moved to a screen with another ratio, where the cached picture has the
  // wrong number of pixels.
  if (composedValid_ && composed_.devicePixelRatio() != devicePixelRatioF()) composedValid_ = false;
  if (!composedValid_) Compose();
  QPainter p(this);
  p.drawImage(0, 0, composed_);
}

void CSkinDialogEx::resizeEvent(QResizeEvent*) {
  composedValid_ = false;
  // Buttons and children are placed before UpdateOutline, because that may compose the picture,
  // and the title's width depends on where the buttons are.
  LayoutTitleButtons();
  LayoutChildren(width(), height());
  UpdateOutline();
}

void CSkinDialogEx::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || zoomed_ || isMaximized()) return QDialog::mousePressEvent(e);
  const Qt::Edges edges = HitEdges(e->position().toPoint());
  QWindow* w = windowHandle();
  // Resizing is left entirely to the platform: if it refuses, the press does nothing, whereas a
  // refused move falls through to dragging by hand.
  if (w && edges && w->startSystemResize(edges)) return;
  if (w && !edges && w->startSystemMove()) return;
  // The platform cannot move the window: follow the pointer here.
  if (!edges) {
    dragging_ = true;
    // The offset stays fixed during the drag: grabbed at (500, 300) with the window at (450, 280)
    // it is (50, 20), so a pointer at (510, 300) puts the window at (460, 280).
    dragOffset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
  }
}

void CSkinDialogEx::mouseMoveEvent(QMouseEvent* e) {
  if (dragging_ && (e->buttons() & Qt::LeftButton)) {
    move(e->globalPosition().toPoint() - dragOffset_);
    return;
  }
  // A drag ends at the first move that finds the left button up, so no release handler is
  // involved.
  dragging_ = false;
  if (e->buttons() == Qt::NoButton) {
    const Qt::CursorShape shape = CursorFor(HitEdges(e->position().toPoint()));
    if (shape == Qt::ArrowCursor) unsetCursor();
    else setCursor(shape);
  }
  QDialog::mouseMoveEvent(e);
}

void CSkinDialogEx::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && style_.maximiseBox && e->position().y() < kTitleBand) {
    ToggleMaximised();
    return;
  }
  QDialog::mouseDoubleClickEvent(e);
}

void CSkinDialogEx::closeEvent(QCloseEvent* e) {
  // A close made from inside OnCloseRequest comes back here and is accepted instead of asking
  // again.
  if (closing_) return e->accept();
  // Ignored first, so an override of OnCloseRequest that returns without closing keeps the dialog
  // open. The override must not delete the dialog directly, as closing_ is written after it
  // returns.
  e->ignore();
  closing_ = true;
  OnCloseRequest();
  closing_ = false;
}

void CSkinDialogEx::changeEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::WindowTitleChange:
      // Keeps the painted title in step with setWindowTitle; SetTitle drops an unchanged text
      // without recomposing.
      SetTitle(windowTitle());
      break;
    case QEvent::FontChange:
    case QEvent::PaletteChange:
      Recompose();
      break;
    case QEvent::WindowStateChange:
      if (!isMaximized() && !zoomed_) unsetCursor();
      break;
    default:
      break;
  }
  QDialog::changeEvent(e);
}

// ---- CSkinChildDialog ----------------------------------------------------------

CSkinChildDialog::CSkinChildDialog(QWidget* parent) : QWidget(parent) {}

void CSkinChildDialog::SetBackgroundColor(QColor c) {
  color_ = c;
  Recompose();
}

void CSkinChildDialog::PaintOver(QPainter&) {}
void CSkinChildDialog::LayoutChildren(int, int) {}

void CSkinChildDialog::Recompose() {
  composedValid_ = false;
  update();
}

void CSkinChildDialog::Compose() {
  const qreal ratio = devicePixelRatioF();
  // A page with no size yet still gets a 1 x 1 picture, so the painter has something valid to draw
  // on.
  QImage img(DeviceSize(size().expandedTo(QSize(1, 1)), ratio), QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(ratio);
  // Filled first, because the magenta pixels keyed out of the background let this colour show
  // through, and without a picture it is the whole page.
  img.fill(color_);
  {
    QPainter p(&img);
    const QImage bg = StretchedBackground(size(), ratio);
    if (!bg.isNull()) p.drawImage(0, 0, KeyedOut(bg, qRgb(0xFF, 0x00, 0xFF)));
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    PaintOver(p);
  }
  composed_ = img;
  composedValid_ = true;
}

void CSkinChildDialog::paintEvent(QPaintEvent*) {
  if (composedValid_ && composed_.devicePixelRatio() != devicePixelRatioF()) composedValid_ = false;
  if (!composedValid_) Compose();
  QPainter p(this);
  p.drawImage(0, 0, composed_);
}

void CSkinChildDialog::resizeEvent(QResizeEvent*) {
  // Only marks the picture as stale; the paint that follows a resize composes it at the new size.
  composedValid_ = false;
  LayoutChildren(width(), height());
}

}  // namespace kestrun::ui
