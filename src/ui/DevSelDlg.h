// The device page: every region the user can scan as tiles in collapsible
// groups, the action tiles (folder, desktop, trash, saved scan, image file),
// Refresh, Back and the start button.
#pragma once

#include <optional>

#include "io/PartInfo.h"
#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CDevSelDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  explicit CDevSelDlg(QWidget* parent = nullptr);
  ~CDevSelDlg() override;

  // Hint line, parameter check box and start text for the mode.
  void PrepareForMode(int mode);
  // Shown: start text set for the mode, tiles refreshed when a refresh is
  // pending (else laid out again).
  void ShowPage(bool on);
  void RefreshDevices();
  void MarkRefreshPending() { refreshPending_ = true; }
  // The selected tile's region, after its checks and messages; nothing when
  // the start must not go on. ask: the start came from a double-click.
  std::optional<PartInfo> GetSelection(bool ask);
  bool ParamPageOn() const { return paramPageOn_; }
  // Adds a tile for an image file or device named on the command line and
  // selects it; false (with the message shown) when it cannot be used.
  bool AddSourceTile(const QString& path);

 signals:
  void startRequested(bool ask);
  void backRequested();

 protected:
  bool refreshPending_ = true;
  bool paramPageOn_ = false;
  int mode_ = 1;
};

}  // namespace kestrun::ui
