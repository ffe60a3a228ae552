/*
 * Draws and hit-tests the device tiles without a child widget for each: CDevWnd holds one root
 * object, which passes layout, drawing and mouse events down to groups, and a group passes them to
 * its header and tiles. Rectangles are stored in content coordinates, so the window adds the
 * scroll offset to pointer positions and subtracts it when painting. Drawing and hit tests rely on
 * those rectangles, so a layout has to run after groups or tiles change. Tiles call back into the
 * window, which reports a selection at once but sends starts and action clicks through the event
 * queue. Partition and disk tiles hold just an index into a region list that the window points to
 * and does not own.
 */
#include "ui/DevTiles.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

#include "base/TextFormat.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/Palette.h"

namespace kestrun::ui {
namespace {

// These values go through FromColorRef before painting; they are not meant to be handed to QColor
// directly.
constexpr uint32_t kHeaderLine = 0xCFCCCA;
constexpr uint32_t kBarBack = 0xDADADA;
constexpr uint32_t kBarUsed = 0xF00021;

// Sized in pixels, not points, because the text rows inside a tile have fixed pixel heights.
QFont TileFont(int pixels, bool bold = false) {
  QFont f = RoleFont("Dialog");
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

// A size in 512-byte sectors the way tiles show it ("14.91 GB").
QString SectorsText(uint64_t sectors) {
  // The opening bracket becomes a space and the closing one is dropped, so "(14.91 GB)" comes out
  // with a leading space.
  QString t = Q(SectorSizeText(sectors));
  t.replace(QLatin1Char('('), QLatin1Char(' ')).remove(QLatin1Char(')'));
  return t;
}

// Fits the picture into box with its proportions kept and centres it: a 48 x 24 picture in a 36 x
// 36 box is drawn 36 x 18, 9 pixels down. Without a picture a rounded placeholder is drawn, and
// the brush is reset because the caller goes on using the same painter.
void DrawIcon(QPainter& painter, const QString& name, QRect box) {
  const QPixmap icon = SkinPixmap(name);
  if (icon.isNull()) {
    painter.setPen(palette::kAccent);
    painter.setBrush(QColor(0xE8, 0xF0, 0xFE));
    painter.drawRoundedRect(box.adjusted(2, 4, -2, -4), 4, 4);
    painter.setBrush(Qt::NoBrush);
    return;
  }
  const QSize logical = icon.deviceIndependentSize().toSize().scaled(box.size(), Qt::KeepAspectRatio);
  const QRect target(box.x() + (box.width() - logical.width()) / 2, box.y() + (box.height() - logical.height()) / 2,
                     logical.width(), logical.height());
  painter.drawPixmap(target, icon);
}

// Cuts long text in the middle, so both the start and the end of a device path stay readable.
void DrawLine(QPainter& painter, const QRect& box, const QString& text, const QFont& font, const QColor& color) {
  painter.setFont(font);
  painter.setPen(color);
  const QString shown = QFontMetrics(font).elidedText(text, Qt::ElideMiddle, box.width());
  painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, shown);
}

// Kinds without a case of their own get the desktop picture, kActDesktop among them.
QString ActionIcon(int kind) {
  switch (kind) {
    case kActScanSave: return QStringLiteral("Dev/LoadScanSaveIco.png");
    case kActFolder: return QStringLiteral("Dev/SetScanLocalIco.png");
    case kActImage: return QStringLiteral("Dev/LoadImgIco.png");
    case kActRecycle: return QStringLiteral("Dev/SetScanRecycleIco.png");
    default: return QStringLiteral("Dev/SetScanDesktopIco.png");
  }
}

}  // namespace

// ---- CCtrlBase ----

void CCtrlBase::Draw(QPainter&) {}
// The base handlers claim a hit inside the rectangle and do nothing else; subclasses add the
// effect.
bool CCtrlBase::MousePress(QPoint pos) { return rect_.contains(pos); }
bool CCtrlBase::MouseRelease(QPoint pos) { return rect_.contains(pos); }
bool CCtrlBase::MouseDoubleClick(QPoint pos) { return rect_.contains(pos); }
void CCtrlBase::Command(int) {}
// Returns the row pitch, not the tile height: 60 against 56 leaves a gap of 4 pixels below the
// tile. The width argument is ignored because tiles have a fixed size.
int CCtrlBase::Layout(int x, int y, int) {
  rect_ = QRect(x, y, kTileWidth, kTileHeight);
  return kRowHeight;
}

// Selection wins over hover. When the skin has no picture the same three states are drawn by hand,
// inset by half a pixel so that the one-pixel outline falls on whole pixels.
void CCtrlBase::DrawTileBackground(QPainter& painter) const {
  const char* name = selected_ ? "Dev/DevSel.bmp" : hover_ ? "Dev/DevOver.bmp" : "Dev/DevNormal.bmp";
  const QPixmap picture = SkinPixmap(QString::fromLatin1(name));
  if (!picture.isNull()) {
    painter.drawPixmap(rect_, picture);
    return;
  }
  painter.setPen(selected_ ? palette::kAccent : palette::kBorder);
  painter.setBrush(selected_ ? QColor(0xE8, 0xF0, 0xFE) : hover_ ? QColor(0xF5, 0xF8, 0xFE) : QColor(Qt::white));
  painter.drawRoundedRect(QRectF(rect_).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  painter.setBrush(Qt::NoBrush);
}

// ---- header ----

int CCtrlShowDevBtn::Layout(int x, int y, int width) {
  rect_ = QRect(x, y, std::max(0, width - x), kHeaderHeight);
  return kHeaderHeight;
}

// Remembers whether the press began here; a press elsewhere that reaches this header clears the
// flag.
bool CCtrlShowDevBtn::MousePress(QPoint pos) {
  pressed_ = rect_.contains(pos);
  return pressed_;
}

bool CCtrlShowDevBtn::MouseRelease(QPoint pos) {
  // Both ends of the click must be inside the header, so dragging off it before letting go cancels
  // the flip. The flag is cleared before the early return, or a cancelled press could pair with a
  // later release.
  const bool flip = pressed_ && rect_.contains(pos);
  pressed_ = false;
  if (!flip) return false;
  open = !open;
  // Folding moves the groups below, so their rectangles have to be computed again at once.
  if (owner_) owner_->RequestLayout();
  return true;
}

void CCtrlShowDevBtn::Draw(QPainter& painter) {
  const QPixmap arrows = SkinPixmap(QStringLiteral("Dev/ShowDev.bmp"));
  const QRect arrowBox(rect_.x() + 4, rect_.center().y() - 5, 10, 10);
  if (!arrows.isNull() && arrows.deviceIndependentSize().width() >= 20) {
    // Cells of 10 x 10: open, then closed.
    const qreal ratio = arrows.devicePixelRatio();
    // The source rectangle counts the picture's own pixels, hence the ratio: at ratio 2 the closed
    // arrow starts at 20 and is 20 wide, while arrowBox stays 10 x 10 logical pixels.
    const QRectF cell((open ? 0 : 10) * ratio, 0, 10 * ratio, 10 * ratio);
    painter.drawPixmap(QRectF(arrowBox), arrows, cell);
  } else {
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette::kSecondary);
    QPolygonF tri;
    if (open) tri << QPointF(arrowBox.left() + 1, arrowBox.top() + 2) << QPointF(arrowBox.right(), arrowBox.top() + 2)
                  << QPointF(arrowBox.center().x() + 0.5, arrowBox.bottom() - 1);
    else tri << QPointF(arrowBox.left() + 2, arrowBox.top()) << QPointF(arrowBox.left() + 2, arrowBox.bottom() + 1)
             << QPointF(arrowBox.right() - 1, arrowBox.center().y() + 0.5);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPolygon(tri);
    painter.setBrush(Qt::NoBrush);
  }
  const QFont font = TileFont(14, true);
  painter.setFont(font);
  painter.setPen(palette::kText);
  const int textX = arrowBox.right() + 8;
  const int textWidth = QFontMetrics(font).horizontalAdvance(text);
  painter.drawText(QRect(textX, rect_.y(), textWidth + 2, rect_.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
  const int lineX = textX + textWidth + 10;
  // A title that reaches the right edge leaves no room, and the line is left out rather than drawn
  // backwards.
  if (lineX < rect_.right() - 4) {
    painter.setPen(FromColorRef(kHeaderLine));
    painter.drawLine(lineX, rect_.center().y(), rect_.right() - 4, rect_.center().y());
  }
}

// ---- partition and disk tiles ----

bool CCtrlPartInfo::MousePress(QPoint pos) {
  // Selection happens on the press, not the release, which is why CCtrlGroup::MouseRelease does
  // not ask its tiles.
  if (!rect_.contains(pos)) return false;
  if (owner_) owner_->SelectTile(id_);
  return true;
}

bool CCtrlPartInfo::MouseDoubleClick(QPoint pos) {
  if (!rect_.contains(pos)) return false;
  if (owner_) {
    // The tile is selected before the start is queued, so whoever receives startPosted finds this
    // tile already selected.
    owner_->SelectTile(id_);
    owner_->PostStart(kStartAsk);
  }
  return true;
}

void CCtrlPartInfo::Draw(QPainter& painter) {
  DrawTileBackground(painter);
  // With no list set or an index out of range there is no region, and the tile stays an empty
  // background.
  const PartInfo* p = owner_ ? owner_->RegionOf(*this) : nullptr;
  if (!p) return;
  // Free space is an entry of unknown file system that is not a volume. The removable picture
  // takes precedence over the free-space one.
  const bool free = p->sourceKind == kSourceUnknownFs && !p->isVolume;
  const QString icon = p->removable ? QStringLiteral("Dev/USB.png")
                       : free       ? QStringLiteral("Dev/PartSpace.png")
                                    : QStringLiteral("Dev/PartIco.png");
  DrawIcon(painter, icon, QRect(rect_.x() + 10, rect_.y() + 10, 36, 36));
  const int textX = rect_.x() + 54;
  const int textWidth = rect_.right() - 8 - textX;
  QString title = Q(p->title);
  if (title.isEmpty()) title = Q(p->devicePath);
  DrawLine(painter, QRect(textX, rect_.y() + 6, textWidth, 18), title, TileFont(13, true), palette::kText);
  QString capacity;
  if (p->fsType == kFsFat32Rebuilt || p->fsType == kFsExfatRebuilt) {
    capacity = Lang("LostPart");
  } else if (p->isVolume && p->freeSectors <= p->sectorCount) {
    capacity = Lang("PartCapacityInfo");
    for (const QString& size : {SectorsText(p->freeSectors), SectorsText(p->sectorCount)}) {
      // Each pass fills the first "%s" still left, so the free size goes into the first and the
      // total into the second. A text with fewer placeholders simply shows fewer sizes.
      const qsizetype at = capacity.indexOf(QStringLiteral("%s"));
      if (at >= 0) capacity.replace(at, 2, size);
    }
  } else {
    capacity = SectorsText(p->sectorCount);
  }
  DrawLine(painter, QRect(textX, rect_.y() + 24, textWidth, 16), capacity, TileFont(12), palette::kSecondary);
  const QRect bar(textX, rect_.y() + 43, textWidth, 5);
  painter.fillRect(bar, FromColorRef(kBarBack));
  // The test for a zero total keeps the division defined. With 250 of 1000 sectors free, used is
  // 0.75, and a bar 182 pixels wide is filled for 137; adding 0.5 rounds to the nearest pixel.
  if (p->isVolume && p->sectorCount && p->freeSectors <= p->sectorCount) {
    const double used = 1.0 - static_cast<double>(p->freeSectors) / static_cast<double>(p->sectorCount);
    painter.fillRect(QRect(bar.x(), bar.y(), static_cast<int>(bar.width() * used + 0.5), bar.height()),
                     FromColorRef(kBarUsed));
  }
}

// Mouse handling is inherited from CCtrlPartInfo, so a disk tile selects and starts like a
// partition tile. The name falls back from disk name to title to device path.
void CCtrlDiskInfo::Draw(QPainter& painter) {
  DrawTileBackground(painter);
  const PartInfo* p = owner_ ? owner_->RegionOf(*this) : nullptr;
  if (!p) return;
  DrawIcon(painter, p->removable ? QStringLiteral("Dev/USB.png") : QStringLiteral("Dev/DiskIco.png"),
           QRect(rect_.x() + 10, rect_.y() + 10, 36, 36));
  const int textX = rect_.x() + 54;
  const int textWidth = rect_.right() - 8 - textX;
  QString name = Q(p->diskName.empty() ? p->title : p->diskName);
  if (name.isEmpty()) name = Q(p->devicePath);
  DrawLine(painter, QRect(textX, rect_.y() + 6, textWidth, 18), name, TileFont(13, true), palette::kText);
  // An image file shows just its size, without a disk number.
  const QString line = p->sourceKind == kSourceImageFile
                           ? SectorsText(p->deviceSectors)
                           : QStringLiteral("%1 %2     %3").arg(Lang("Disk")).arg(p->diskNumber).arg(SectorsText(p->deviceSectors));
  DrawLine(painter, QRect(textX, rect_.y() + 24, textWidth, 16), line, TileFont(12), palette::kSecondary);
  DrawLine(painter, QRect(textX, rect_.y() + 38, textWidth, 14), Q(p->devicePath), TileFont(11), palette::kSecondary);
}

// ---- action tiles ----

bool CCtrlBtnInfo::MousePress(QPoint pos) {
  if (!rect_.contains(pos)) return false;
  if (owner_) {
    // Selected first, then the action is queued, so the tile is already marked when the receiver
    // of actionClicked runs.
    owner_->SelectTile(id_);
    owner_->PostAction(kind_);
  }
  return true;
}

// Qt delivers the second press of a double-click as this event. It is consumed without effect, so
// a double-click runs the action once.
bool CCtrlBtnInfo::MouseDoubleClick(QPoint pos) { return rect_.contains(pos); }

void CCtrlBtnInfo::Draw(QPainter& painter) {
  DrawTileBackground(painter);
  DrawIcon(painter, ActionIcon(kind_), QRect(rect_.x() + 10, rect_.y() + 10, 36, 36));
  const int textX = rect_.x() + 54;
  const int textWidth = rect_.right() - 8 - textX;
  if (secondLine.isEmpty()) {
    DrawLine(painter, QRect(textX, rect_.y(), textWidth, rect_.height()), text, TileFont(13, true), palette::kText);
    return;
  }
  DrawLine(painter, QRect(textX, rect_.y() + 8, textWidth, 18), text, TileFont(13, true), palette::kText);
  DrawLine(painter, QRect(textX, rect_.y() + 28, textWidth, 16), secondLine, TileFont(12), palette::kSecondary);
}

// ---- group ----

int CCtrlGroup::TilesPerRow(int width) { return std::max(1, (width - 18) / kTileStep); }

// Rows are rounded up: 7 tiles at 3 per row take 3 rows, so the height is 30 + 3 * 60 = 210. Tile
// 4 lands in row 1, column 1, at x = 9 + 253 = 262 and y + 90. Tiles start at kLeftMargin whatever
// x is; x places the header. A folded or empty group is as high as its header.
int CCtrlGroup::Layout(int x, int y, int width) {
  header.Layout(x, y, width);
  int height = kHeaderHeight;
  if (header.open && !tiles.empty()) {
    const int perRow = TilesPerRow(width);
    const int rows = (static_cast<int>(tiles.size()) + perRow - 1) / perRow;
    for (size_t i = 0; i < tiles.size(); ++i) {
      const int row = static_cast<int>(i) / perRow;
      const int col = static_cast<int>(i) % perRow;
      tiles[i]->Layout(kLeftMargin + col * kTileStep, y + kHeaderHeight + row * kRowHeight, width);
    }
    height += rows * kRowHeight;
  } else {
    for (auto& t : tiles) t->Layout(-10000, -10000, width);  // out of reach of the pointer
  }
  rect_ = QRect(x, y, std::max(0, width - x), height);
  return height;
}

void CCtrlGroup::Draw(QPainter& painter) {
  header.Draw(painter);
  if (!header.open) return;
  for (auto& t : tiles) t->Draw(painter);
}

bool CCtrlGroup::MousePress(QPoint pos) {
  // The header is asked first even for presses outside it, which also clears its remembered press.
  if (header.MousePress(pos)) return true;
  if (!header.open) return false;
  for (auto& t : tiles)
    if (t->MousePress(pos)) return true;
  return false;
}

bool CCtrlGroup::MouseRelease(QPoint pos) {
  if (header.MouseRelease(pos)) return true;
  return false;
}

bool CCtrlGroup::MouseDoubleClick(QPoint pos) {
  // A quick second click on a header is one more flip.
  if (header.Rect().contains(pos)) return header.MousePress(pos);
  if (!header.open) return false;
  for (auto& t : tiles)
    if (t->MouseDoubleClick(pos)) return true;
  return false;
}

// ---- root ----

int CCtrlDev::Layout(int x, int y, int width) {
  int height = 0;
  // Each group starts where the previous one ended, so folding one pulls up those after it.
  for (auto& g : groups) height += g->Layout(x, y + height, width);
  rect_ = QRect(x, y, width, height);
  return height;
}

void CCtrlDev::Draw(QPainter& painter) {
  for (auto& g : groups) g->Draw(painter);
}

bool CCtrlDev::MousePress(QPoint pos) {
  for (auto& g : groups)
    if (g->MousePress(pos)) return true;
  return false;
}

bool CCtrlDev::MouseRelease(QPoint pos) {
  bool handled = false;
  // The call stands left of ||, so it runs even when handled is already true; swapping the
  // operands would skip the remaining headers.
  for (auto& g : groups) handled = g->MouseRelease(pos) || handled;  // every header forgets its press
  return handled;
}

bool CCtrlDev::MouseDoubleClick(QPoint pos) {
  for (auto& g : groups)
    if (g->MouseDoubleClick(pos)) return true;
  return false;
}

// Only the layout command has an effect here; other commands are ignored.
void CCtrlDev::Command(int command) {
  if (command == kCmdLayout && owner_) owner_->RequestLayout();
}

// Looks at open groups only and returns null over headers and gaps. The pointer belongs to the
// group and is valid only while that tile exists.
CCtrlBase* CCtrlDev::TileAt(QPoint pos) {
  for (auto& g : groups) {
    if (!g->header.open) continue;
    for (auto& t : g->tiles)
      if (t->Rect().contains(pos)) return t.get();
  }
  return nullptr;
}

// Searches folded groups as well, unlike TileAt, so a tile can be found by id while it is not
// shown.
CCtrlBase* CCtrlDev::TileById(int id) {
  for (auto& g : groups)
    for (auto& t : g->tiles)
      if (t->Id() == id) return t.get();
  return nullptr;
}

CCtrlGroup* CCtrlDev::Group(int kind) {
  for (auto& g : groups)
    if (g->Kind() == kind) return g.get();
  return nullptr;
}

std::vector<CCtrlBase*> CCtrlDev::Tiles() {
  std::vector<CCtrlBase*> out;
  for (auto& g : groups)
    for (auto& t : g->tiles) out.push_back(t.get());
  return out;
}

// ---- window ----

CDevWnd::CDevWnd(QWidget* parent) : QWidget(parent) {
  root_.Init(this, 0);
  // Without tracking, move events would arrive only while a button is held, and hovering would not
  // work.
  setMouseTracking(true);
  // Qt no longer clears the background first, so paintEvent has to cover the whole window.
  setAttribute(Qt::WA_OpaquePaintEvent);
  scroll_ = new QScrollBar(Qt::Vertical, this);
  scroll_->hide();
  connect(scroll_, &QScrollBar::valueChanged, this, [this] { update(); });
}

// The result points into the page's vector and must not be kept across a change to that list.
const PartInfo* CDevWnd::RegionOf(const CCtrlPartInfo& tile) const {
  if (!regions_ || tile.region < 0 || tile.region >= static_cast<int>(regions_->size())) return nullptr;
  return &(*regions_)[static_cast<size_t>(tile.region)];
}

// An id that no tile has clears the selection marks, yet selectedId still takes it. The signal is
// sent even if the tile was selected before. Directly connected slots run inside the tile's mouse
// handler, so they must not destroy the tiles.
void CDevWnd::SelectTile(int id) {
  for (CCtrlBase* t : root_.Tiles()) t->SetSelected(t->Id() == id);
  root_.selectedId = id;
  update();
  emit selectionChanged(id);
}

void CDevWnd::PostStart(int param) {
  // Queued so that the mouse handler has returned before receivers run; one that rebuilt the tiles
  // directly would destroy the object whose method is still executing. The call is dropped if the
  // window is destroyed first.
  QMetaObject::invokeMethod(this, [this, param] { emit startPosted(param); }, Qt::QueuedConnection);
}

void CDevWnd::PostAction(int kind) {
  QMetaObject::invokeMethod(this, [this, kind] { emit actionClicked(kind); }, Qt::QueuedConnection);
}

void CDevWnd::RequestLayout() {
  // Asks isHidden, not isVisible, because the latter is also false while the parent window has not
  // been shown yet.
  const int width = this->width() - (!scroll_->isHidden() ? scroll_->sizeHint().width() : 0);
  contentHeight_ = root_.Layout(0, 0, width);
  UpdateScrollBar();
  update();
}

void CDevWnd::UpdateScrollBar() {
  const bool needed = contentHeight_ > height();
  // Equality means the bar is in the wrong state: needed but hidden, or shown but not needed.
  // Switching it changes the width left for tiles, and with it perhaps the number of rows, so the
  // height is computed again.
  if (needed == scroll_->isHidden()) {
    scroll_->setVisible(needed);
    contentHeight_ = root_.Layout(0, 0, width() - (needed ? scroll_->width() : 0));
  }
  scroll_->setGeometry(width() - scroll_->sizeHint().width(), 0, scroll_->sizeHint().width(), height());
  // Content 900 high in a window of 600 gives a range of 0 to 300. Qt clamps the current value to
  // the new range, so folding a group while scrolled down does not leave the view past the end.
  scroll_->setRange(0, std::max(0, contentHeight_ - height()));
  scroll_->setPageStep(height());
  scroll_->setSingleStep(kRowHeight / 2);
}

int CDevWnd::ScrollOffset() const { return scroll_->isHidden() ? 0 : scroll_->value(); }

// With an offset of 120, a click at y = 50 in the window hits content at y = 170.
QPoint CDevWnd::ToContent(QPoint pos) const { return pos + QPoint(0, ScrollOffset()); }

void CDevWnd::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  // The buffer is sized in device pixels and carries the ratio, so drawing uses logical units and
  // stays sharp on scaled screens.
  const QSize size = this->size() * ratio;
  if (buffer_.size() != size) {
    buffer_ = QPixmap(size);
    buffer_.setDevicePixelRatio(ratio);
  }
  buffer_.fill(FromColorRef(0xF1F1F1));
  {
    // The inner block ends this painter before the buffer is copied to the window.
    QPainter p(&buffer_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.translate(0, -ScrollOffset());
    root_.Draw(p);
  }
  QPainter painter(this);
  painter.drawPixmap(0, 0, buffer_);
}

void CDevWnd::resizeEvent(QResizeEvent*) { RequestLayout(); }

void CDevWnd::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) root_.MousePress(ToContent(event->position().toPoint()));
}

void CDevWnd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) root_.MouseRelease(ToContent(event->position().toPoint()));
}

void CDevWnd::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) root_.MouseDoubleClick(ToContent(event->position().toPoint()));
}

void CDevWnd::mouseMoveEvent(QMouseEvent* event) {
  // Null when no tile is under the pointer; the loop then clears the remaining hover mark. Headers
  // are not tiles, so they keep the arrow cursor.
  CCtrlBase* over = root_.TileAt(ToContent(event->position().toPoint()));
  bool changed = false;
  for (CCtrlBase* t : root_.Tiles()) {
    const bool on = t == over;
    if (t->Hover() != on) {
      t->SetHover(on);
      changed = true;
    }
  }
  setCursor(over ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (changed) update();
}

// No move event arrives once the pointer is outside, so the hover mark has to be removed here.
void CDevWnd::leaveEvent(QEvent*) {
  for (CCtrlBase* t : root_.Tiles()) t->SetHover(false);
  update();
}

void CDevWnd::wheelEvent(QWheelEvent* event) {
  // The bar handles the wheel itself, and its valueChanged signal triggers the repaint.
  if (!scroll_->isHidden()) QCoreApplication::sendEvent(scroll_, event);
}

}  // namespace kestrun::ui
