#include "ui/ScanProgressDlg.h"

#include <thread>

#include "engine/ScanProgress.h"

namespace kestrun::ui {

CScanProgressDlg::CScanProgressDlg(QWidget* parent) : CSkinChildDialog(parent) {}
void CScanProgressDlg::ResetPanel(int mode) { mode_ = mode; }
bool CScanProgressDlg::Pause() { return true; }
void CScanProgressDlg::Continue() {}
bool CScanProgressDlg::AskStop() { return true; }
void CScanProgressDlg::ShowRecord(const ScanProgress&) {}
QString CScanProgressDlg::Line1() const { return {}; }
QString CScanProgressDlg::Line2() const { return {}; }
int CScanProgressDlg::BarValue() const { return 0; }

int RunWithProgress(QWidget*, ProgressChannel&, const std::function<void(std::atomic<int>& state)>& worker) {
  std::atomic<int> state{0};
  std::thread t([&] { worker(state); });
  t.join();
  return state.load();
}

}  // namespace kestrun::ui
