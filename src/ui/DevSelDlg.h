// The device page: every region the user can scan as tiles in collapsible
// groups, the action tiles (folder, desktop, trash, saved scan, image file),
// Refresh, Back and the start button.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "io/PartInfo.h"
#include "scansave/ScanSave.h"
#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CDevWnd;
class CSkinButton;
class CSkinCRButton;
class CTransparentStatic;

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
  // Read access to a raw device: asks the desktop's disk service when the
  // user cannot open it; false (message shown) when reading cannot work.
  bool EnsureReadable(const PartInfo& region);

  // The enumeration behind RefreshDevices: fills the region list and the
  // device list (what the engine's enumeration publishes); false when it did
  // not finish. Replaceable for tests; the default runs the engine's
  // enumeration on a worker thread under the progress window.
  using Enumerator = std::function<bool(std::vector<PartInfo>& regionList, std::vector<PartInfo>& deviceList)>;
  void SetEnumerator(Enumerator enumerate) { enumerate_ = std::move(enumerate); }
  // The enumeration filter for the mode and the edition (0 all, 1 volumes,
  // 2 entries without a volume path, 3 removable entries).
  int FilterForMode(int mode) const;
  int Mode() const { return mode_; }

  // What the action tiles do once their dialog has answered (also reached
  // by tests): false with the message shown when the path cannot be used.
  bool SetFolderRegion(const QString& folder, uint32_t kind = kSourceFolder);
  bool UseRecycleBin();
  bool UseDesktop(const QString& folder = {});
  bool LoadImageFile(const QString& path);
  // The saved scan chosen in the saved-scans window: its tile shows it and
  // is selected; the start that follows continues it.
  void UseScanSave(const ScanSaveRecord& record);
  // The region a saved scan continues on (its data file in scanSavePath,
  // its video kind and range); nothing when its device, folder or image is
  // not there.
  std::optional<PartInfo> RegionForSave(const ScanSaveRecord& record) const;
  // The recovery mode of the saved scan the tile holds (the start uses it
  // in place of the page's mode).
  int ScanSaveMode() const { return scanSave_ ? static_cast<int>(scanSave_->mode) : mode_; }
  // The last refresh's enumeration, unfiltered: its regions and its
  // physical devices.
  const std::vector<PartInfo>& AllRegions() const { return allRegions_; }
  const std::vector<PartInfo>& Devices() const { return allDevices_; }

  // The page's regions and its tile window (for the main window and tests).
  const std::vector<PartInfo>& Regions() const { return regions_; }
  CDevWnd* TileWindow() const { return tiles_; }
  // Selects the tile of an action kind (6 to 10); false when there is none.
  bool SelectActionTile(int kind);
  // Selects the tile showing regions_[index]; false when there is none.
  bool SelectRegionTile(int index);
  // The region scanned when the recycle-bin tile is chosen: the volume
  // holding the user's trash.
  static QString HomeTrashPath();

 signals:
  void startRequested(bool ask);
  void backRequested();
  // The recycle-bin tile chose the recycle-bin mode (8): the main window
  // owns the mode.
  void modeChangeRequested(int mode);

 protected:
  void PaintOver(QPainter& painter) override;
  void LayoutChildren(int width, int height) override;

 private:
  void RebuildTiles();
  void OnAction(int kind);
  void OnParamToggled(bool on);
  // The mounted volume (sourceKind 1) holding path, longest mount point first.
  std::optional<PartInfo> VolumeHolding(const QString& path) const;
  void KeepUserRegion(const PartInfo& region, bool tileOfItsOwn);

  bool refreshPending_ = true;
  bool paramPageOn_ = false;
  int mode_ = 1;
  Enumerator enumerate_;
  std::vector<PartInfo> regions_;     // what the tiles show
  std::vector<PartInfo> allRegions_;  // the last enumeration, unfiltered
  std::vector<PartInfo> allDevices_;  // its physical devices
  std::optional<ScanSaveRecord> scanSave_;  // behind the saved-scan tile
  // Regions the user made (action tiles, the command line's source); they
  // survive a refresh. sourceTile: shown as a tile of its own.
  struct UserRegion {
    PartInfo region;
    bool sourceTile = false;
  };
  std::vector<UserRegion> userRegions_;
  QString lastScanSave_, lastFolder_, lastImage_;
  CDevWnd* tiles_ = nullptr;
  CSkinButton* start_ = nullptr;
  CSkinButton* refresh_ = nullptr;
  CSkinButton* back_ = nullptr;
  CSkinCRButton* paramCheck_ = nullptr;
  CTransparentStatic* hint_ = nullptr;
};

}  // namespace kestrun::ui
