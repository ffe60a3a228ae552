// The main window: banner, the three pages (mode menu, device page, file
// browser with the scan panel), the bottom bar, the main menu, the quit
// question, device arrival and removal, and the activation by a second start.
#pragma once

#include <QRect>
#include <QSize>
#include <QTimer>

#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CBitMenuDlg;
class CDevSelDlg;
class CFdrexDlg;
class ScanFlow;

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

 protected:
  void PaintOver(QPainter& painter) override;
  void LayoutChildren(int width, int height) override;
  void OnCloseRequest() override;

 private:
  CBitMenuDlg* menu_ = nullptr;
  CDevSelDlg* devices_ = nullptr;
  CFdrexDlg* browser_ = nullptr;
  ScanFlow* flow_ = nullptr;
  int mode_ = 1;
};

}  // namespace kestrun::ui
