/*
 * Shows the skin's splash picture with a countdown and closes itself when the count runs out. The
 * timer runs Tick every 100 ms, which lowers counter_, repaints the digit and at zero emits
 * finished before closing; a press on the left area only shortens the count, so the end still goes
 * through Tick. Closing deletes the widget, so it must be created with new.
 */
#include "ui/SplashWnd.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <atomic>

#include "ui/MainWindow.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"

namespace kestrun::ui {

namespace {
std::atomic<bool> gPaused{false};
}

void CSplashWnd::SetPaused(bool on) { gPaused = on; }

bool CSplashWnd::Wanted() { return SwitchOn("Splash") && !SkinPixmap(QStringLiteral("Other/Splash.bmp")).isNull(); }

CSplashWnd::CSplashWnd(QWidget* parent) : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setAttribute(Qt::WA_DeleteOnClose);
  picture_ = SkinPixmap(QStringLiteral("Other/Splash.bmp"));
  const QSize size = picture_.isNull() ? QSize(720, 520) : picture_.deviceIndependentSize().toSize();
  resize(size);
  if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, &CSplashWnd::Tick);
  timer_.start();
}

void CSplashWnd::Tick() {
  if (first_) {
    first_ = false;
    raise();
  }
  // While paused, a count set to 1 by a click waits too.
  if (!gPaused && counter_ > 0) --counter_;
  // The digit is the count rounded up to seconds, so it changes just when the count reaches a
  // multiple of ten: 21 still shows 3, 20 shows 2.
  if (counter_ % 10 == 0) update(QRect(QPoint(210, 458), QPoint(227, 486)));
  if (counter_ == 0) {
    timer_.stop();
    emit finished();
    close();
  }
}

void CSplashWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!picture_.isNull()) p.drawPixmap(0, 0, picture_);
  QFont f = RoleFont("Banner");
  f.setPixelSize(36);
  p.setFont(f);
  p.setPen(FromColorRef(0x3DF8FF));
  p.drawText(QRect(QPoint(210, 458), QPoint(227, 486)), Qt::AlignCenter, QString::number((counter_ + 9) / 10));
}

void CSplashWnd::mousePressEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  if (QRect(QPoint(91, 364), QPoint(345, 433)).contains(pos)) {
    counter_ = 1;  // the next tick ends the splash
  } else if (QRect(QPoint(373, 364), QPoint(626, 433)).contains(pos)) {
    CKestrunDlg::OpenConfiguredLink("HelpSoft");
  }
}

}  // namespace kestrun::ui
