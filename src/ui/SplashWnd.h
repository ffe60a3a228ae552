// The splash picture shown while the program starts, with a countdown of
// three seconds; a click on its first area ends it, on its second opens the
// help page.
#pragma once

#include <QTimer>
#include <QWidget>

namespace kestrun::ui {

class CSplashWnd : public QWidget {
  Q_OBJECT
 public:
  explicit CSplashWnd(QWidget* parent = nullptr);
  // Whether a splash is wanted ("Splash" is "1") and its picture exists.
  static bool Wanted();
  int Counter() const { return counter_; }
  // Program-wide pause of the countdown (while something else is asked).
  static void SetPaused(bool on);

 signals:
  void finished();  // the countdown ended; the splash closes itself

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void Tick();
  QPixmap picture_;
  QTimer timer_;
  int counter_ = 30;
  bool first_ = true;
};

}  // namespace kestrun::ui
