#include "ui/FdrexDlg.h"

#include "ui/ScanProgressDlg.h"

namespace kestrun::ui {

CFdrexDlg::CFdrexDlg(QWidget* parent) : CSkinChildDialog(parent) { panel_ = new CScanProgressDlg(this); }
CFdrexDlg::~CFdrexDlg() = default;
void CFdrexDlg::SetPageState(int state) { state_ = state; }
void CFdrexDlg::ResultsBuilding() {}
void CFdrexDlg::ResultsReady() {}
void CFdrexDlg::LiveResultsChanged() {}

}  // namespace kestrun::ui
