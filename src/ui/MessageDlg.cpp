/*
 * Asks the user a question in a modal box sized to its text and returns whether the first button
 * was chosen. AskUser converts the line breaks, then either lets an installed hook answer or runs
 * a CMessageDlg. The constructor sets the fonts and creates the buttons first, because
 * LayoutMessage measures both before the size is fixed. PaintOver and LayoutChildren then work
 * from that one stored layout, so the text and buttons stay where they were measured.
 */
#include "ui/MessageDlg.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QTextOption>
#include <algorithm>

#include "ui/UiServices.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/Palette.h"

namespace kestrun::ui {

// indexOf gives -1 when there is no pair and 0 when the pair opens the text, so one test covers
// both cases. Once the first pair stands later, every pair in the text is replaced.
QString ApplyLineBreakRule(const QString& text) {
  const qsizetype first = text.indexOf(QLatin1String("\\n"));
  if (first <= 0) return text;
  QString out = text;
  out.replace(QLatin1String("\\n"), QLatin1String("\n"));
  return out;
}

namespace {
constexpr int kButtonWidth = 82, kButtonHeight = 28;
// Wraps like the text option in PaintOver, so the height measured here fits what is drawn later.
constexpr int kWrapFlags = Qt::TextWordWrap | Qt::TextWrapAnywhere;
}  // namespace

MessageLayout LayoutMessage(const QString& text, const QFontMetrics& metrics, bool twoButtons, int buttonWidth) {
  MessageLayout l;
  const QStringList lines = text.split(QLatin1Char('\n'));
  int w = 0;
  for (const QString& line : lines) w = std::max(w, metrics.horizontalAdvance(line));
  // The 30 added pixels are the side margins of 15 each. Text wider than 570 wraps in a box of
  // 600, which leaves it exactly 570.
  l.width = w <= 270 ? 300 : (w <= 570 ? w + 30 : 600);
  // A button text wider than the button makes the buttons (and the box) wider
  // rather than cut the text.
  const int bw = std::max(kButtonWidth, buttonWidth);
  l.width = std::max(l.width, (twoButtons ? 2 * bw + 30 : bw) + 60);
  int count = w / 570 + 2 + static_cast<int>(lines.size()) - 1;
  // Long words and narrow glyph runs can wrap onto more lines than the
  // estimate; the box grows so that no line is cut off.
  const QRect needed = metrics.boundingRect(QRect(0, 0, l.width - 30, 100000), kWrapFlags, text);
  // The division rounds up, so a partly used line still counts as one. The inner max avoids
  // dividing by zero.
  count = std::max(count, (needed.height() + metrics.lineSpacing() - 1) / std::max(1, metrics.lineSpacing()));
  const int textHeight = count * metrics.lineSpacing();
  // A QRect built from two points includes both corners, hence the -1 on each axis.
  l.text = QRect(QPoint(15, 50), QPoint(l.width - 15 - 1, textHeight + 50 - 1));
  const int buttonTop = textHeight + 50 + 15;
  if (twoButtons) {
    // Both buttons keep 15 pixels from the centre line. In a box of 300 they start at 53 and 165.
    l.first = QRect(l.width / 2 - 15 - bw, buttonTop, bw, kButtonHeight);
    l.second = QRect(l.width / 2 + 15, buttonTop, bw, kButtonHeight);
  } else {
    l.first = QRect((l.width - bw) / 2, buttonTop, bw, kButtonHeight);
  }
  // 108 is 50 above the text, 15 below it, 28 for the button and 15 under the button.
  l.height = textHeight + 108;
  return l;
}

namespace {

// The pixmap holds ratio times the pixels, but drawing stays in 82 by 28 units once the ratio is
// set. The half-pixel inset keeps the one-pixel border sharp and inside the picture.
QPixmap ButtonPicture(QColor fill, QColor border, qreal ratio) {
  QPixmap pm(QSize(kButtonWidth, kButtonHeight) * ratio);
  pm.setDevicePixelRatio(ratio);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(border, 1));
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(0.5, 0.5, kButtonWidth - 1, kButtonHeight - 1), 4, 4);
  return pm;
}

}  // namespace

void StyleDialogButton(CSkinButton* button, bool emphasised) {
  // Fractional scales such as 1.25 use the double-size pictures too.
  const qreal ratio = button->devicePixelRatioF() > 1.0 ? 2.0 : 1.0;
  if (emphasised) {
    button->SetPixmaps(ButtonPicture(palette::kAccent, palette::kAccent, ratio),
                       ButtonPicture(QColor(0x4A, 0x93, 0xF0), QColor(0x4A, 0x93, 0xF0), ratio),
                       ButtonPicture(QColor(0x1E, 0x6F, 0xD9), QColor(0x1E, 0x6F, 0xD9), ratio));
    button->SetTextColors(Qt::white, palette::kBorder);
  } else {
    button->SetPixmaps(ButtonPicture(Qt::white, palette::kBorder, ratio),
                       ButtonPicture(QColor(0xF1, 0xF5, 0xFD), palette::kAccent, ratio),
                       ButtonPicture(QColor(0xE3, 0xEC, 0xFB), palette::kAccent, ratio));
    button->SetTextColors(QColor(0x20, 0x21, 0x24), palette::kTextDisabled);
  }
  button->setFont(RoleFont("Dialog"));
  button->setCursor(Qt::PointingHandCursor);
}

CMessageDlg::CMessageDlg(const QString& text, const QString& first, const QString& second, bool emphasiseFirst,
                         QWidget* parent)
    : CSkinDialogEx(parent), text_(text) {
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
  SetTitle(Lang("Message"));
  setWindowTitle(Lang("Message"));
  setFont(RoleFont("Dialog"));
  // An empty first text selects the one-button form, and second is then ignored.
  const bool two = !first.isEmpty();
  first_ = new CSkinButton(two ? first : Lang("OK"), this);
  StyleDialogButton(first_, emphasiseFirst || !two);
  // The lone OK button rejects, so closing a plain message never counts as a yes.
  connect(first_, &QAbstractButton::clicked, this, [this, two] { two ? accept() : reject(); });
  if (two) {
    second_ = new CSkinButton(second, this);
    StyleDialogButton(second_, false);
    connect(second_, &QAbstractButton::clicked, this, &QDialog::reject);
  }
  // Measured after StyleDialogButton, which sets the font the texts are shown in. The 24 pixels
  // added below are room around the longer text.
  const QFontMetrics buttonMetrics(first_->font());
  int buttonText = buttonMetrics.horizontalAdvance(first_->text());
  if (second_) buttonText = std::max(buttonText, buttonMetrics.horizontalAdvance(second_->text()));
  layout_ = LayoutMessage(text_, QFontMetrics(font()), two, buttonText + 24);
  setFixedSize(layout_.width, layout_.height);
  setModal(true);
}

void CMessageDlg::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    first_->click();
    return;
  }
  CSkinDialogEx::keyPressEvent(e);  // Escape rejects
}

void CMessageDlg::showEvent(QShowEvent* e) {
  CSkinDialogEx::showEvent(e);
  // The keyboard goes to the box, not to the window under it.
  activateWindow();
  // The dialog itself takes the focus, not one of its buttons.
  setFocus(Qt::ActiveWindowFocusReason);
}

void CMessageDlg::PaintOver(QPainter& p) {
  p.setFont(font());
  p.setPen(QColor(0x20, 0x21, 0x24));
  // The text area can hold a spare line, so the text is centred vertically in it.
  QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  p.drawText(QRectF(layout_.text), text_, option);
}

// The size arguments are not needed because the dialog has a fixed size. second_ stays null in the
// one-button form.
void CMessageDlg::LayoutChildren(int, int) {
  if (first_) first_->setGeometry(layout_.first);
  if (second_) second_->setGeometry(layout_.second);
}

// The hook receives the converted text. With an empty first text the result is false on either
// path, whatever was clicked.
bool AskUser(const QString& rawText, const QString& first, const QString& second, bool emphasiseFirst) {
  const QString text = ApplyLineBreakRule(rawText);
  if (const auto& hook = CurrentAskUserHook()) return hook(text, first, second) && !first.isEmpty();
  // Safe before the main window exists: the box then has no owner.
  QWidget* parent = QApplication::activeWindow();
  CMessageDlg box(text, first, second, emphasiseFirst, parent);
  if (parent) {
    // The box already has its final size from the constructor, so it can be centred before it is
    // shown.
    const QRect pr = parent->frameGeometry();
    box.move(pr.center() - QPoint(box.width() / 2, box.height() / 2));
  }
  return box.exec() == QDialog::Accepted && !first.isEmpty();
}

}  // namespace kestrun::ui
