#include "ui/ckctrl/PicListCtrl.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>


namespace kestrun::ui {

CPicListCtrl::CPicListCtrl(QWidget* parent) : QListView(parent) {
  setViewMode(QListView::IconMode);
  setMovement(QListView::Static);
  setResizeMode(QListView::Adjust);
  setFlow(QListView::LeftToRight);
  setWrapping(true);
  setUniformItemSizes(true);
  setGridSize(kCell);
  setSpacing(0);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setLayoutMode(QListView::Batched);
  setBatchSize(500);
  setMouseTracking(true);
  setItemDelegate(new CPicListDelegate(this));
  setStyleSheet(QStringLiteral("QListView { border: 1px solid #DADCE0; background: #FFFFFF; }"));
}

void CPicListCtrl::RepaintRow(int row) {
  if (!model() || row < 0 || row >= model()->rowCount()) return;
  viewport()->update(visualRect(model()->index(row, 0)));
}

QRect CPicListCtrl::PictureRect(const QRect& cell) {
  return QRect(cell.left() + (cell.width() - kPictureSide) / 2, cell.top() + 8, kPictureSide, kPictureSide);
}

QRect CPicListCtrl::CheckRect(const QRect& cell) {
  const QRect pic = PictureRect(cell);
  return QRect(pic.left() - 2, pic.top() - 2, 18, 18);
}

CPicListDelegate::CPicListDelegate(CPicListCtrl* view) : QStyledItemDelegate(view), view_(view) {}

QSize CPicListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const { return CPicListCtrl::kCell; }

void CPicListDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  const QRect cell = option.rect.adjusted(3, 3, -3, -3);
  const bool selected = option.state & QStyle::State_Selected;
  const bool hover = option.state & QStyle::State_MouseOver;
  if (selected || hover) {
    p->setPen(selected ? QColor(0x1A, 0x73, 0xE8) : QColor(0xDA, 0xDC, 0xE0));
    p->setBrush(selected ? QColor(0xE8, 0xF0, 0xFE) : QColor(0xF7, 0xF8, 0xFA));
    p->drawRoundedRect(QRectF(cell).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }
  const QRect pic = CPicListCtrl::PictureRect(option.rect);
  ThumbnailSource::Picture picture;
  ThumbnailSource* source = view_->Source();
  if (source) picture = source->ThumbnailAt(index, view_->devicePixelRatioF());
  if (!picture.pixmap.isNull()) {
    // Drawn at the device's own pixels: the worker made it for this ratio.
    const QSizeF logical = picture.pixmap.deviceIndependentSize();
    const QPointF at(pic.left() + (pic.width() - logical.width()) / 2, pic.top() + (pic.height() - logical.height()) / 2);
    p->setPen(QColor(0xE0, 0xE0, 0xE0));
    p->setBrush(Qt::NoBrush);
    p->drawRect(QRectF(at, logical).adjusted(-0.5, -0.5, 0.5, 0.5));
    p->drawPixmap(at, picture.pixmap);
  } else if (!picture.text.isEmpty()) {
    // A page with the first lines of the text.
    const QRect page = pic.adjusted(14, 2, -14, -2);
    p->setPen(QColor(0xDA, 0xDC, 0xE0));
    p->setBrush(Qt::white);
    p->drawRect(page);
    QFont f = option.font;
    f.setPixelSize(8);
    p->setFont(f);
    p->setPen(QColor(0x5F, 0x63, 0x68));
    p->drawText(page.adjusted(4, 4, -4, -4), Qt::TextWrapAnywhere | Qt::AlignLeft | Qt::AlignTop, picture.text);
  } else {
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    const int side = 56;
    icon.paint(p, QRect(pic.left() + (pic.width() - side) / 2, pic.top() + (pic.height() - side) / 2, side, side));
    if (picture.pending) {
      // A small busy mark while the thumbnail is being made.
      p->setPen(QPen(QColor(0x1A, 0x73, 0xE8), 2));
      p->drawArc(QRect(pic.right() - 18, pic.bottom() - 18, 12, 12), 90 * 16, 270 * 16);
    }
  }
  // The check box.
  QStyleOptionButton box;
  box.rect = CPicListCtrl::CheckRect(option.rect);
  const QVariant check = index.data(Qt::CheckStateRole);
  if (check.isValid()) {
    const auto state = static_cast<Qt::CheckState>(check.toInt());
    box.state = QStyle::State_Enabled | (state == Qt::Checked          ? QStyle::State_On
                                         : state == Qt::PartiallyChecked ? QStyle::State_NoChange
                                                                         : QStyle::State_Off);
    p->setPen(Qt::NoPen);
    p->setBrush(QColor(255, 255, 255, 220));
    p->drawRoundedRect(box.rect, 3, 3);
    QApplication::style()->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, p, option.widget);
  }
  // The name, on two lines at most.
  p->setFont(option.font);
  const QVariant fg = index.data(Qt::ForegroundRole);
  p->setPen(selected ? QColor(0x17, 0x4E, 0xA6) : fg.isValid() ? fg.value<QBrush>().color() : QColor(0x20, 0x21, 0x24));
  const QRect textRect(cell.left() + 4, pic.bottom() + 6, cell.width() - 8, cell.bottom() - pic.bottom() - 8);
  const QFontMetrics fm(option.font);
  const QString name = index.data(Qt::DisplayRole).toString().simplified();
  QString shown = name;
  if (fm.boundingRect(textRect, Qt::AlignHCenter | Qt::TextWrapAnywhere, name).height() > textRect.height()) {
    // Two lines: the first as it comes, the second elided in the middle.
    int cut = 0;
    while (cut < name.size() && fm.horizontalAdvance(name.left(cut + 1)) <= textRect.width()) ++cut;
    shown = name.left(cut) + QLatin1Char('\n') + fm.elidedText(name.mid(cut), Qt::ElideMiddle, textRect.width());
  }
  p->drawText(textRect, Qt::AlignHCenter | Qt::AlignTop | Qt::TextWrapAnywhere, shown);
  p->restore();
}

bool CPicListDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                   const QModelIndex& index) {
  if (event->type() == QEvent::MouseButtonRelease || event->type() == QEvent::MouseButtonDblClick) {
    auto* me = static_cast<QMouseEvent*>(event);
    if (me->button() == Qt::LeftButton && CPicListCtrl::CheckRect(option.rect).adjusted(-3, -3, 3, 3).contains(me->position().toPoint())) {
      if (event->type() == QEvent::MouseButtonDblClick) return true;
      const QVariant check = index.data(Qt::CheckStateRole);
      if (!check.isValid()) return false;
      const bool on = static_cast<Qt::CheckState>(check.toInt()) != Qt::Checked;
      return model->setData(index, on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    }
  }
  return QStyledItemDelegate::editorEvent(event, model, option, index);
}

}  // namespace kestrun::ui
