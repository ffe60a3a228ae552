/*
 * Shows file categories and their types as check boxes over a private copy of the catalogue's
 * choices. Load copies both lists and tags each row with its category id or type index;
 * OnItemChanged follows these tags to carry a box's new state into the copy. The catalogue is
 * untouched until Apply, so dropping the tree without it discards the edits.
 */
#include "ui/FileFormatTree.h"

#include <QHeaderView>

#include "ui/UiServices.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {
namespace {
constexpr int kCategoryRole = Qt::UserRole + 1;
constexpr int kTypeRole = Qt::UserRole + 2;
constexpr uint32_t kFirstShownCategory = 6;
constexpr uint32_t kLastShownCategory = 12;
}  // namespace

CFileFormatTreeCtrl::CFileFormatTreeCtrl(QWidget* parent) : QTreeWidget(parent) {
  setColumnCount(2);
  setHeaderHidden(true);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  header()->setStretchLastSection(true);
  AttachSkinList(this);
  connect(this, &QTreeWidget::itemChanged, this, &CFileFormatTreeCtrl::OnItemChanged);
}

void CFileFormatTreeCtrl::Load(const FileTypeCatalogue& catalogue) {
  // Building rows fires itemChanged; while this is set OnItemChanged ignores it, or half-built
  // categories would overwrite the choices just copied.
  filling_ = true;
  clear();
  catalogue.CopyCategories(categories_, true);
  catalogue.CopyTypes(types_, true);
  for (const FileCategoryEntry& c : categories_) {
    if (c.id < kFirstShownCategory || c.id > kLastShownCategory) continue;
    auto* parent = new QTreeWidgetItem(this, QStringList{Q(c.name)});
    parent->setData(0, kCategoryRole, c.id);
    parent->setFlags(parent->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
    int on = 0, shown = 0;
    for (uint32_t t : c.members) {
      // Members are indices into types_; one past its end gets no row.
      if (t >= types_.size()) continue;
      const FileTypeEntry& type = types_[t];
      auto* item = new QTreeWidgetItem(parent, QStringList{Q(type.name), Q(type.description)});
      item->setData(0, kTypeRole, t);
      item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
      item->setCheckState(0, type.selected ? Qt::Checked : Qt::Unchecked);
      on += type.selected ? 1 : 0;
      ++shown;
    }
    // A category with type rows derives its box from them (auto-tristate); one without rows must
    // take its own stored choice.
    if (shown == 0) parent->setCheckState(0, c.selected ? Qt::Checked : Qt::Unchecked);
  }
  filling_ = false;
}

void CFileFormatTreeCtrl::OnItemChanged(QTreeWidgetItem* item, int column) {
  if (filling_ || column != 0) return;
  const QVariant type = item->data(0, kTypeRole);
  if (type.isValid()) {
    const uint32_t t = type.toUInt();
    if (t < types_.size()) types_[t].selected = item->checkState(0) == Qt::Checked;
  }
  // A category counts as chosen while any of its types is.
  QTreeWidgetItem* parent = type.isValid() ? item->parent() : item;
  if (!parent) return;
  // A partly checked box counts too: with one type of three on, the category stays selected.
  const uint32_t c = parent->data(0, kCategoryRole).toUInt();
  for (FileCategoryEntry& cat : categories_)
    if (cat.id == c) cat.selected = parent->checkState(0) != Qt::Unchecked;
}

void CFileFormatTreeCtrl::Apply(FileTypeCatalogue& catalogue) const { catalogue.SetSelection(categories_, types_); }

}  // namespace kestrun::ui
