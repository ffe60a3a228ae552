#include "ui/DevSelDlg.h"

#include <QPushButton>

#include "app/Session.h"
#include "ui/UiServices.h"

namespace kestrun::ui {

namespace {
std::optional<PartInfo> gSource;
}

CDevSelDlg::CDevSelDlg(QWidget* parent) : CSkinChildDialog(parent) {
  auto* start = new QPushButton(QStringLiteral("Scan"), this);
  start->setGeometry(500, 500, 100, 30);
  connect(start, &QPushButton::clicked, this, [this] { emit startRequested(false); });
}
CDevSelDlg::~CDevSelDlg() = default;
void CDevSelDlg::PrepareForMode(int mode) { mode_ = mode; }
void CDevSelDlg::ShowPage(bool on) { setVisible(on); }
void CDevSelDlg::RefreshDevices() { refreshPending_ = false; }
std::optional<PartInfo> CDevSelDlg::GetSelection(bool) { return gSource; }
bool CDevSelDlg::AddSourceTile(const QString& path) {
  RegionResult r = RegionForPath(S(path));
  if (r.error != RegionError::kNone) return false;
  gSource = r.region;
  return true;
}

}  // namespace kestrun::ui
