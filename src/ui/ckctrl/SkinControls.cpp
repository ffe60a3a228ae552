/*
 * Gives labels, group boxes, edit fields and item views the skin's colours. The label and the
 * group box handle their own background or painting, the edit field is styled by a sheet, and
 * AttachSkinList ties the list parts together: it installs the delegate and turns on the view
 * features that the delegate relies on for its row states. The delegate fills the row background
 * itself and leaves the check box, icon and text to the style.
 */
#include "ui/ckctrl/SkinControls.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QTableView>
#include <QTreeView>

#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/Palette.h"

namespace kestrun::ui {

namespace {
const QColor kCaption(0x5F, 0x63, 0x68);
// The list palette by part.
QColor ListAlternate() { return FromColorRef(kListPalette[0]); }
QColor ListRow() { return FromColorRef(kListPalette[1]); }
QColor ListHeader() { return FromColorRef(kListPalette[3]); }
// Hover shares entry 3 with the header, so changing that entry changes both.
QColor ListHover() { return FromColorRef(kListPalette[3]); }
QColor ListSelected() { return FromColorRef(kListPalette[4]); }
QColor ListHeaderText() { return FromColorRef(kListPalette[5]); }
QColor ListText() { return FromColorRef(kListPalette[6]); }
}  // namespace

// ---- CTransparentStatic ------------------------------------------------------------

CTransparentStatic::CTransparentStatic(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setAutoFillBackground(false);
  setAttribute(Qt::WA_TranslucentBackground);
}

void CTransparentStatic::SetText(const QString& text) {
  if (text == this->text()) return;
  setText(text);  // the parent's background shows through, so it is repainted under the new text
}

void CTransparentStatic::SetColors(QColor text, QColor background) {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, text);
  if (background.isValid()) pal.setColor(QPalette::Window, background);
  setPalette(pal);
  // An invalid background means none. Fill and translucency must stay opposite, as a filled label
  // would hide the parent behind it.
  setAutoFillBackground(background.isValid());
  setAttribute(Qt::WA_TranslucentBackground, !background.isValid());
  update();
}

// ---- CSxGroupBox -------------------------------------------------------------------

CSxGroupBox::CSxGroupBox(const QString& caption, QWidget* parent) : QWidget(parent), caption_(caption) {}

void CSxGroupBox::SetCaption(const QString& caption) {
  caption_ = caption;
  update();
}

QRect CSxGroupBox::ContentRect() const {
  const int top = fontMetrics().height() + 6;
  return rect().adjusted(10, top, -10, -8);
}

void CSxGroupBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QFontMetrics fm = fontMetrics();
  // Half a pixel is added to a whole number so that the 1-pixel line is sharp; the frame's top
  // runs through the middle of the caption.
  const qreal lineY = fm.height() / 2 + 0.5;
  const QRectF frame = QRectF(rect()).adjusted(0.5, lineY, -0.5, -0.5);
  QPainterPath outline;
  outline.addRoundedRect(frame, 6, 6);
  // The frame line is left open where the caption sits.
  const int capW = caption_.isEmpty() ? 0 : fm.horizontalAdvance(caption_) + 10;
  if (capW > 0) {
    QPainterPath gap;
    // A caption 60 wide gives capW 70: the gap runs from 8 to 78 and the text from 13 to 73, 5
    // pixels clear on both sides.
    gap.addRect(QRectF(8, 0, capW, fm.height()));
    QPainterPath clip;
    clip.addRect(QRectF(rect()));
    p.setClipPath(clip.subtracted(gap));
  }
  p.setPen(QPen(palette::kBorder, 1));
  p.setBrush(Qt::NoBrush);
  p.drawPath(outline);
  // The caption lies within the gap, so with the clip still on it would not show.
  p.setClipping(false);
  if (capW > 0) {
    p.setPen(kCaption);
    p.drawText(QRect(13, 0, capW - 10, fm.height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               caption_);
  }
}

// ---- CSkinEdit ---------------------------------------------------------------------

CSkinEdit::CSkinEdit(QWidget* parent) : QLineEdit(parent) {
  // The colours are written out here, several equal to entries in Palette.h, so a change there
  // must be repeated here.
  setStyleSheet(QStringLiteral(
      "QLineEdit { border: 1px solid #DADCE0; border-radius: 4px; padding: 3px 6px; background: #FFFFFF;"
      " color: #202124; selection-background-color: #2F80ED; selection-color: #FFFFFF; }"
      "QLineEdit:hover { border-color: #BDC1C6; }"
      "QLineEdit:focus { border-color: #2F80ED; }"
      "QLineEdit:disabled { background: #F5F5F5; color: #9AA0A6; }"));
}

// ---- lists -------------------------------------------------------------------------

void CSkinListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  const bool selected = opt.state & QStyle::State_Selected;
  const bool hover = opt.state & QStyle::State_MouseOver;
  QColor bg = (opt.features & QStyleOptionViewItem::Alternate) ? ListAlternate() : ListRow();
  // Later tests win: selected beats hover, and hover beats the alternate colour.
  if (hover) bg = ListHover();
  if (selected) bg = ListSelected();
  painter->fillRect(opt.rect, bg);

  // A row's own colour, when its data carries one (256 means none).
  QColor text = ListText();
  const QVariant rowColor = index.data(kRowColorRole);
  if (rowColor.isValid()) {
    bool ok = false;
    const uint value = rowColor.toUInt(&ok);
    // The value has red in its low byte, so 255 gives red text. A value that does not convert to a
    // number leaves the default colour.
    if (ok && value != 256) text = FromColorRef(value);
  }
  // Tested last, so that a disabled item is grey even when its row has a colour.
  if (!(opt.state & QStyle::State_Enabled)) text = QColor(0x9A, 0xA0, 0xA6);
  opt.palette.setColor(QPalette::Text, text);
  opt.palette.setColor(QPalette::HighlightedText, text);
  // The style draws check box, icon and text only; the row is ours.
  opt.state &= ~(QStyle::State_Selected | QStyle::State_MouseOver | QStyle::State_HasFocus);
  // A background brush from the model would otherwise be painted over the row colour filled above.
  opt.backgroundBrush = Qt::NoBrush;
  QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
}

QSize CSkinListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QSize s = QStyledItemDelegate::sizeHint(option, index);
  s.setHeight(std::max(s.height(), option.fontMetrics.height() + 8));
  return s;
}

void AttachSkinList(QAbstractItemView* view) {
  if (!view) return;
  // setItemDelegate does not take ownership; the view, as parent, deletes the delegate.
  view->setItemDelegate(new CSkinListDelegate(view));
  view->setAlternatingRowColors(true);
  // Without tracking, the view gets mouse moves only while a button is held, and rows would not
  // light up under the pointer.
  view->setMouseTracking(true);
  view->viewport()->setAttribute(Qt::WA_Hover);
  QPalette pal = view->palette();
  pal.setColor(QPalette::Base, ListRow());
  pal.setColor(QPalette::AlternateBase, ListAlternate());
  pal.setColor(QPalette::Highlight, ListSelected());
  pal.setColor(QPalette::HighlightedText, ListText());
  pal.setColor(QPalette::Text, ListText());
  view->setPalette(pal);
  const QString header = QStringLiteral(
                             "QHeaderView { background: %1; border: none; }"
                             "QHeaderView::section { background: %1; color: %2; border: none;"
                             " border-right: 1px solid #DADCE0; border-bottom: 1px solid #DADCE0; padding: 4px 8px; }"
                             "QHeaderView::section:hover { background: %3; }")
                             .arg(ListHeader().name(), ListHeaderText().name(), QColor(0xE4, 0xE7, 0xEB).name());
  QHeaderView* h = nullptr;
  if (auto* tree = qobject_cast<QTreeView*>(view)) h = tree->header();
  else if (auto* table = qobject_cast<QTableView*>(view)) h = table->horizontalHeader();
  // Views other than trees and tables, such as plain lists, leave h null.
  if (h) h->setStyleSheet(header);
  if (auto* table = qobject_cast<QTableView*>(view)) {
    table->verticalHeader()->setStyleSheet(header);
    table->setShowGrid(false);
  }
  // A sheet that the caller set before is kept, so such a view does not get this border.
  if (view->styleSheet().isEmpty())
    view->setStyleSheet(QStringLiteral("QAbstractItemView { border: 1px solid #DADCE0; }"));
}

}  // namespace kestrun::ui
