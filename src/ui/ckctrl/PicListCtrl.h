// The thumbnail grid of the file browser: the folder's rows (the same model
// as the detail list) as cells with a 118-pixel picture, or the file's
// icon, its check box and its name. Cells ask their picture from a
// ThumbnailSource while they are drawn, so only visible cells cost anything.
#pragma once

#include <QListView>
#include <QPixmap>
#include <QStyledItemDelegate>

namespace kestrun::ui {

class ThumbnailSource {
 public:
  virtual ~ThumbnailSource() = default;
  struct Picture {
    bool pending = false;  // asked for, not there yet
    QPixmap pixmap;        // a picture thumbnail
    QString text;          // a text thumbnail
  };
  // What the cell of a row draws; asks the worker for it when needed.
  virtual Picture ThumbnailAt(const QModelIndex& index, qreal devicePixelRatio) = 0;
};

class CPicListCtrl : public QListView {
  Q_OBJECT
 public:
  static constexpr int kPictureSide = 118;
  static constexpr QSize kCell{150, 178};
  explicit CPicListCtrl(QWidget* parent = nullptr);
  void SetThumbnailSource(ThumbnailSource* source) { source_ = source; }
  ThumbnailSource* Source() const { return source_; }
  // Repaints the cell of a row (its thumbnail arrived).
  void RepaintRow(int row);
  // Where a cell's check box is drawn, in the cell's coordinates.
  static QRect CheckRect(const QRect& cell);
  static QRect PictureRect(const QRect& cell);

 private:
  ThumbnailSource* source_ = nullptr;
};

class CPicListDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  explicit CPicListDelegate(CPicListCtrl* view);
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

 private:
  CPicListCtrl* view_;
};

}  // namespace kestrun::ui
