// Progress: the scan panel at the top of the browser page (Pause/Continue,
// Save progress, Stop, animation) and the modal progress window shown while a
// shorter operation runs on a worker thread.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <atomic>
#include <functional>

#include "engine/ScanTypes.h"
#include "ui/ckctrl/SkinDialog.h"

namespace kestrun {
class ProgressChannel;
class ScanJob;
}

namespace kestrun::ui {

class CSkinButton;
class CTransparentStatic;

class CScanProgressDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CScanProgressDlg(QWidget* parent = nullptr);
  // A scan starts: texts cleared, bar 0, running, buttons for the mode.
  void ResetPanel(int mode);
  bool Pause();  // false when already paused
  void Continue();
  // The Stop question; true when the scan was stopped (or had already ended).
  bool AskStop();
  // Save progress: pauses a running scan, saves it on a worker thread while
  // the progress window shows the records written, goes on scanning when it
  // ran before, and says how the save went. True when it was saved.
  bool SaveProgress();
  bool WaitingForDevice() const { return waitingForDevice_; }
  void SetWaitingForDevice(bool on) { waitingForDevice_ = on; }
  // Shows one progress record (what a timer tick does with a new snapshot).
  void ShowRecord(const ScanProgress& record);
  QString Line1() const;
  QString Line2() const;
  int BarValue() const;

  // 0 running, 1 paused, 2 stopped, 3 ended: the job's state word, or the
  // panel's own when no job runs (tests, a panel shown before the job).
  int JobStateNow() const;
  QString PauseText() const;
  bool SaveShown() const;
  bool StopShown() const;
  int AnimationFrame() const { return frame_; }
  // One timer tick: takes a snapshot while running, advances the animation.
  void Tick();

 signals:
  void stopped();  // the user stopped the scan
  void imagingEnded();  // an imaging run ended by itself (its message was shown)

 protected:
  void LayoutChildren(int width, int height) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  ScanJob* Job() const;
  void OnPauseClicked();
  void OnSaveClicked();
  void OnStopClicked();
  void StopJob();

  bool waitingForDevice_ = false;
  bool saving_ = false;
  int mode_ = 1;
  int ownState_ = kJobRunning;
  int frame_ = 0;
  int bar_ = 0;
  int deviceProbe_ = 0;
  bool endSignalled_ = false;
  bool mustScanEndShown_ = false;
  QTimer timer_;
  QImage animation_;
  CTransparentStatic* line1_ = nullptr;
  CTransparentStatic* line2_ = nullptr;
  CSkinButton* pause_ = nullptr;
  CSkinButton* save_ = nullptr;
  CSkinButton* stop_ = nullptr;
};

// The modal progress window of one operation: polls the channel every
// 100 ms, lays itself out for the record's kind, and closes about 200 ms
// after the state word becomes 2 (stopped) or 3 (finished).
class CProgressDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  CProgressDlg(QWidget* parent, ProgressChannel& channel, std::atomic<int>& state);
  ~CProgressDlg() override;
  // The window that is open now (a worker may reach its state word), or null.
  static CProgressDlg* Current();

  void ShowRecord(const ScanProgress& record);
  QString Line(int i) const;  // 0-3, then 4 for the fifth line
  int BarValue() const;
  bool BarShown() const;
  int ShownKind() const { return kind_; }
  void Tick();
  void reject() override;  // Escape and the window's close act as Exit

 protected:
  void LayoutChildren(int width, int height) override;
  void OnCloseRequest() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void LayOut(int kind);
  void OnExit();

  ProgressChannel& channel_;
  std::atomic<int>& state_;
  QTimer timer_;
  QElapsedTimer endSeen_;
  int kind_ = 0;
  int bar_ = 0;
  QString lines_[5];
  CTransparentStatic* labels_[5] = {};
  QWidget* barWidget_ = nullptr;
  CSkinButton* exit_ = nullptr;
};

// Runs worker on its own thread while a modal progress window shows the
// records of channel; the window closes by itself when the state word
// becomes 2 (stopped) or 3 (finished), and its Exit button sets 2. Returns
// the final state. The worker sets 3 when it is done. The window opens only
// when the work takes longer than about 300 ms; the worker's thread has
// ended when this returns.
int RunWithProgress(QWidget* parent, ProgressChannel& channel,
                    const std::function<void(std::atomic<int>& state)>& worker);

}  // namespace kestrun::ui
