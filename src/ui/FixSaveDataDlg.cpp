/*
 * Lets the user pick the device or region a saved scan shall belong to. The constructor shows what
 * the record names now and fills one list from two vectors, tagging each row with its vector and
 * its position there. OnApply, reached by the button or a double click, follows these tags back to
 * the entry, copies it to chosen_ and accepts. ChooseFixTarget wraps the whole run and turns any
 * other ending into an empty result.
 */
#include "ui/FixSaveDataDlg.h"

#include <QHeaderView>
#include <QTreeWidget>
#include <algorithm>

#include "base/TextFormat.h"
#include "ui/MessageDlg.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {
namespace {

// Which list a row comes from and its position there. Kept apart rather than
// folded into one number, so a long list never reads as the other one.
constexpr int kListRole = Qt::UserRole + 1;
constexpr int kIndexRole = Qt::UserRole + 2;
constexpr int kDeviceList = 0, kOtherList = 1;

}  // namespace

// Both vectors are taken over by the dialog and must keep their order afterwards, since the rows
// hold positions in them.
CFixSaveDataDlg::CFixSaveDataDlg(const ScanSaveRecord& record, std::vector<PartInfo> devices,
                                 std::vector<PartInfo> others, QWidget* parent)
    : CSkinDialogEx(parent, SkinStyle{true, false, false}), devices_(std::move(devices)), others_(std::move(others)) {
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
  SetTitle(Lang("FixSaveTitle"));
  setWindowTitle(Lang("FixSaveTitle"));
  setModal(true);
  resize(900, 460);
  SetMinSize(600, 340);

  // A label and its value; a Latin colon wants a space after it, a full-width one does not.
  auto labelled = [](const char* key, const std::string& value) {
    QString label = Lang(key);
    if (label.endsWith(QLatin1Char(':'))) label += QLatin1Char(' ');
    return label + Q(value);
  };
  const QString texts[4] = {labelled("FixSaveUserDesc", record.title), labelled("FixSaveDevDesc", record.diskName),
                            labelled("FixSaveLink", record.devicePath), Lang("FixSaveCaption")};
  for (int i = 0; i < 4; ++i) {
    lines_[i] = new CTransparentStatic(texts[i], this);
    // Titles and paths come from the record; plain text keeps a "<" in them from being read as
    // markup.
    lines_[i]->setTextFormat(Qt::PlainText);
    QFont f = RoleFont("Dialog");
    f.setBold(i == 3);
    lines_[i]->setFont(f);
    lines_[i]->SetColors(i == 3 ? QColor(0x20, 0x21, 0x24) : QColor(0x5F, 0x63, 0x68));
  }

  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Cutting in the middle keeps both ends of a long path readable.
  list_->setTextElideMode(Qt::ElideMiddle);
  list_->setFont(RoleFont("Dialog"));
  AttachSkinList(list_);
  list_->setHeaderLabels({Lang("FixColUser"), Lang("FixColDev"), Lang("FixColLink"), Lang("FixColStart"), Lang("Size")});
  list_->header()->setStretchLastSection(false);
  list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  // The index is the position in the source vector, not the row number. If devices_[0] is too
  // small to be offered, devices_[1] becomes row 0 but still carries index 1.
  auto addRow = [this](const PartInfo& p, int list, size_t index) {
    auto* item = new QTreeWidgetItem({Q(p.title), Q(p.diskName), Q(p.devicePath), QString::number(p.startLba),
                                      Q(SectorSizeText(p.sectorCount))});
    item->setData(0, kListRole, list);
    item->setData(0, kIndexRole, static_cast<qulonglong>(index));
    item->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
    item->setTextAlignment(4, Qt::AlignRight | Qt::AlignVCenter);
    item->setToolTip(0, Q(p.title));
    list_->addTopLevelItem(item);
  };
  for (size_t i = 0; i < devices_.size(); ++i)
    if (devices_[i].sectorCount >= kMinDeviceSectors) addRow(devices_[i], kDeviceList, i);
  for (size_t i = 0; i < others_.size(); ++i) addRow(others_[i], kOtherList, i);
  // Needs the rows in place, as it measures their contents. Each of these columns gets 16 spare
  // pixels and at most 220 in all: 150 becomes 166, 300 becomes 220. Column 0 stretches over what
  // is left.
  for (int c = 1; c < 5; ++c) {
    list_->resizeColumnToContents(c);
    list_->setColumnWidth(c, std::min(list_->columnWidth(c) + 16, 220));
  }
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { OnApply(); });

  apply_ = new CSkinButton(Lang("FixSaveApply"), this);
  StyleDialogButton(apply_, true);
  close_ = new CSkinButton(Lang("Close"), this);
  StyleDialogButton(close_, false);
  connect(apply_, &QAbstractButton::clicked, this, [this] { OnApply(); });
  connect(close_, &QAbstractButton::clicked, this, &QDialog::reject);
}

QString CFixSaveDataDlg::Line(int i) const { return i >= 0 && i < 4 ? lines_[i]->text() : QString(); }

void CFixSaveDataDlg::OnApply() {
  const QTreeWidgetItem* item = list_->currentItem();
  // The current item can be unselected, so both are checked before a row counts as picked.
  if (!item || !item->isSelected()) {
    AskUser(Lang("FixSelDev"));
    return;
  }
  if (!AskUser(Lang("FixSaveSure"), Lang("OK"), Lang("Cancel"))) return;
  const std::vector<PartInfo>& from = item->data(0, kListRole).toInt() == kDeviceList ? devices_ : others_;
  const size_t index = static_cast<size_t>(item->data(0, kIndexRole).toULongLong());
  if (index >= from.size()) {
    AskUser(Lang("FixIndexErr"));
    return;
  }
  // Stored before accept, so that Chosen holds the region once exec returns; on the earlier
  // returns it stays empty and the window stays open.
  chosen_ = from[index];
  accept();
}

void CFixSaveDataDlg::LayoutChildren(int width, int height) {
  // Nothing is laid out before the list exists. It is created after the four lines, so a non-null
  // list means those are there too.
  if (!list_) return;
  int y = kTitleBand + 10;
  for (int i = 0; i < 4; ++i) {
    lines_[i]->setGeometry(15, y, width - 30, 20);
    // The wider step after the third line sets the caption apart from the record's details.
    y += i == 2 ? 30 : 22;
  }
  const int buttonHeight = 32, bottom = height - 16;
  list_->setGeometry(15, y, width - 30, bottom - buttonHeight - 14 - y);
  int right = width - 15;
  // Placed from the right edge inwards, so Close comes first and ends up rightmost. At a width of
  // 900 and a 96-pixel Close button, it starts at 789 and Apply ends at 779.
  for (CSkinButton* b : {close_, apply_}) {
    const int w = std::max(96, b->fontMetrics().horizontalAdvance(b->text()) + 36);
    b->setGeometry(right - w, bottom - buttonHeight, w, buttonHeight);
    right -= w + 10;
  }
}

std::optional<PartInfo> ChooseFixTarget(QWidget* parent, const ScanSaveRecord& record, std::vector<PartInfo> devices,
                                        std::vector<PartInfo> others) {
  CFixSaveDataDlg dialog(record, std::move(devices), std::move(others), parent);
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  // Returned as a copy, because the dialog and its chosen_ end with this function.
  return dialog.Chosen();
}

}  // namespace kestrun::ui
