// The file search dialog: name keywords, a size range in KB with readable
// labels under the edits, and creation and modification date ranges.
#pragma once

#include "ui/ResultModel.h"
#include "ui/ckctrl/SkinDialog.h"

class QCheckBox;
class QDateEdit;

namespace kestrun::ui {

class CSkinButton;
class CSkinEdit;
class CTransparentStatic;

class CFileFilterSetDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  explicit CFileFilterSetDlg(QWidget* parent = nullptr);
  void SetFilter(const FileFilter& f);
  FileFilter Filter() const;
  // OK: checks the entries; a fault is shown and the dialog stays open.
  // Accepted entries become the current filter.
  bool TryAccept();

  CSkinEdit* KeywordEdit() const { return keywords_; }
  CSkinEdit* MinEdit() const { return minKb_; }
  CSkinEdit* MaxEdit() const { return maxKb_; }
  QString MinLabel() const;
  QString MaxLabel() const;
  QCheckBox* CreatedOn() const { return createdOn_; }
  QDateEdit* CreatedFrom() const { return createdFrom_; }
  QDateEdit* CreatedTo() const { return createdTo_; }

 protected:
  void LayoutChildren(int width, int height) override;
  void OnCloseRequest() override { reject(); }

 private:
  CTransparentStatic* Label(const QString& text);
  CTransparentStatic* keywordsLabel_ = nullptr;
  CTransparentStatic* sizeLabel_ = nullptr;
  CTransparentStatic* dashLabel_[3] = {};
  CSkinEdit* keywords_ = nullptr;
  CSkinEdit* minKb_ = nullptr;
  CSkinEdit* maxKb_ = nullptr;
  CTransparentStatic* minLabel_ = nullptr;
  CTransparentStatic* maxLabel_ = nullptr;
  QCheckBox* createdOn_ = nullptr;
  QDateEdit* createdFrom_ = nullptr;
  QDateEdit* createdTo_ = nullptr;
  QCheckBox* modifiedOn_ = nullptr;
  QDateEdit* modifiedFrom_ = nullptr;
  QDateEdit* modifiedTo_ = nullptr;
  CTransparentStatic* hint_ = nullptr;
  CSkinButton* ok_ = nullptr;
  CSkinButton* cancel_ = nullptr;
};

}  // namespace kestrun::ui
