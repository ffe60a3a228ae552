// The main window: banner, the three pages (mode menu, device page, file
// browser with the scan panel), the bottom bar, the main menu, the quit
// question, device arrival and removal, and the activation by a second start.
#pragma once

#include <QRect>
#include <QSize>
#include <QTimer>
#include <string>

#include "ui/ckctrl/SkinDialog.h"

class QLabel;
class QMenu;

namespace kestrun {
class Settings;
}

namespace kestrun::ui {

class CBitMenuDlg;
class CDevSelDlg;
class CFdrexDlg;
class ScanFlow;
class CSkinButton;
class CHyperlinkButton;

class CKestrunDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CKestrunDlg(QWidget* parent = nullptr);
  ~CKestrunDlg() override;

  CBitMenuDlg* MenuPage() const { return menu_; }
  CDevSelDlg* DevicePage() const { return devices_; }
  CFdrexDlg* BrowserPage() const { return browser_; }
  ScanFlow* Flow() const { return flow_; }

  int Mode() const { return mode_; }
  // Sets the mode, prepares the device page for it and shows it.
  void SelectMode(int mode);
  void ShowMenuPage();
  void ShowDevicePage();
  // Shows the browser page in a layout: 1 scanning, 2 live, 3 finished.
  void ShowBrowserPage(int state);
  // The device page, refreshed when a device came or went while hidden.
  void RequestDeviceRefresh();

  // Full-size placement on a screen (work area) of that size.
  static QRect FullSizePlacement(QSize screen);
  // The second start asked for this window: full size, in front.
  void Activate();
  // Places the window at full size on its screen's work area and shows it.
  void PlaceFullSize();

  // A USB disk came (arrival) or went: the device list is refreshed once
  // when a second has passed without another notice of the same kind.
  void DeviceNotice(bool arrival);
  // Runs what the pending notice timers would run now (tests, and the end
  // of a burst); nothing when no notice is pending.
  void FlushDeviceNotices();
  int DeviceRefreshCount() const { return deviceRefreshes_; }

  // The main menu's entries, as shown (numbered "1. About" ...).
  QMenu* BuildMainMenu();
  void ShowAbout();
  // Opens a configured link; false when the setting is empty.
  static bool OpenConfiguredLink(const char* key);
  QString VersionText() const;

 protected:
  void PaintOver(QPainter& painter) override;
  void LayoutChildren(int width, int height) override;
  void OnCloseRequest() override;

 private:
  void OnStartTimer();
  void OnDeviceTimer(bool arrival);
  void UpdateRunState(bool starting);
  void StartDeviceMonitor();

  CBitMenuDlg* menu_ = nullptr;
  CDevSelDlg* devices_ = nullptr;
  CFdrexDlg* browser_ = nullptr;
  ScanFlow* flow_ = nullptr;
  int mode_ = 1;
  CSkinButton* about_ = nullptr;        // bottom bar
  CHyperlinkButton* helpLink_ = nullptr;
  QLabel* version_ = nullptr;
  QTimer startTimer_;                   // 500 ms, counts ticks from 0
  int startTicks_ = 0;
  QTimer arrivalTimer_, removalTimer_;  // one second of quiet after a notice
  QTimer topmostTimer_;                 // the second start's one second in front
  int deviceRefreshes_ = 0;
  QObject* usbMonitor_ = nullptr;
};

// The run-state counter: consecutive starts that did not end through the
// normal close, one digit in the settings value "RunInfo". starting: a start
// (count up, at most 9) rather than the normal close (back to 0). Returns
// the value now stored.
std::string UpdateRunInfo(Settings& settings, bool starting);
// The brands whose editions keep the run-state counter.
bool RunStateBrand(const QString& brand);

}  // namespace kestrun::ui
