// Progress: the scan panel at the top of the browser page (Pause/Continue,
// Save progress, Stop, animation) and the modal progress window shown while a
// shorter operation runs on a worker thread.
#pragma once

#include <QTimer>
#include <atomic>
#include <functional>

#include "engine/ScanTypes.h"
#include "ui/ckctrl/SkinDialog.h"

namespace kestrun {
class ProgressChannel;
}

namespace kestrun::ui {

class CScanProgressDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CScanProgressDlg(QWidget* parent = nullptr);
  // A scan starts: texts cleared, bar 0, running, buttons for the mode.
  void ResetPanel(int mode);
  bool Pause();  // false when already paused
  void Continue();
  // The Stop question; true when the scan was stopped.
  bool AskStop();
  bool WaitingForDevice() const { return waitingForDevice_; }
  void SetWaitingForDevice(bool on) { waitingForDevice_ = on; }
  // Shows one progress record (what a timer tick does with a new snapshot).
  void ShowRecord(const ScanProgress& record);
  QString Line1() const;
  QString Line2() const;
  int BarValue() const;

 signals:
  void stopped();  // the user stopped the scan

 protected:
  bool waitingForDevice_ = false;
  int mode_ = 1;
};

// Runs worker on its own thread while a modal progress window shows the
// records of channel; the window closes by itself when the state word
// becomes 2 (stopped) or 3 (finished), and its Exit button sets 2. Returns
// the final state. The worker sets 3 when it is done.
int RunWithProgress(QWidget* parent, ProgressChannel& channel,
                    const std::function<void(std::atomic<int>& state)>& worker);

}  // namespace kestrun::ui
