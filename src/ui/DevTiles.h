// The tile window of the device page: groups with foldable headers, tiles of
// volumes, partitions, free regions and disks, and the action tiles. Tiles
// are plain objects drawn and hit-tested by one widget (CDevWnd), which
// paints them off screen and scrolls when the groups are taller than it.
#pragma once

#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>
#include <memory>
#include <vector>

#include "io/PartInfo.h"

class QPainter;
class QScrollBar;

namespace kestrun::ui {

class CDevWnd;

// Commands of the root; the page is told of a start by a queued signal.
enum DevCommand { kCmdSelect = 1145, kCmdSelectAndStart = 1146, kCmdLayout = 1147 };
// Start parameters posted by tiles: with confirmation, without.
enum DevStart { kStartAsk = 1146, kStartNoAsk = 1148 };
// Groups, in display order.
enum DevGroup { kGroupVolumes = 1, kGroupOther = 2, kGroupDisks = 4, kGroupActions = 5 };
// Action tile kinds.
enum DevAction { kActScanSave = 6, kActFolder = 7, kActImage = 8, kActRecycle = 9, kActDesktop = 10 };

constexpr int kHeaderHeight = 30;
constexpr int kRowHeight = 60;
constexpr int kTileStep = 253;
constexpr int kTileWidth = 245;
constexpr int kTileHeight = 56;
constexpr int kLeftMargin = 9;

class CCtrlBase {
 public:
  virtual ~CCtrlBase() = default;
  void Init(CDevWnd* owner, int kind) {
    owner_ = owner;
    kind_ = kind;
  }
  int Kind() const { return kind_; }
  int Id() const { return id_; }
  void SetId(int id) { id_ = id; }
  const QRect& Rect() const { return rect_; }
  bool Hover() const { return hover_; }
  bool Selected() const { return selected_; }
  void SetHover(bool on) { hover_ = on; }
  void SetSelected(bool on) { selected_ = on; }
  virtual void Draw(QPainter& painter);
  // Mouse events in tile-window coordinates (scrolled). True when handled.
  virtual bool MousePress(QPoint pos);
  virtual bool MouseRelease(QPoint pos);
  virtual bool MouseDoubleClick(QPoint pos);
  virtual void Command(int command);
  // Places the object with its top left at (x, y) in a window width wide;
  // returns its height.
  virtual int Layout(int x, int y, int width);

 protected:
  void DrawTileBackground(QPainter& painter) const;
  CDevWnd* owner_ = nullptr;
  int kind_ = 0;
  int id_ = -1;
  QRect rect_;
  bool hover_ = false;
  bool pressed_ = false;
  bool selected_ = false;
};

// Group header: arrow, title and a line to the right edge; a release after a
// press inside it folds or unfolds its group.
class CCtrlShowDevBtn : public CCtrlBase {
 public:
  QString text;
  bool open = true;
  void Draw(QPainter& painter) override;
  bool MousePress(QPoint pos) override;
  bool MouseRelease(QPoint pos) override;
  int Layout(int x, int y, int width) override;
};

// A volume, partition or free region; region indexes the page's list.
class CCtrlPartInfo : public CCtrlBase {
 public:
  int region = -1;
  void Draw(QPainter& painter) override;
  bool MousePress(QPoint pos) override;
  bool MouseDoubleClick(QPoint pos) override;
};

class CCtrlDiskInfo : public CCtrlPartInfo {
 public:
  void Draw(QPainter& painter) override;
};

// An action tile (kinds 6 to 10) with the last choice as its second line.
class CCtrlBtnInfo : public CCtrlBase {
 public:
  QString text;
  QString secondLine;
  void Draw(QPainter& painter) override;
  bool MousePress(QPoint pos) override;
  bool MouseDoubleClick(QPoint pos) override;
};

class CCtrlGroup : public CCtrlBase {
 public:
  CCtrlShowDevBtn header;
  std::vector<std::unique_ptr<CCtrlBase>> tiles;
  void Draw(QPainter& painter) override;
  bool MousePress(QPoint pos) override;
  bool MouseRelease(QPoint pos) override;
  bool MouseDoubleClick(QPoint pos) override;
  int Layout(int x, int y, int width) override;
  static int TilesPerRow(int width);
};

// The root: the groups, the selected tile id, the routing of mouse events.
class CCtrlDev : public CCtrlBase {
 public:
  std::vector<std::unique_ptr<CCtrlGroup>> groups;
  int selectedId = -1;
  void Draw(QPainter& painter) override;
  bool MousePress(QPoint pos) override;
  bool MouseRelease(QPoint pos) override;
  bool MouseDoubleClick(QPoint pos) override;
  void Command(int command) override;
  int Layout(int x, int y, int width) override;
  CCtrlBase* TileAt(QPoint pos);
  CCtrlBase* TileById(int id);
  CCtrlGroup* Group(int kind);
  // Every tile, in display order.
  std::vector<CCtrlBase*> Tiles();
};

class CDevWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CDevWnd(QWidget* parent = nullptr);
  CCtrlDev& Root() { return root_; }
  // The regions the partition tiles show (owned by the page).
  void SetRegions(const std::vector<PartInfo>* regions) { regions_ = regions; }
  const PartInfo* RegionOf(const CCtrlPartInfo& tile) const;
  // Called by tiles.
  void SelectTile(int id);
  void PostStart(int param);  // queued: the start runs after the click handling
  void PostAction(int kind);  // queued: an action tile was clicked
  void RequestLayout();
  // The height of all groups laid out at the window's width.
  int ContentHeight() const { return contentHeight_; }
  int ScrollOffset() const;

 signals:
  void startPosted(int param);
  void actionClicked(int kind);
  void selectionChanged(int id);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QPoint ToContent(QPoint pos) const;
  void UpdateScrollBar();
  CCtrlDev root_;
  const std::vector<PartInfo>* regions_ = nullptr;
  QScrollBar* scroll_ = nullptr;
  QPixmap buffer_;
  int contentHeight_ = 0;
};

}  // namespace kestrun::ui
