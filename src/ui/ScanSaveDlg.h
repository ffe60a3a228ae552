// The saved-scans window: every saved scan whose data file is still there,
// newest first, with Resume (load it and go on scanning), Delete, and
// "change device" for a save whose device now has another name or path.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "io/PartInfo.h"
#include "scansave/ScanSave.h"
#include "ui/ckctrl/SkinDialog.h"

class QTreeWidget;

namespace kestrun::ui {

class CSkinButton;

// The mode's name as the list shows it ("Video recovery(MOV)"); empty for a
// mode that has none.
QString ScanSaveModeName(uint32_t mode, uint32_t videoKind);
// The index's saves, newest first (of two saved in the same second, the one
// appended later).
std::vector<ScanSaveRecord> SavesNewestFirst(const ScanSaves& saves);
// Whether a save was made of a folder, an image file or the desktop: those
// are found again by their path, not in the device list.
bool SaveOfPath(const ScanSaveRecord& r);
// The path a folder, image or desktop save needs (its folder or image file).
std::string SaveScopePath(const ScanSaveRecord& r);
// The region of the list the save was made of (title, device name and device
// path alike, letter case aside); null when none is.
const PartInfo* RegionOfSave(const ScanSaveRecord& r, const std::vector<PartInfo>& regions);

class CScanSaveDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // regions: what the device page knows (for finding a save's device);
  // devices and others: the enumeration's two lists, offered as the new
  // device of a save.
  CScanSaveDlg(ScanSaves& saves, std::vector<PartInfo> regions, std::vector<PartInfo> devices,
               std::vector<PartInfo> others, QWidget* parent = nullptr);

  QTreeWidget* List() const { return list_; }
  const std::vector<ScanSaveRecord>& Records() const { return records_; }
  // The save the user chose to resume (after the window was accepted).
  const std::optional<ScanSaveRecord>& Chosen() const { return chosen_; }
  // The four buttons' work (also reached by tests). Resume accepts the
  // window when the save can be loaded and the user confirmed it.
  void OnResume();
  void OnDelete();
  void OnFix();
  CSkinButton* ResumeButton() const { return resume_; }
  CSkinButton* CancelButton() const { return cancel_; }
  CSkinButton* DeleteButton() const { return delete_; }
  CSkinButton* FixButton() const { return fix_; }

  // Where a fix asks for the save's new region; the default shows the
  // change-device window.
  using FixChooser = std::function<std::optional<PartInfo>(const ScanSaveRecord&)>;
  void SetFixChooser(FixChooser chooser) { chooseFix_ = std::move(chooser); }

 protected:
  void LayoutChildren(int width, int height) override;

 private:
  void FillList();
  // The chosen row's record; null (and "SelScanSave" shown) when none is.
  const ScanSaveRecord* Selected();

  ScanSaves& saves_;
  std::vector<PartInfo> regions_, devices_, others_;
  std::vector<ScanSaveRecord> records_;
  std::optional<ScanSaveRecord> chosen_;
  FixChooser chooseFix_;
  QTreeWidget* list_ = nullptr;
  CSkinButton* resume_ = nullptr;
  CSkinButton* cancel_ = nullptr;
  CSkinButton* delete_ = nullptr;
  CSkinButton* fix_ = nullptr;
};

// Shows the window; the save to resume, or nothing.
std::optional<ScanSaveRecord> ChooseScanSave(QWidget* parent, ScanSaves& saves, std::vector<PartInfo> regions,
                                             std::vector<PartInfo> devices, std::vector<PartInfo> others);

}  // namespace kestrun::ui
