// The browser's models over the result store: the folder tree of one
// grouping (the partitions by path, or one of the classification views) and
// the owner-data detail list of a folder, which formats only the rows the
// view asks for. Also the search filter, renaming and the small text rules
// of the list (size cells, sort wait message).
#pragma once

#include <QAbstractItemModel>
#include <QDate>
#include <QHash>
#include <QIcon>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrun {
class ResultStore;
struct FileNode;
}

namespace kestrun::ui {

// Groupings of the folder tree, in tab order.
enum Grouping { kByPath = 0, kByType = 1, kByCreated = 2, kByModified = 3 };

// The list's size cell: "      0 KB", "      1 KB" below 1024 bytes, else
// "%7d KB" of floor((size - 500) / 1024) + 1.
QString SizeCellText(uint64_t bytes);
// Minutes a sort of that many rows is announced with; 0 below 110000 rows.
uint32_t SortWaitMinutes(uint64_t rows);
// The wait message for a sort of that many rows; empty when none is shown.
QString SortWaitMessage(uint64_t rows);
// The size label under a search size edit: "%u(KB)", "%.2f(MB)", "%.2f(GB)",
// the "InputFileSizeErr" text for a non-number, empty for an empty edit.
QString SizeFilterLabel(const QString& text);

// The search filter, kept for the whole run so the next search starts from it.
struct FileFilter {
  QString keywords;  // ";" separated; * and ? are wildcards
  QString minKb, maxKb;  // empty: no bound
  bool createdOn = false;
  QDate createdFrom, createdTo;
  bool modifiedOn = false;
  QDate modifiedFrom, modifiedTo;
  bool Empty() const;
};
FileFilter& CurrentFileFilter();
// The language key of what is wrong with the filter, empty when it can be applied.
std::string CheckFileFilter(const FileFilter& f);
// Marks the matching files and the folders above them and makes the store
// show only those; an empty filter shows everything again. Returns the
// number of matching files (every file for an empty filter).
uint64_t ApplyFileFilter(ResultStore& store, const FileFilter& f);
// Renames a node of the results; false for an empty or unusable name, for a
// partition's root and for the folders of the classification views.
bool RenameNode(ResultStore& store, uint32_t slot, uint32_t id, const QString& name);

// Reads the store as the browser needs it: folders and their file counts in
// the classification views (whose date folders exist whether or not they
// hold files), and check states that span the views and the partitions.
class ResultAccess {
 public:
  explicit ResultAccess(ResultStore& store) : store_(store) {}
  ResultStore& Store() { return store_; }
  // After the results or the filter changed.
  void Refresh();
  // Whether a classification view holds any file.
  bool ViewHasFiles(int view) const;

  // A folder (directory node, or a folder of a view).
  bool IsFolder(uint32_t slot, uint32_t id) const;
  bool IsViewFolder(uint32_t slot, uint32_t id) const;
  // The file node behind (slot, id); null for view folders and hidden nodes.
  const FileNode* Node(uint32_t slot, uint32_t id) const;
  std::vector<uint32_t> Children(uint32_t slot, uint32_t id) const;
  std::vector<uint32_t> FolderChildren(uint32_t slot, uint32_t id) const;
  // The text of a folder or a file, as the tree and the list show it.
  QString Text(uint32_t slot, uint32_t id) const;
  // The parent of a node within its grouping; 0 for a root.
  uint32_t Parent(uint32_t slot, uint32_t id) const;
  // 0 unchecked, 1 checked, 2 partly checked.
  int CheckState(uint32_t slot, uint32_t id) const;
  void SetCheck(uint32_t slot, uint32_t id, bool on);
  // Several nodes of one grouping at once (their folders are updated once).
  void SetChecks(uint32_t slot, const std::vector<uint32_t>& ids, bool on);
  // Ticks change the nodes' flag words, which the preview thread reads:
  // `hold(true)` is called before a change (it returns once no node is
  // being read) and `hold(false)` after it.
  void SetReaderHold(std::function<void(bool)> hold) { readerHold_ = std::move(hold); }

 private:
  uint32_t FilesUnder(int view, uint32_t id) const;
  void CollectViewFiles(int view, uint32_t id, std::vector<uint32_t>& refs) const;
  ResultStore& store_;
  std::vector<uint32_t> viewFiles_[3];  // visible files under each view node
  mutable std::unordered_map<uint64_t, int> viewChecks_;  // folder check states, until the next change
  std::function<void(bool)> readerHold_;
};

// The folder tree of one grouping: the partitions' roots by path, or the
// root of one classification view. Children are read when first shown.
class FolderTreeModel : public QAbstractItemModel {
  Q_OBJECT
 public:
  explicit FolderTreeModel(ResultAccess& access, QObject* parent = nullptr);
  void Reset(int grouping, bool haveResults);
  int GroupingNow() const { return grouping_; }
  // The node of an index; false for an invalid one.
  bool NodeAt(const QModelIndex& index, uint32_t& slot, uint32_t& id) const;
  // The index of a folder, reading the folders on its way.
  QModelIndex IndexOf(uint32_t slot, uint32_t id);

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

 signals:
  void checksChanged();

 private:
  struct Item {
    uint32_t slot = 0;
    uint32_t id = 0;
    int parent = -1;
    int row = 0;
    bool loaded = false;
    std::vector<int> children;
  };
  void Load(int item) const;
  ResultAccess& access_;
  int grouping_ = kByPath;
  mutable std::vector<Item> items_;  // 0 is the invisible top
};

// The detail list of one folder: an ordered array of child ids; cells are
// formatted when the view draws them.
class FileListModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { kName = 0, kSize = 1, kCreated = 2, kModified = 3, kState = 4 };
  explicit FileListModel(ResultAccess& access, QObject* parent = nullptr);
  // What the state column tells of a file's bytes; the provider may start
  // a check in the background and is asked again once ContentStateChanged
  // says so. Codes: 0 nothing known, 1 being checked, 2 whole, 3 content
  // does not match its type, 4 where its data lies was guessed.
  using ContentStates = std::function<int(uint32_t slot, uint32_t id)>;
  void SetContentStates(ContentStates states) { states_ = std::move(states); }
  // A check finished: the state column is drawn again.
  void ContentStateChanged();
  void SetFolder(uint32_t slot, uint32_t id);
  void Clear();
  uint32_t Slot() const { return slot_; }
  uint32_t FolderId() const { return folder_; }
  bool HasFolder() const { return hasFolder_; }
  uint32_t IdAt(int row) const { return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row] : 0; }
  // Repaints every row (check states changed elsewhere).
  void Touch();
  // Ticks or clears several rows at once.
  void SetChecks(const std::vector<int>& rows, bool on);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  void sort(int column, Qt::SortOrder order) override;

 signals:
  void checksChanged();
  void sortStarting(int rows);
  void sortFinished(int rows);

 private:
  QIcon IconFor(const QString& name, bool folder) const;
  ResultAccess& access_;
  uint32_t slot_ = 0;
  uint32_t folder_ = 0;
  bool hasFolder_ = false;
  std::vector<uint32_t> rows_;
  mutable QHash<QString, QIcon> icons_;
  ContentStates states_;
};

}  // namespace kestrun::ui
