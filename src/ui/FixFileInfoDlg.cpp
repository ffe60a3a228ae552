/*
 * Asks for a new file name in a single edit. OK and the Enter key both accept the dialog, Cancel
 * rejects it, and the caller reads NewName after an accepted run.
 */
#include "ui/FixFileInfoDlg.h"

#include "ui/UiServices.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {

CFixFileInfoDlg::CFixFileInfoDlg(const QString& name, QWidget* parent) : CSkinDialogEx(parent) {
  setModal(true);
  SetTitle(Lang("Rename"));
  setWindowTitle(Lang("Rename"));
  label_ = new CTransparentStatic(Lang("FileBigName") + QStringLiteral(":"), this);
  label_->setFont(RoleFont("Dialog"));
  label_->SetColors(QColor(0x20, 0x21, 0x24));
  edit_ = new CSkinEdit(this);
  edit_->setText(name);
  // Set after the text, this also cuts a longer current name to 255 characters.
  edit_->setMaxLength(255);
  // The name without its extension is selected, ready to be typed over.
  const int dot = name.lastIndexOf('.');
  // "photo.tar.gz" selects "photo.tar". A leading dot (".profile", dot 0) or no dot (-1) selects
  // the whole name.
  edit_->setSelection(0, dot > 0 ? dot : name.size());
  ok_ = new CSkinButton(Lang("OK"), this);
  cancel_ = new CSkinButton(Lang("Cancel"), this);
  for (auto* b : {ok_, cancel_}) {
    b->SetImages("Btn/BtnNormal_tutorial.bmp", "Btn/BtnOver_tutorial.bmp", "Btn/BtnDown_tutorial.bmp");
    b->setFont(RoleFont("Dialog"));
  }
  connect(ok_, &QAbstractButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
  connect(edit_, &QLineEdit::returnPressed, this, &QDialog::accept);
  resize(440, 170);
}

QString CFixFileInfoDlg::NewName() const { return edit_->text(); }

void CFixFileInfoDlg::LayoutChildren(int w, int h) {
  const int x = 24, top = kTitleBand + 16;
  label_->setGeometry(x, top, w - 2 * x, 22);
  edit_->setGeometry(x, top + 26, w - 2 * x, 28);
  cancel_->setGeometry(w - x - 90, h - 44, 90, 30);
  // The offset of 190 is two 90-pixel buttons and a gap of 10.
  ok_->setGeometry(w - x - 190, h - 44, 90, 30);
}

}  // namespace kestrun::ui
