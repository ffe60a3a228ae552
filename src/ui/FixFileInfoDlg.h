// The rename dialog of the browser: one edit with the current name.
#pragma once

#include "ui/ckctrl/SkinDialog.h"

namespace kestrun::ui {

class CSkinButton;
class CSkinEdit;
class CTransparentStatic;

class CFixFileInfoDlg : public CSkinDialogEx {
  Q_OBJECT
 public:
  CFixFileInfoDlg(const QString& name, QWidget* parent = nullptr);
  QString NewName() const;
  CSkinEdit* NameEdit() const { return edit_; }

 protected:
  void LayoutChildren(int width, int height) override;
  void OnCloseRequest() override { reject(); }

 private:
  CTransparentStatic* label_ = nullptr;
  CSkinEdit* edit_ = nullptr;
  CSkinButton* ok_ = nullptr;
  CSkinButton* cancel_ = nullptr;
};

}  // namespace kestrun::ui
