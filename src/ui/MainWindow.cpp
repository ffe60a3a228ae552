#include "ui/MainWindow.h"

#include <QPainter>

#include "ui/BitMenuDlg.h"
#include "ui/DevSelDlg.h"
#include "ui/FdrexDlg.h"
#include "ui/ScanFlow.h"
#include "ui/UiServices.h"

namespace kestrun::ui {

CKestrunDlg::CKestrunDlg(QWidget* parent) : CSkinDialogEx(parent, Style{true, true, true}) {
  menu_ = new CBitMenuDlg(this);
  devices_ = new CDevSelDlg(this);
  browser_ = new CFdrexDlg(this);
  flow_ = new ScanFlow(*this);
  connect(menu_, &CBitMenuDlg::modeChosen, this, &CKestrunDlg::SelectMode);
  connect(devices_, &CDevSelDlg::backRequested, this, &CKestrunDlg::ShowMenuPage);
  connect(devices_, &CDevSelDlg::startRequested, this, [this](bool ask) { flow_->StartScan(ask); });
  connect(browser_, &CFdrexDlg::backRequested, this, &CKestrunDlg::ShowDevicePage);
  SetTitle(SoftCfg("LocalName"));
  setWindowTitle(SoftCfg("LocalName"));
  resize(1130, 820);
  ShowMenuPage();
}
CKestrunDlg::~CKestrunDlg() { delete flow_; }

void CKestrunDlg::SelectMode(int mode) {
  mode_ = mode;
  devices_->PrepareForMode(mode);
  devices_->MarkRefreshPending();
  ShowDevicePage();
}
void CKestrunDlg::ShowMenuPage() {
  devices_->ShowPage(false);
  browser_->hide();
  menu_->show();
}
void CKestrunDlg::ShowDevicePage() {
  browser_->hide();
  devices_->ShowPage(true);
  devices_->raise();
}
void CKestrunDlg::ShowBrowserPage(int state) {
  devices_->ShowPage(false);
  browser_->SetPageState(state);
  browser_->show();
  browser_->raise();
}
void CKestrunDlg::RequestDeviceRefresh() {
  if (devices_->isVisible()) devices_->RefreshDevices();
  else devices_->MarkRefreshPending();
}
QRect CKestrunDlg::FullSizePlacement(QSize screen) {
  const int w = std::min(screen.width(), 1130), h = std::min(screen.height() - 40, 820);
  const int x = (screen.width() - w) / 2;
  const int y = screen.height() == h + 40 ? 0 : (screen.height() - h) / 2;
  return {x, y, w, h};
}
void CKestrunDlg::Activate() {
  showNormal();
  raise();
  activateWindow();
}
void CKestrunDlg::PaintOver(QPainter&) {}
void CKestrunDlg::LayoutChildren(int width, int height) {
  menu_->setGeometry(3, 83, width - 6, height - 83);
  devices_->setGeometry(3, 83, width - 6, height - 83 - 83);
  browser_->setGeometry(3, 83, width - 6, height - 83 - 82);
}
void CKestrunDlg::OnCloseRequest() { accept(); }

}  // namespace kestrun::ui
