// The program-wide message box behind AskUser: a skinned dialog with the
// text and one ("OK") or two buttons, sized to the text.
#pragma once

#include <QFontMetrics>
#include <QRect>
#include <QString>

#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CSkinButton;

// A backslash-n pair becomes a line break, unless the first pair opens the
// text (then the text is shown as given).
QString ApplyLineBreakRule(const QString& text);

// Where the parts of a message box go for a text in a font.
struct MessageLayout {
  int width = 300;
  int height = 0;
  QRect text;
  QRect first, second;  // second is null in the one-button form
};
// buttonWidth: the width the longest button text needs; buttons are never
// narrower than 82 pixels, and wider (the box with them) when a text needs it.
MessageLayout LayoutMessage(const QString& text, const QFontMetrics& metrics, bool twoButtons, int buttonWidth = 0);

class CMessageDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // first empty: one "OK" button.
  CMessageDlg(const QString& text, const QString& first, const QString& second, bool emphasiseFirst,
              QWidget* parent = nullptr);
  const QString& Text() const { return text_; }
  CSkinButton* FirstButton() const { return first_; }
  CSkinButton* SecondButton() const { return second_; }
  const MessageLayout& Layout() const { return layout_; }

 protected:
  void PaintOver(QPainter& painter) override;
  void LayoutChildren(int width, int height) override;
  // Enter answers with the first button, Escape with the second (or OK).
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QString text_;
  MessageLayout layout_;
  CSkinButton* first_ = nullptr;
  CSkinButton* second_ = nullptr;
};

// Plain button pictures in the program's look: the accent colour for the
// emphasised button, white with a thin border otherwise.
void StyleDialogButton(CSkinButton* button, bool emphasised);

}  // namespace kestrun::ui
