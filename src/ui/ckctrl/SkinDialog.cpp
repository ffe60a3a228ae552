#include "ui/ckctrl/SkinDialog.h"

#include <QCloseEvent>
#include <QPainter>

#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"

namespace kestrun::ui {

bool CSkinBase::SetBackground(const QString& skinName) {
  hasBackground_ = background_.SetPicture(SkinImage(skinName));
  Recompose();
  return hasBackground_;
}
void CSkinBase::SetTitle(const QString& title) {
  title_ = title;
  Recompose();
}

CSkinDialogEx::CSkinDialogEx(QWidget* parent, Style style) : QDialog(parent), style_(style) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
}
CSkinDialogEx::~CSkinDialogEx() = default;
void CSkinDialogEx::SetMinSize(int width, int height) { setMinimumSize(width, height); }
void CSkinDialogEx::ShowMenuButton(bool) {}
void CSkinDialogEx::ShowTitleButtons(bool) {}
CSkinButton* CSkinDialogEx::TitleButton(Command c) const { return buttons_[c - kClose]; }
const QImage& CSkinDialogEx::Composed() { return composed_; }
Qt::Edges CSkinDialogEx::HitEdges(QPoint) const { return {}; }
void CSkinDialogEx::PaintOver(QPainter&) {}
void CSkinDialogEx::LayoutChildren(int, int) {}
void CSkinDialogEx::OnCloseRequest() { reject(); }
void CSkinDialogEx::Recompose() {
  composedValid_ = false;
  update();
}
void CSkinDialogEx::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0xF1, 0xF1, 0xF1));
  p.drawText(QRect(10, 0, width(), kTitleBand), Qt::AlignVCenter, title_);
  PaintOver(p);
}
void CSkinDialogEx::resizeEvent(QResizeEvent*) { LayoutChildren(width(), height()); }
void CSkinDialogEx::mousePressEvent(QMouseEvent* e) { QDialog::mousePressEvent(e); }
void CSkinDialogEx::mouseMoveEvent(QMouseEvent* e) { QDialog::mouseMoveEvent(e); }
void CSkinDialogEx::mouseDoubleClickEvent(QMouseEvent* e) { QDialog::mouseDoubleClickEvent(e); }
void CSkinDialogEx::closeEvent(QCloseEvent* e) {
  e->ignore();
  OnCloseRequest();
}
void CSkinDialogEx::changeEvent(QEvent* e) { QDialog::changeEvent(e); }
void CSkinDialogEx::LayoutTitleButtons() {}
void CSkinDialogEx::UpdateOutline() {}

CSkinChildDialog::CSkinChildDialog(QWidget* parent) : QWidget(parent) {}
void CSkinChildDialog::SetBackgroundColor(QColor c) {
  color_ = c;
  update();
}
void CSkinChildDialog::PaintOver(QPainter&) {}
void CSkinChildDialog::LayoutChildren(int, int) {}
void CSkinChildDialog::Recompose() {
  composedValid_ = false;
  update();
}
void CSkinChildDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), color_);
  PaintOver(p);
}
void CSkinChildDialog::resizeEvent(QResizeEvent*) { LayoutChildren(width(), height()); }

}  // namespace kestrun::ui
