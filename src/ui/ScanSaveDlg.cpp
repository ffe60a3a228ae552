/*
 * Lets the user pick a saved scan to resume, delete a save, or bind one to another device.
 * records_ is the window's own sorted copy of the save index, and each row of the list carries its
 * position in it, so a change to records_ has to be followed by FillList before a row is read
 * again. The button handlers start from Selected(), check or ask, and then act through saves_.
 * Resuming only stores the record in chosen_ and accepts the window; ChooseScanSave hands it to
 * the caller. Deleting drops one record from records_, while a change of device reads the whole
 * index again.
 */
#include "ui/ScanSaveDlg.h"

#include <QFileInfo>
#include <QHeaderView>
#include <QTreeWidget>
#include <algorithm>

#include "engine/ScanProgress.h"
#include "engine/ScanTypes.h"
#include "ui/FixSaveDataDlg.h"
#include "ui/ScanProgressDlg.h"
#include "ui/MessageDlg.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {
namespace {

// The row's record: its position in the window's list.
constexpr int kRecordRole = Qt::UserRole + 1;

// Compares as QString, so letter case is folded for non-ASCII letters too.
bool SameText(const std::string& a, const std::string& b) {
  return Q(a).compare(Q(b), Qt::CaseInsensitive) == 0;
}

// One brand's edition leaves the mode column and the change of device out.
bool PlainEdition() { return BaseValue("Brand") == QLatin1String("Vandrel"); }

// A message with a path on a line of its own.
QString WithPath(const char* key, const std::string& path) { return Lang(key) + QStringLiteral("\\n") + Q(path); }

// Each "%s" in the text gives way to the time; a text without one comes back unchanged.
QString WithTime(const char* key, const std::string& savedAt) {
  QString text = Lang(key);
  text.replace(QStringLiteral("%s"), Q(savedAt));
  return text;
}

}  // namespace

// videoKind counts only for kModeVideo: 2 adds "(MOV)", while 0 and anything from 4 up add
// nothing, the bound keeping the read inside the table.
QString ScanSaveModeName(uint32_t mode, uint32_t videoKind) {
  switch (mode) {
    case kModeDeep: return Lang("ScanModeDeep");
    case kModeDeleted: return Lang("ScanModeDeleted");
    case kModeFormatted: return Lang("ScanModeFormatted");
    case kModeUsb: return Lang("ScanModeUsb");
    case kModeRecycleEmptied: return Lang("ScanModeRecycle");
    case kModeLostPartitions: return Lang("ScanModeLostPart");
    case kModeVideo: {
      static const char* const kinds[] = {"", "(MP4)", "(MOV)", "(MTS)"};
      return Lang("ScanModeVideo") + QLatin1String(videoKind < 4 ? kinds[videoKind] : "");
    }
    case kModeImaging: return Lang("ScanModeImaging");
    default: return {};
  }
}

std::vector<ScanSaveRecord> SavesNewestFirst(const ScanSaves& saves) {
  std::vector<ScanSaveRecord> list = saves.ReadIndex();
  // The stable sort keeps equal times in the order it finds them, so the reversal puts the later
  // appended first. An index of A 10:00, B 10:05, C 10:05 becomes C, B, A. savedAt is compared as
  // text, so its format must sort the same way as time does.
  std::reverse(list.begin(), list.end());
  std::stable_sort(list.begin(), list.end(),
                   [](const ScanSaveRecord& a, const ScanSaveRecord& b) { return a.savedAt > b.savedAt; });
  return list;
}

bool SaveOfPath(const ScanSaveRecord& r) {
  return r.sourceKind == kSourceFolder || r.sourceKind == kSourceImageFile || r.sourceKind == kSourceDesktop;
}

// The result may still be empty, for instance for a folder save without a scope; OnResume treats
// that as a source that can't be found.
std::string SaveScopePath(const ScanSaveRecord& r) {
  // An image is named by its path either way; older saves left the scope empty.
  if (r.sourceKind == kSourceImageFile && r.scopePath.empty()) return r.devicePath;
  return r.scopePath;
}

// The first match wins. The pointer goes into regions, so it holds only while that vector lives
// and isn't changed.
const PartInfo* RegionOfSave(const ScanSaveRecord& r, const std::vector<PartInfo>& regions) {
  for (const PartInfo& p : regions) {
    if (r.sourceKind == kSourceRecycleBin) {
      // The trash is named after the interface language; its volume is what counts.
      if (p.sourceKind == kSourceVolume && SameText(p.devicePath, r.devicePath)) return &p;
      // A recycle bin save is never compared by title, even when its volume didn't match.
      continue;
    }
    if (SameText(p.title, r.title) && SameText(p.diskName, r.diskName) && SameText(p.devicePath, r.devicePath))
      return &p;
  }
  return nullptr;
}

// saves is kept by reference and must outlive the window; the three lists become the window's own.
CScanSaveDlg::CScanSaveDlg(ScanSaves& saves, std::vector<PartInfo> regions, std::vector<PartInfo> devices,
                           std::vector<PartInfo> others, QWidget* parent)
    : CSkinDialogEx(parent, SkinStyle{true, false, false}),
      saves_(saves),
      regions_(std::move(regions)),
      devices_(std::move(devices)),
      others_(std::move(others)) {
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
  SetTitle(Lang("LoadScanSave"));
  setWindowTitle(Lang("LoadScanSave"));
  setModal(true);
  resize(900, 440);
  SetMinSize(640, 300);

  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->setFont(RoleFont("Dialog"));
  AttachSkinList(list_);
  // The order of the headers must match the order of the cells in FillList, including the mode
  // column that one edition lacks.
  QStringList columns{Lang("ScanSaveTime")};
  if (!PlainEdition()) columns << Lang("RecoveryMode");
  columns << Lang("PercentScanned") << Lang("ReadSuccessRate") << Lang("DevDesc") << Lang("SavePath");
  list_->setHeaderLabels(columns);
  QHeaderView* header = list_->header();
  header->setStretchLastSection(true);
  header->setMinimumSectionSize(60);
  header->setSectionsMovable(false);
  // Resume on a double-click, as the highlighted button would.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnResume(); });

  resume_ = new CSkinButton(Lang("Resume"), this);
  StyleDialogButton(resume_, true);
  cancel_ = new CSkinButton(Lang("Cancel"), this);
  delete_ = new CSkinButton(Lang("Delete"), this);
  fix_ = new CSkinButton(Lang("Fix"), this);
  for (CSkinButton* b : {cancel_, delete_, fix_}) StyleDialogButton(b, false);
  fix_->setVisible(!PlainEdition());
  connect(resume_, &QAbstractButton::clicked, this, [this] { OnResume(); });
  connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(delete_, &QAbstractButton::clicked, this, [this] { OnDelete(); });
  connect(fix_, &QAbstractButton::clicked, this, [this] { OnFix(); });

  // Comes last because FillList needs the list with its columns set.
  records_ = SavesNewestFirst(saves_);
  FillList();
}

void CScanSaveDlg::FillList() {
  list_->clear();
  const bool modeColumn = !PlainEdition();
  for (size_t i = 0; i < records_.size(); ++i) {
    const ScanSaveRecord& r = records_[i];
    QStringList cells{Q(r.savedAt)};
    if (modeColumn) cells << ScanSaveModeName(r.mode, r.videoKind);
    cells << Q(r.scannedShare) << Q(r.readSuccess) << Q(r.title) << Q(r.dataPath);
    auto* item = new QTreeWidgetItem(cells);
    item->setData(0, kRecordRole, static_cast<qulonglong>(i));
    // Counted from the end, so title and path are hit with or without the mode column.
    item->setToolTip(cells.size() - 2, Q(r.title));
    item->setToolTip(cells.size() - 1, Q(r.dataPath));
    list_->addTopLevelItem(item);
  }
  // Each column as wide as its texts, the path taking the rest.
  for (int c = 0; c + 1 < list_->columnCount(); ++c) list_->resizeColumnToContents(c);
  // Adds 16 pixels of room but stops at 260: a column of 100 becomes 116, one of 250 becomes 260.
  // The last column is skipped because it stretches.
  for (int c = 0; c + 1 < list_->columnCount(); ++c)
    list_->setColumnWidth(c, std::min(list_->columnWidth(c) + 16, 260));
  if (!records_.empty()) list_->setCurrentItem(list_->topLevelItem(0));
}

// The pointer goes into records_ and is good only until that list is changed or read again.
const ScanSaveRecord* CScanSaveDlg::Selected() {
  const QTreeWidgetItem* item = list_->currentItem();
  // Without a current row the index becomes records_.size(), which the range check below rejects.
  const size_t i = item ? static_cast<size_t>(item->data(0, kRecordRole).toULongLong()) : records_.size();
  // A row can stay current after Ctrl+click has deselected it, so being current isn't enough.
  if (!item || !item->isSelected() || i >= records_.size()) {
    AskUser(Lang("SelScanSave"));
    return nullptr;
  }
  return &records_[i];
}

// Checks the data file first, then the source, and asks for confirmation last. Each early return
// leaves the window open with its list unchanged.
void CScanSaveDlg::OnResume() {
  const ScanSaveRecord* r = Selected();
  if (!r) return;
  if (!QFileInfo::exists(Q(r->dataPath))) {
    AskUser(WithPath("LoadSSFNoSave", r->dataPath));
    return;
  }
  if (SaveOfPath(*r)) {
    const std::string path = SaveScopePath(*r);
    if (path.empty() || !QFileInfo::exists(Q(path))) {
      AskUser(WithPath("LoadSSFNoLocal", path));
      return;
    }
  } else if (!RegionOfSave(*r, regions_)) {
    AskUser(Lang("LoadSSFNoDev"));
    return;
  }
  if (!AskUser(WithTime("SureLoadScanSave", r->savedAt), Lang("Yes"), Lang("No"))) return;
  // Set before accept(), since ChooseScanSave reads it once exec() has returned.
  chosen_ = *r;
  accept();
}

void CScanSaveDlg::OnDelete() {
  const ScanSaveRecord* r = Selected();
  if (!r) return;
  if (!AskUser(WithTime("SureDelScanSave", r->savedAt), Lang("Yes"), Lang("No"))) return;
  if (!saves_.DeleteScanSave(*r)) {
    AskUser(Lang("DelFailed"));
    return;
  }
  // r still points into records_ here, because the deletion went through saves_ and not this list.
  // The row must be worked out before the erase.
  const size_t row = static_cast<size_t>(r - records_.data());
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(row));
  FillList();
  // FillList selected the first row; this moves to the one that took the deleted row's place, or
  // to the last. Deleting row 4 of rows 0 to 4 leaves four records, and min(4, 3) selects row 3.
  if (!records_.empty()) list_->setCurrentItem(list_->topLevelItem(static_cast<int>(std::min(row, records_.size() - 1))));
  AskUser(Lang("DelOK"));
}

void CScanSaveDlg::OnFix() {
  const ScanSaveRecord* r = Selected();
  if (!r) return;
  // A copy, so the chooser and the worker thread don't depend on a pointer into records_.
  const ScanSaveRecord record = *r;
  // A chooser set by SetFixChooser replaces the change-device window; an empty answer ends the fix
  // with nothing moved.
  const std::optional<PartInfo> target = chooseFix_ ? chooseFix_(record) : ChooseFixTarget(this, record, devices_, others_);
  if (!target) return;
  // The save's data file is copied: off the interface's thread, behind a
  // progress window when it takes a while.
  ScanSaveRecord moved;
  // Written by the worker and read only after RunWithProgress returns, when its thread has ended;
  // the same goes for moved.
  bool ok = false;
  ProgressChannel channel;
  RunWithProgress(this, channel, [&](std::atomic<int>& state) {
    ok = saves_.MoveScanSave(record, *target, &moved);
    // Set after a failed move too, as this ends the wait; success travels in ok alone.
    state = kJobFinished;
  });
  if (!ok) {
    AskUser(Lang("FixSaveFailed"));
    return;
  }
  // The index now names the moved save in place of the old one.
  records_ = SavesNewestFirst(saves_);
  FillList();
  // Row i shows records_[i], so the moved save is found by its data path wherever the sort put it.
  // Without a match the first row stays selected.
  for (int i = 0; i < list_->topLevelItemCount(); ++i)
    if (records_[static_cast<size_t>(i)].dataPath == moved.dataPath) list_->setCurrentItem(list_->topLevelItem(i));
  AskUser(Lang("FixSaveOK"));
}

void CScanSaveDlg::LayoutChildren(int width, int height) {
  // A layout pass may come before the constructor has made the list.
  if (!list_) return;
  const int buttonHeight = 32, bottom = height - 16;
  // The list ends 14 pixels above the buttons: at height 440 the buttons start at 392 and the list
  // stops at 378.
  list_->setGeometry(15, kTitleBand + 10, width - 30, bottom - buttonHeight - 14 - kTitleBand - 10);
  // Text width plus 36, at least 96: a text of 50 gives 96, one of 80 gives 116.
  auto widthOf = [](CSkinButton* b) { return std::max(96, b->fontMetrics().horizontalAdvance(b->text()) + 36); };
  // Resume and Cancel on the right, Delete and the change of device on the left.
  int right = width - 15;
  // Placed from the right edge inwards, so Cancel is outermost. At width 900 with both 96 wide,
  // Cancel starts at 789 and Resume at 683.
  for (CSkinButton* b : {cancel_, resume_}) {
    const int w = widthOf(b);
    b->setGeometry(right - w, bottom - buttonHeight, w, buttonHeight);
    right -= w + 10;
  }
  int left = 15;
  // fix_ comes last, so it leaves no gap when hidden.
  for (CSkinButton* b : {delete_, fix_}) {
    const int w = widthOf(b);
    b->setGeometry(left, bottom - buttonHeight, w, buttonHeight);
    left += w + 10;
  }
}

std::optional<ScanSaveRecord> ChooseScanSave(QWidget* parent, ScanSaves& saves, std::vector<PartInfo> regions,
                                             std::vector<PartInfo> devices, std::vector<PartInfo> others) {
  CScanSaveDlg dialog(saves, std::move(regions), std::move(devices), std::move(others), parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Returned by value, so the record is copied out before the dialog is destroyed.
  return dialog.Chosen();
}

}  // namespace kestrun::ui
