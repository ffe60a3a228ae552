#include "ui/ckctrl/SkinControls.h"

#include <QPainter>

namespace kestrun::ui {

CTransparentStatic::CTransparentStatic(const QString& text, QWidget* parent) : QLabel(text, parent) {}
void CTransparentStatic::SetText(const QString& text) { setText(text); }
void CTransparentStatic::SetColors(QColor text, QColor) {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, text);
  setPalette(pal);
}

CSxGroupBox::CSxGroupBox(const QString& caption, QWidget* parent) : QWidget(parent), caption_(caption) {}
void CSxGroupBox::SetCaption(const QString& caption) {
  caption_ = caption;
  update();
}
QRect CSxGroupBox::ContentRect() const { return rect().adjusted(8, 20, -8, -8); }
void CSxGroupBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawRect(rect().adjusted(0, 8, -1, -1));
  p.drawText(10, 12, caption_);
}

CSkinEdit::CSkinEdit(QWidget* parent) : QLineEdit(parent) {}

void CSkinListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyledItemDelegate::paint(painter, option, index);
}
QSize CSkinListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  return QStyledItemDelegate::sizeHint(option, index);
}
void AttachSkinList(QAbstractItemView* view) { view->setItemDelegate(new CSkinListDelegate(view)); }

}  // namespace kestrun::ui
