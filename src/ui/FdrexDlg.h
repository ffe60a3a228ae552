// The file browser page: the scan panel while a scan runs, the folder tree,
// the detail list, the grouping tabs, search, the selection summary, Back and
// Recover.
#pragma once

#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CScanProgressDlg;

class CFdrexDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  enum PageState { kScanning = 1, kLive = 2, kFinished = 3 };
  explicit CFdrexDlg(QWidget* parent = nullptr);
  ~CFdrexDlg() override;

  void SetPageState(int state);
  int PageStateNow() const { return state_; }
  CScanProgressDlg* Panel() const { return panel_; }
  // Results are being built: the grouping controls are disabled.
  void ResultsBuilding();
  // The session's result store is filled: tree and list rebuilt, controls on.
  void ResultsReady();
  // A volume or carved files found while the scan runs (state 2).
  void LiveResultsChanged();

 signals:
  void backRequested();  // Back, after the scan was stopped or had ended

 protected:
  CScanProgressDlg* panel_ = nullptr;
  int state_ = kScanning;
};

}  // namespace kestrun::ui
