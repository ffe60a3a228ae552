// The file-type check tree: the catalogue's categories with their types,
// each with a check box; a category's box stands for all its types. Works on
// a copy of the choices, written back by Apply.
#pragma once

#include <QTreeWidget>
#include <vector>

#include "content/FileTypes.h"

namespace kestrun::ui {

class CFileFormatTreeCtrl : public QTreeWidget {
  Q_OBJECT
 public:
  explicit CFileFormatTreeCtrl(QWidget* parent = nullptr);
  // Fills the tree from the catalogue's current choices.
  void Load(const FileTypeCatalogue& catalogue);
  // The working copy as the boxes show it.
  const std::vector<FileCategoryEntry>& Categories() const { return categories_; }
  const std::vector<FileTypeEntry>& Types() const { return types_; }
  // Writes the working copy into the catalogue.
  void Apply(FileTypeCatalogue& catalogue) const;

 private:
  void OnItemChanged(QTreeWidgetItem* item, int column);
  std::vector<FileCategoryEntry> categories_;
  std::vector<FileTypeEntry> types_;
  bool filling_ = false;
};

}  // namespace kestrun::ui
