// The scan-parameter dialog and its two pages (general: range, priority
// range and switches; files: the file-type tree), the video format dialog and
// the image parameter dialog.
#pragma once

#include <QLabel>
#include <optional>

#include "engine/ScanTypes.h"
#include "io/PartInfo.h"
#include "ui/ckctrl/SkinDialog.h"

class QComboBox;
class QListWidget;

namespace kestrun {
class Engine;
class FileTypeCatalogue;
}

namespace kestrun::ui {

class CSkinCRButton;
class CSkinEdit;
class CTabButton;
class CFileFormatTreeCtrl;
class CTransparentStatic;

class CDeepScanNormalSetDlg : public QWidget {
  Q_OBJECT
 public:
  enum Field { kRangeStart = 0, kRangeCount, kPriorityStart, kPriorityCount };
  explicit CDeepScanNormalSetDlg(QWidget* parent = nullptr);
  void Show(const ScanOptions& options);
  CSkinEdit* Edit(Field f) const { return edits_[f]; }
  QString GbLabel(Field f) const;
  // The switch boxes in the order of ScanOptions' switches (without
  // FragmentRebuild).
  CSkinCRButton* Switch(int index) const { return switches_[index]; }
  static constexpr int kSwitches = 11;
  // The label text of a number: "%u(GB)", "0(GB)" up to three digits.
  static QString GbText(const QString& digits);

 private:
  CSkinEdit* edits_[4] = {};
  QLabel* labels_[4] = {};
  CSkinCRButton* switches_[kSwitches] = {};
};

class CDeepScanFileSetDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CDeepScanFileSetDlg(QWidget* parent = nullptr);
  CFileFormatTreeCtrl* Tree() const { return tree_; }

 private:
  CFileFormatTreeCtrl* tree_ = nullptr;
};

class CDeepScanSetDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  CDeepScanSetDlg(QWidget* parent, PartInfo& region, Engine& engine, FileTypeCatalogue& catalogue, int mode);
  CDeepScanNormalSetDlg* GeneralPage() const { return general_; }
  CDeepScanFileSetDlg* FilePage() const { return files_; }
  // The OK button: validates, clamps and stores; false (message shown, the
  // dialog stays) when a field is wrong.
  bool TryAccept();
  void ShowTab(int index);

 private:
  PartInfo& region_;
  Engine& engine_;
  FileTypeCatalogue& catalogue_;
  ScanOptions shown_;
  CDeepScanNormalSetDlg* general_ = nullptr;
  CDeepScanFileSetDlg* files_ = nullptr;
  CTabButton* tabs_[2] = {};
};

class CVideoDevSelDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CVideoDevSelDlg(QWidget* parent = nullptr);
  // 0 every format, 1 mp4, 2 mov, 3 mts.
  int VideoKind() const;
  QListWidget* Formats() const { return formats_; }

 private:
  QListWidget* cameras_ = nullptr;
  QListWidget* formats_ = nullptr;
};

class CDevImageParamDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // With an engine and a region, OK checks the choice and sets the image
  // parameters (the region is capped), closing only when that succeeds.
  explicit CDevImageParamDlg(QWidget* parent = nullptr, PartInfo* region = nullptr, Engine* engine = nullptr);
  QString Folder() const;
  int SizeIndex() const;
  void SetFolder(const QString& folder);
  // Sets the parameters from the controls; false when refused (the user was told).
  bool Apply();

 private:
  PartInfo* region_ = nullptr;
  Engine* engine_ = nullptr;
  CSkinEdit* folder_ = nullptr;
  QComboBox* sizes_ = nullptr;
};

}  // namespace kestrun::ui
