// The file browser page: the scan panel while a scan runs, the folder tree,
// the detail list, the grouping tabs, search, the selection summary, Back and
// Recover.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

#include "ui/ckctrl/SkinDialog.h"

class QAbstractItemView;
class QButtonGroup;
class QLabel;
class QMenu;
class QSplitter;
class QStackedWidget;
class QTimer;
class QTreeView;

namespace kestrun::ui {

class CPicListCtrl;
class CPreviewDlg;
class CScanProgressDlg;
class CSkinButton;
class CTabButton;
class CTransparentStatic;
class FileListModel;
class FolderTreeModel;
class PreviewService;
class ResultAccess;
struct FileFilter;

class CFdrexDlg : public CSkinChildDialog {
  Q_OBJECT
 public:
  enum PageState { kScanning = 1, kLive = 2, kFinished = 3 };
  explicit CFdrexDlg(QWidget* parent = nullptr);
  ~CFdrexDlg() override;

  void SetPageState(int state);
  int PageStateNow() const { return state_; }
  CScanProgressDlg* Panel() const { return panel_; }
  // Results are being built: the grouping controls are disabled.
  void ResultsBuilding();
  // The session's result store is filled: tree and list rebuilt, controls on.
  void ResultsReady();
  // A volume or carved files found while the scan runs (state 2).
  void LiveResultsChanged();

  // The parts of the page, for the main window's flow and for tests.
  FolderTreeModel* TreeModel() const { return treeModel_; }
  FileListModel* ListModel() const { return listModel_; }
  QTreeView* FolderTree() const { return tree_; }
  QTreeView* FileList() const { return list_; }
  CPicListCtrl* PicList() const { return pics_; }
  // The thumbnail grid (true) or the detail list.
  void SetIconMode(bool icons);
  bool IconMode() const { return iconMode_; }
  // Opens the preview window for a file of the list.
  void OpenPreview(uint32_t slot, uint32_t id);
  CPreviewDlg* PreviewWindow() const { return previewDlg_; }
  PreviewService* Previews() const { return previews_.get(); }
  CSkinButton* RecoverButton() const { return recover_; }
  ResultAccess* Access() const { return access_.get(); }
  QString SummaryText() const;
  QString HintText() const;
  QString PlaceholderText() const;
  bool ResultsShown() const { return resultsReady_; }
  int Grouping() const;
  // Shows the tree of a grouping (tab order: path, type, creation, modification).
  void SelectGrouping(int grouping);
  // Shows a folder in the list and selects it in the tree.
  void ShowFolder(uint32_t slot, uint32_t id);
  // Applies a search; false when nothing matched (the results stay as they were).
  bool ApplySearch(const FileFilter& filter);
  // Renames a node and tells the outcome.
  bool RenameTo(uint32_t slot, uint32_t id, const QString& name);
  // Back: the stop question while scanning, then backRequested.
  void GoBack();
  // The selection summary after a check change.
  // Results that arrive with files already ticked say so at once.
  void UpdateSummaryIfTicked();
  void UpdateSummary();

 signals:
  void backRequested();  // Back, after the scan was stopped or had ended

 protected:
  void LayoutChildren(int width, int height) override;
  void PaintOver(QPainter& painter) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

  CScanProgressDlg* panel_ = nullptr;
  int state_ = kScanning;

 private:
  void OnTreeMenu(const QPoint& pos);
  void OnListMenu(const QPoint& pos);
  void OnListActivated(const QModelIndex& index);
  void OnSearch();
  void OnRecover();
  void RecoverNode(uint32_t slot, uint32_t id);
  void OpenNode(uint32_t slot, uint32_t id);
  void RenameNodeAsk(uint32_t slot, uint32_t id);
  QAbstractItemView* CurrentView() const;
  void ForgetPreviews();
  void SetControlsEnabled(bool on);
  void UpdatePlaceholder();
  void ShowHint(const QString& text);

  std::unique_ptr<ResultAccess> access_;
  FolderTreeModel* treeModel_ = nullptr;
  FileListModel* listModel_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QTreeView* tree_ = nullptr;
  QTreeView* list_ = nullptr;
  QStackedWidget* views_ = nullptr;
  CPicListCtrl* pics_ = nullptr;
  class Thumbnails;
  std::unique_ptr<Thumbnails> thumbnails_;
  std::unique_ptr<PreviewService> previews_;
  CPreviewDlg* previewDlg_ = nullptr;
  QTimer* thumbRepaint_ = nullptr;
  bool iconMode_ = false;
  QLabel* placeholder_ = nullptr;
  QButtonGroup* tabGroup_ = nullptr;
  CTabButton* tabs_[4] = {};
  CSkinButton* search_ = nullptr;
  CSkinButton* listMode_ = nullptr;
  CSkinButton* picMode_ = nullptr;
  CSkinButton* back_ = nullptr;
  CSkinButton* recover_ = nullptr;
  CTransparentStatic* summary_ = nullptr;
  CTransparentStatic* hint_ = nullptr;
  bool resultsReady_ = false;
  uint32_t liveCount_ = 0;
  int sortColumn_ = -1;
  bool sortAscending_ = true;
};

}  // namespace kestrun::ui
