/*
 * Lets the user edit the search filter by keywords, size range and date ranges. The fields are
 * loaded from the shared CurrentFileFilter when the dialog is built and written back only if
 * TryAccept finds no fault in them, so cancelling leaves the former filter in force. The caller
 * reads the shared filter after the dialog has been accepted.
 */
#include "ui/FileFilterSetDlg.h"

#include <QCheckBox>
#include <QDateEdit>

#include "ui/UiServices.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {

namespace {

// Starts on today's date, which stays in the field when SetFilter finds no valid date to put
// there.
QDateEdit* DateEdit(QWidget* parent) {
  auto* d = new QDateEdit(parent);
  d->setCalendarPopup(true);
  d->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  d->setDateRange(QDate(1980, 1, 1), QDate(2043, 12, 31));
  d->setDate(QDate::currentDate());
  d->setFont(RoleFont("Dialog"));
  return d;
}

}  // namespace

// Gives the common font and dark colour; lighter labels are recoloured by the constructor
// afterwards.
CTransparentStatic* CFileFilterSetDlg::Label(const QString& text) {
  auto* l = new CTransparentStatic(text, this);
  l->setFont(RoleFont("Dialog"));
  l->SetColors(QColor(0x20, 0x21, 0x24));
  return l;
}

CFileFilterSetDlg::CFileFilterSetDlg(QWidget* parent) : CSkinDialogEx(parent) {
  setModal(true);
  SetTitle(Lang("FileSearchSet"));
  setWindowTitle(Lang("FileSearchSet"));
  keywordsLabel_ = Label(Lang("SearchKeywords"));
  keywords_ = new CSkinEdit(this);
  sizeLabel_ = Label(Lang("SearchFileSize"));
  minKb_ = new CSkinEdit(this);
  maxKb_ = new CSkinEdit(this);
  // The reference to the pointer is needed to store each new label in the array.
  for (auto*& d : dashLabel_) d = Label(QStringLiteral("—"));
  minLabel_ = Label({});
  maxLabel_ = Label({});
  for (auto* l : {minLabel_, maxLabel_}) l->SetColors(QColor(0x5F, 0x63, 0x68));
  createdOn_ = new QCheckBox(Lang("SearchCreateTime"), this);
  modifiedOn_ = new QCheckBox(Lang("SearchFixTime"), this);
  for (auto* c : {createdOn_, modifiedOn_}) c->setFont(RoleFont("Dialog"));
  createdFrom_ = DateEdit(this);
  createdTo_ = DateEdit(this);
  modifiedFrom_ = DateEdit(this);
  modifiedTo_ = DateEdit(this);
  auto enableDates = [this] {
    createdFrom_->setEnabled(createdOn_->isChecked());
    createdTo_->setEnabled(createdOn_->isChecked());
    modifiedFrom_->setEnabled(modifiedOn_->isChecked());
    modifiedTo_->setEnabled(modifiedOn_->isChecked());
  };
  connect(createdOn_, &QCheckBox::toggled, this, enableDates);
  connect(modifiedOn_, &QCheckBox::toggled, this, enableDates);
  hint_ = Label(Lang("SearchEmptyShowsAll"));
  hint_->SetColors(QColor(0x5F, 0x63, 0x68));
  hint_->setWordWrap(true);
  // Echoes the typed size as a readable label on each change.
  connect(minKb_, &QLineEdit::textChanged, this, [this](const QString& t) { minLabel_->SetText(SizeFilterLabel(t)); });
  connect(maxKb_, &QLineEdit::textChanged, this, [this](const QString& t) { maxLabel_->SetText(SizeFilterLabel(t)); });
  ok_ = new CSkinButton(Lang("OK"), this);
  cancel_ = new CSkinButton(Lang("Cancel"), this);
  for (auto* b : {ok_, cancel_}) {
    b->SetImages("Btn/BtnNormal_tutorial.bmp", "Btn/BtnOver_tutorial.bmp", "Btn/BtnDown_tutorial.bmp");
    b->setFont(RoleFont("Dialog"));
  }
  connect(ok_, &QAbstractButton::clicked, this, [this] { TryAccept(); });
  // Enter in the keyword field goes through the same check as the OK button.
  connect(keywords_, &QLineEdit::returnPressed, this, [this] { TryAccept(); });
  connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
  SetFilter(CurrentFileFilter());
  // toggled fires only on a change, so a filter with both boxes off would leave the date fields
  // enabled without this call.
  enableDates();
  resize(520, 330);
}

// Pairs of fields share the width with 30 pixels between them for the dash. At w = 520 the size
// fields are 221 wide, at 24 and 275, and the date fields 146 wide, at 174 and 350, so both rows
// end at 496. The hint stops 10 pixels before the OK button.
void CFileFilterSetDlg::LayoutChildren(int w, int h) {
  const int x = 24, right = w - 24, top = kTitleBand + 14;
  keywordsLabel_->setGeometry(x, top, right - x, 22);
  keywords_->setGeometry(x, top + 24, right - x, 28);
  sizeLabel_->setGeometry(x, top + 62, right - x, 22);
  const int half = (right - x - 30) / 2;
  minKb_->setGeometry(x, top + 86, half, 28);
  dashLabel_[0]->setGeometry(x + half + 8, top + 86, 14, 28);
  maxKb_->setGeometry(x + half + 30, top + 86, half, 28);
  minLabel_->setGeometry(x, top + 116, half, 20);
  maxLabel_->setGeometry(x + half + 30, top + 116, half, 20);
  const int dateX = x + 150, dateW = (right - dateX - 30) / 2;
  createdOn_->setGeometry(x, top + 146, 146, 28);
  createdFrom_->setGeometry(dateX, top + 146, dateW, 28);
  dashLabel_[1]->setGeometry(dateX + dateW + 8, top + 146, 14, 28);
  createdTo_->setGeometry(dateX + dateW + 30, top + 146, dateW, 28);
  modifiedOn_->setGeometry(x, top + 182, 146, 28);
  modifiedFrom_->setGeometry(dateX, top + 182, dateW, 28);
  dashLabel_[2]->setGeometry(dateX + dateW + 8, top + 182, 14, 28);
  modifiedTo_->setGeometry(dateX + dateW + 30, top + 182, dateW, 28);
  hint_->setGeometry(x, h - 46, right - x - 200, 36);
  cancel_->setGeometry(right - 90, h - 44, 90, 30);
  ok_->setGeometry(right - 190, h - 44, 90, 30);
}

void CFileFilterSetDlg::SetFilter(const FileFilter& f) {
  keywords_->setText(f.keywords);
  minKb_->setText(f.minKb);
  maxKb_->setText(f.maxKb);
  // Set directly because textChanged stays silent when the text is the same as before, as with an
  // empty size in a new dialog.
  minLabel_->SetText(SizeFilterLabel(f.minKb));
  maxLabel_->SetText(SizeFilterLabel(f.maxKb));
  createdOn_->setChecked(f.createdOn);
  modifiedOn_->setChecked(f.modifiedOn);
  if (f.createdFrom.isValid()) createdFrom_->setDate(f.createdFrom);
  if (f.createdTo.isValid()) createdTo_->setDate(f.createdTo);
  if (f.modifiedFrom.isValid()) modifiedFrom_->setDate(f.modifiedFrom);
  if (f.modifiedTo.isValid()) modifiedTo_->setDate(f.modifiedTo);
}

// Dates are copied even when their box is off, so they are still there when the dialog is opened
// again; the two flags tell whether they count.
FileFilter CFileFilterSetDlg::Filter() const {
  FileFilter f;
  f.keywords = keywords_->text();
  f.minKb = minKb_->text();
  f.maxKb = maxKb_->text();
  f.createdOn = createdOn_->isChecked();
  f.createdFrom = createdFrom_->date();
  f.createdTo = createdTo_->date();
  f.modifiedOn = modifiedOn_->isChecked();
  f.modifiedFrom = modifiedFrom_->date();
  f.modifiedTo = modifiedTo_->date();
  return f;
}

QString CFileFilterSetDlg::MinLabel() const { return minLabel_->text(); }
QString CFileFilterSetDlg::MaxLabel() const { return maxLabel_->text(); }

// CheckFileFilter returns the language key of a message, or an empty string if the filter is
// usable. On a fault the dialog stays open with the input kept. The filter is stored before
// accept, so it is in place when exec returns.
bool CFileFilterSetDlg::TryAccept() {
  const FileFilter f = Filter();
  if (const std::string key = CheckFileFilter(f); !key.empty()) {
    AskUser(Lang(key));
    return false;
  }
  CurrentFileFilter() = f;
  accept();
  return true;
}

}  // namespace kestrun::ui
