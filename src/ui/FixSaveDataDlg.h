// The change-device window of a saved scan: what the save names now, and the
// devices and regions it can be moved to.
#pragma once

#include <optional>
#include <vector>

#include "io/PartInfo.h"
#include "scansave/ScanSave.h"
#include "ui/ckctrl/SkinDialog.h"

class QTreeWidget;

namespace kestrun::ui {

class CSkinButton;
class CTransparentStatic;

class CFixSaveDataDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  // Smaller physical devices are not offered (card readers without a card,
  // tiny devices no scan of hours was made of).
  static constexpr uint64_t kMinDeviceSectors = 0x400000;

  // devices: the enumeration's physical devices (those of at least 2 GiB
  // are offered); others: its volumes, partitions and free regions (all
  // offered).
  CFixSaveDataDlg(const ScanSaveRecord& record, std::vector<PartInfo> devices, std::vector<PartInfo> others,
                  QWidget* parent = nullptr);

  QTreeWidget* List() const { return list_; }
  // The three lines and the caption, as shown.
  QString Line(int i) const;
  // The apply button: asks, and accepts the window with the chosen region.
  void OnApply();
  const std::optional<PartInfo>& Chosen() const { return chosen_; }
  CSkinButton* ApplyButton() const { return apply_; }

 protected:
  void LayoutChildren(int width, int height) override;

 private:
  std::vector<PartInfo> devices_, others_;
  std::optional<PartInfo> chosen_;
  CTransparentStatic* lines_[4] = {};
  QTreeWidget* list_ = nullptr;
  CSkinButton* apply_ = nullptr;
  CSkinButton* close_ = nullptr;
};

// Shows the window for record; the region the save is to belong to, or nothing.
std::optional<PartInfo> ChooseFixTarget(QWidget* parent, const ScanSaveRecord& record, std::vector<PartInfo> devices,
                                        std::vector<PartInfo> others);

}  // namespace kestrun::ui
