// The way from a chosen region to results on the screen: the checks and
// dialogs before a scan, the scan itself, the engine's events brought to the
// interface thread, result building, and recovery of what is ticked.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "app/Session.h"
#include "platform/desktop/SleepInhibit.h"

namespace kestrun::ui {

class CKestrunDlg;

// The end report of a recovery: files and bytes written, and, when not every
// file came out whole, how many are whole, damaged and not written, with the
// first of those that are not.
QString RecoveryEndText(RecoveryWriter& writer);

class ScanFlow : public QObject, public SessionEvents {
  Q_OBJECT
 public:
  explicit ScanFlow(CKestrunDlg& window);
  ~ScanFlow() override;

  // The start button or a double-click on the device page.
  void StartScan(bool ask);
  // Recovers what is ticked in the results (asks for the destination);
  // false when nothing was recovered.
  bool RecoverChecked(QWidget* parent);
  // How the destination folder is asked for (a folder dialog; tests answer
  // without one). An empty answer cancels.
  using FolderChooser = std::function<QString(QWidget* parent)>;
  void SetFolderChooser(FolderChooser chooser) { chooseFolder_ = std::move(chooser); }
  // Recovers into destination without asking for it (tests, scripts).
  bool RecoverCheckedTo(QWidget* parent, const QString& destination);
  bool Scanning() const;
  // The program ends: a running scan is stopped and waited for while this
  // thread keeps answering (every question on the way out is "no").
  void StopForExit();

  // SessionEvents, on the engine's threads.
  void ResultsBuilding(ScanJob& job) override;
  void ResultsReady(ScanJob& job) override;
  bool DeviceLost(ScanJob& job) override;
  bool ReadsFailing(ScanJob& job, uint64_t chunks) override;
  void LivePartition(ScanJob& job, const PartInfo& part) override;

 signals:
  void scanFinished();  // results are on the screen
  void recoveryFinished(bool ok);

 private:
  void BuildAndShowResults();
  CKestrunDlg& window_;
  QString deviceTitle_;  // for the device-lost question
  int videoKind_ = 0;    // 1 mp4, 2 mov, 3 mts, 4 every format
  int scanMode_ = 1;     // the mode the running scan was started in
  PartInfo region_;      // the region being scanned
  bool starting_ = false;
  FolderChooser chooseFolder_;
  std::atomic<bool> closing_{false};
  platform::desktop::SleepInhibit sleep_;  // held while a disk is read
};

}  // namespace kestrun::ui
