// Labels, group frames and edits drawn over the skinned windows, and the
// owner-drawn list look (rows in the list palette; a row's text colour from
// its item data when that is not 256).
#pragma once

#include <QAbstractItemView>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QStyledItemDelegate>
#include <QWidget>

namespace kestrun::ui {

// A label drawn over its parent's background in a chosen colour.
class CTransparentStatic : public QLabel {
  Q_OBJECT
 public:
  explicit CTransparentStatic(const QString& text = {}, QWidget* parent = nullptr);
  void SetText(const QString& text);
  // An invalid background colour keeps the parent's background.
  void SetColors(QColor text, QColor background = {});
};

// A group frame with its caption on the top line.
class CSxGroupBox : public QWidget {
  Q_OBJECT
 public:
  explicit CSxGroupBox(const QString& caption = {}, QWidget* parent = nullptr);
  void SetCaption(const QString& caption);
  QRect ContentRect() const;  // inside the frame, below the caption

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString caption_;
};

// An edit box with a drawn border (accent colour while it has the focus).
class CSkinEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CSkinEdit(QWidget* parent = nullptr);
};

// The item data role whose value, when not 256, is a row's text colour
// (0x00BBGGRR).
inline constexpr int kRowColorRole = Qt::UserRole + 100;

// Draws rows in the list palette (alternating rows, selection, hover).
class CSkinListDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// Gives a list or tree view the list palette, the delegate and a skinned
// header.
void AttachSkinList(QAbstractItemView* view);

}  // namespace kestrun::ui
