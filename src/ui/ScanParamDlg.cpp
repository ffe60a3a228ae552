/*
 * Builds and runs the three dialogs that collect settings before a scan: scan parameters, video
 * format and image parameters. The scan dialog works out the options for the region on a scratch
 * engine, shows them on a general page and a file page, and writes to the engine, the catalogue
 * and the region only when OK passes every check. The image dialog likewise prepares a copy of the
 * region and stores it once the parameters are accepted. The video dialog stores nothing; its
 * caller reads the chosen format after OK.
 */
#include "ui/ScanParamDlg.h"

#include "engine/imaging/ImageParams.h"
#include "platform/ImageFile.h"

#include "engine/ScanTypes.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QListWidget>
#include <QRegularExpressionValidator>
#include <QUrl>
#include <algorithm>

#include "content/FileTypes.h"
#include "engine/Engine.h"
#include "engine/ScanJob.h"
#include "ui/FileFormatTree.h"
#include "ui/ScanParamDlg.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {
namespace {

QString Literal(const char* chinese, const char* english) {
  return EnglishInterface() ? QString::fromUtf8(english) : QString::fromUtf8(chinese);
}

// A number field's value: digits only, at most twelve.
std::optional<uint64_t> FieldValue(const QString& text) {
  const QString t = text.trimmed();
  // Twelve digits stay below 10^12, so neither the conversion nor a later sum of two fields can
  // overflow 64 bits.
  if (t.isEmpty() || t.size() > 12) return std::nullopt;
  // isDigit also accepts digits of other scripts; the second test leaves only ASCII ones.
  for (QChar c : t)
    if (!c.isDigit() || c.unicode() > 127) return std::nullopt;
  return t.toULongLong();
}

CSkinButton* DialogButton(const QString& text, QWidget* parent) {
  auto* b = new CSkinButton(text, parent);
  b->SetImages(QStringLiteral("Btn/TabBtnNormal.bmp"), QStringLiteral("Btn/TabBtnOver.bmp"),
               QStringLiteral("Btn/TabBtnDown.bmp"));
  b->SetTextColors(QColor(0x20, 0x21, 0x24), QColor(0xAC, 0xA8, 0x99));
  b->setFont(RoleFont("Dialog"));
  return b;
}

// Gives the option behind a switch number, as a pointer into o that lasts no longer than o. The
// order here must match kSwitchKeys and kLockable, or a box would show one option's label and
// change another. index must be from 0 to kSwitches - 1.
uint8_t* SwitchField(ScanOptions& o, int index) {
  uint8_t* fields[CDeepScanNormalSetDlg::kSwitches] = {&o.ClusterAligned, &o.ShowAllFiles,  &o.ParseFat,
                                                       &o.ParseNtfs,      &o.ParseExfat,    &o.ParseGpt,
                                                       &o.RereadOnError,  &o.ExactOffice,   &o.FixFileNames,
                                                       &o.DropDuplicates, &o.LiveDisplay};
  return fields[index];
}

const char* const kSwitchKeys[CDeepScanNormalSetDlg::kSwitches] = {
    "ParamClusterAligned", "ParamShowAllFiles", "ParamParseFat",        "ParamParseNtfs",
    "ParamParseExfat",     "ParamParseGpt",     "ParamRereadOnError",   "ParamExactOffice",
    "ParamFixFileNames",   "ParamDropDuplicates", "ParamLiveDisplay"};
// Only these switches can be locked by the edition or the mode.
constexpr bool kLockable[CDeepScanNormalSetDlg::kSwitches] = {false, true, false, false, true, true,
                                                              false, true, false, false, false};

}  // namespace

// ---- general page ----

QString CDeepScanNormalSetDlg::GbText(const QString& digits) {
  // Up to three characters count as 0 GB without being parsed. Longer text is taken as sectors of
  // 512 bytes, 2^21 to the GB, rounded down: 4194304 gives 2(GB), 2097151 gives 0(GB). Text that
  // is no valid number also gives 0.
  if (digits.trimmed().size() <= 3) return QStringLiteral("0(GB)");
  const auto v = FieldValue(digits);
  return QStringLiteral("%1(GB)").arg(v ? *v >> 21 : 0);
}

CDeepScanNormalSetDlg::CDeepScanNormalSetDlg(QWidget* parent) : QWidget(parent) {
  static const char* const names[4] = {"ParamRangeStart", "ParamRangeCount", "ParamPriorityStart", "ParamPriorityCount"};
  const QFont font = RoleFont("Dialog");
  // Two columns, two rows: i = 0 and 1 are the range's start and size, 2 and 3 the priority
  // range's. Show fills the fields in this same order.
  for (int i = 0; i < 4; ++i) {
    auto* name = new CTransparentStatic(Lang(names[i]), this);
    name->setFont(font);
    name->setGeometry(10 + (i % 2) * 250, 6 + (i / 2) * 56, 230, 18);
    edits_[i] = new CSkinEdit(this);
    edits_[i]->setMaxLength(12);
    // The validator keeps other characters from being typed but lets the field be empty, so
    // TryAccept still has to check each value.
    edits_[i]->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,12}")), edits_[i]));
    edits_[i]->setGeometry(10 + (i % 2) * 250, 26 + (i / 2) * 56, 150, 24);
    labels_[i] = new QLabel(QStringLiteral("0(GB)"), this);
    labels_[i]->setFont(font);
    labels_[i]->setGeometry(166 + (i % 2) * 250, 26 + (i / 2) * 56, 76, 24);
    // textChanged also fires for setText, so the labels follow the values that Show puts in.
    connect(edits_[i], &QLineEdit::textChanged, this, [this, i](const QString& t) { labels_[i]->setText(GbText(t)); });
  }
  for (int i = 0; i < kSwitches; ++i) {
    switches_[i] = new CSkinCRButton(Lang(kSwitchKeys[i]), this);
    switches_[i]->setCheckable(true);
    switches_[i]->setFont(font);
    switches_[i]->setGeometry(10 + (i % 2) * 250, 122 + (i / 2) * 21, 240, 20);
  }
  // The smart-scan box of some editions changes nothing.
  const QString key = BaseValue("Key");
  if (key == QLatin1String("101") || key == QLatin1String("102") || key == QLatin1String("107")) {
    // Takes the free right-hand cell of the sixth row: the eleventh switch (i = 10) sits at its
    // left, at y = 122 + 5 * 21. The box is kept in no member, so nothing reads it back.
    auto* smart = new CSkinCRButton(Literal("智能扫描", "Smart scan"), this);
    smart->setCheckable(true);
    smart->setFont(font);
    smart->setGeometry(260, 122 + 5 * 21, 240, 20);
  }
}

void CDeepScanNormalSetDlg::Show(const ScanOptions& o) {
  const uint64_t values[4] = {o.RangeStart, o.RangeCount, o.PriorityStart, o.PriorityCount};
  for (int i = 0; i < 4; ++i) edits_[i]->setText(QString::number(values[i]));
  // SwitchField needs options it may change, so the const argument is copied first.
  ScanOptions copy = o;
  for (int i = 0; i < kSwitches; ++i) {
    const uint8_t v = *SwitchField(copy, i);
    switches_[i]->setChecked(ScanOptions::On(v));
    // A value above 1 in a lockable switch means locked: the box still shows its state but can't
    // be clicked. In the other switches such a value locks nothing.
    switches_[i]->setEnabled(!(kLockable[i] && v > 1));
  }
}

QString CDeepScanNormalSetDlg::GbLabel(Field f) const { return labels_[f]->text(); }

// ---- file page ----

CDeepScanFileSetDlg::CDeepScanFileSetDlg(QWidget* parent) : QWidget(parent) {
  tree_ = new CFileFormatTreeCtrl(this);
  tree_->setGeometry(0, 0, 500, 256);
}

// ---- the dialog ----

CDeepScanSetDlg::CDeepScanSetDlg(QWidget* parent, PartInfo& region, Engine& engine, FileTypeCatalogue& catalogue,
                                 int mode)
    : CSkinDialogEx(parent), region_(region), engine_(engine), catalogue_(catalogue) {
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
  SetTitle(Lang("ParamSet"));
  setFixedSize(520, 398);
  // What the scan would use for this region: the kept choices, with the
  // range of the region (its open end cut at the device's end).
  Engine scratch;
  // RebuildScanOptions gets the scratch engine, so opening the dialog and pressing Close leaves
  // the real engine's options as they were.
  scratch.options = engine.options;
  scratch.OptionsSet = engine.OptionsSet;
  PartInfo shownRegion = region;
  // The first test keeps the unsigned subtraction from wrapping and skips a device size of 0. With
  // a start of 1000, a device of 5000 sectors and a count of 10000, the count shown becomes 4000.
  if (shownRegion.deviceSectors > shownRegion.startLba &&
      shownRegion.sectorCount > shownRegion.deviceSectors - shownRegion.startLba)
    shownRegion.sectorCount = shownRegion.deviceSectors - shownRegion.startLba;
  RebuildScanOptions(scratch, shownRegion, mode);
  shown_ = scratch.options;

  tabs_[0] = new CTabButton(Literal("常规设置", "General"), this);
  tabs_[1] = new CTabButton(Literal("文件设置", "File types"), this);
  for (int i = 0; i < 2; ++i) {
    tabs_[i]->setCheckable(true);
    tabs_[i]->setFont(RoleFont("Dialog"));
    tabs_[i]->setGeometry(10 + i * 124, 40, 120, 28);
    connect(tabs_[i], &QAbstractButton::clicked, this, [this, i] { ShowTab(i); });
  }
  general_ = new CDeepScanNormalSetDlg(this);
  general_->setGeometry(10, 70, 500, 256);
  general_->Show(shown_);
  files_ = new CDeepScanFileSetDlg(this);
  files_->setGeometry(10, 70, 500, 256);
  // The tree is filled from the catalogue here; the choices go back to it only through Apply in
  // TryAccept.
  files_->Tree()->Load(catalogue);

  auto* note = new CTransparentStatic(Literal("非专业用户请使用默认设置(点击“关闭”按钮即可)",
                                              "If unsure, keep the default settings (just press Close)."),
                                      this);
  note->setFont(RoleFont("Dialog"));
  note->SetColors(QColor(0x5F, 0x63, 0x68));
  note->setGeometry(12, 330, 496, 18);
  auto* help = DialogButton(Literal("设置参考", "Help on settings"), this);
  help->setGeometry(10, 356, 130, 32);
  const QString helpPage = SoftCfg("HelpParam");
  help->setVisible(!helpPage.isEmpty());
  connect(help, &QAbstractButton::clicked, this, [helpPage] { QDesktopServices::openUrl(QUrl(helpPage)); });
  auto* ok = DialogButton(Lang("OK"), this);
  ok->setGeometry(270, 356, 115, 32);
  // A refused value leaves the dialog open with the user's input still in the fields.
  connect(ok, &QAbstractButton::clicked, this, [this] {
    if (TryAccept()) accept();
  });
  auto* close = DialogButton(Literal("关闭", "Close"), this);
  close->setGeometry(395, 356, 115, 32);
  connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
  ShowTab(0);
}

// Both pages stay alive and are only hidden, so input survives a change of tab. The checked states
// are set for both buttons because a click toggles a checkable button, and clicking the current
// tab would otherwise clear it.
void CDeepScanSetDlg::ShowTab(int index) {
  general_->setVisible(index == 0);
  files_->setVisible(index == 1);
  tabs_[0]->setChecked(index == 0);
  tabs_[1]->setChecked(index == 1);
}

// Checks and adjusts all four numbers before the first write, so a refusal changes neither the
// engine, the catalogue nor the region.
bool CDeepScanSetDlg::TryAccept() {
  using F = CDeepScanNormalSetDlg;
  const auto start = FieldValue(general_->Edit(F::kRangeStart)->text());
  // A device size of 0 skips the upper limit. Otherwise the start must lie before the device's
  // end, which also keeps the subtraction below from wrapping and leaves at least one sector to
  // scan.
  if (!start || (region_.deviceSectors && *start >= region_.deviceSectors)) {
    AskUser(Lang("ScanLbaErr"));
    return false;
  }
  const QString countText = general_->Edit(F::kRangeCount)->text().trimmed();
  auto count = FieldValue(countText);
  // The size needs at least five characters: 9999 is refused and 10000 accepted. The length is
  // tested on the typed text, before the count is cut at the device's end, so the final count may
  // be smaller.
  if (!count || countText.size() < 5 || *count == 0) {
    AskUser(Lang("ScanSizeErr"));
    return false;
  }
  // A range past the device's end reads nothing there: it ends at the end.
  if (region_.deviceSectors) *count = std::min(*count, region_.deviceSectors - *start);
  auto pStart = FieldValue(general_->Edit(F::kPriorityStart)->text());
  if (!pStart) {
    AskUser(Literal("优先扫描起始地址不合法!", "The priority start sector is not valid."));
    return false;
  }
  auto pCount = FieldValue(general_->Edit(F::kPriorityCount)->text());
  if (!pCount) {
    AskUser(Literal("优先扫描大小不合法!", "The priority size is not valid."));
    return false;
  }
  // The priority range is pulled inside the scan range rather than refused. For a scan of 1000 to
  // 6000, a priority start of 200 with size 9000 becomes start 1000, size 5000; a start of 7000
  // becomes 6000 with size 0.
  const uint64_t end = *start + *count;
  *pStart = std::min(std::max(*pStart, *start), end);
  *pCount = std::min(*pCount, end - *pStart);

  // Starting from the engine's own options keeps the fields this dialog doesn't edit. If none were
  // set yet, the options worked out for this region are the base.
  ScanOptions o = engine_.options;
  if (!engine_.OptionsSet) o = shown_;
  o.RangeStart = *start;
  o.RangeCount = *count;
  o.PriorityStart = *pStart;
  o.PriorityCount = *pCount;
  for (int i = 0; i < F::kSwitches; ++i) {
    uint8_t& field = *SwitchField(o, i);
    // The lock is read from the options that were shown, since the check box can only tell on from
    // off. A locked 2 thus stays 2 instead of turning into 1.
    const uint8_t was = *SwitchField(shown_, i);
    if (kLockable[i] && was > 1) field = was;  // locked: keeps its value
    else field = general_->Switch(i)->isChecked() ? 1 : 0;
  }
  engine_.options = o;
  engine_.OptionsSet = true;
  files_->Tree()->Apply(catalogue_);
  // The region is the caller's own object, so the scan started after the dialog uses this narrowed
  // range.
  region_.startLba = *start;
  region_.sectorCount = *count;
  return true;
}


// ---- video format ----

CVideoDevSelDlg::CVideoDevSelDlg(QWidget* parent) : CSkinDialogEx(parent) {
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
  SetTitle(Literal("选择相机型号及视频格式", "Choose the camera and the video format"));
  setFixedSize(460, 330);
  static const char* const cameras[][2] = {{"佳能", "Canon"},     {"尼康", "Nikon"},     {"大疆", "DJI"},
                                           {"松下", "Panasonic"}, {"索尼", "Sony"},      {"GoPro", "GoPro"},
                                           {"富士", "Fujifilm"},  {"其他", "Other"}};
  cameras_ = new QListWidget(this);
  for (const auto& c : cameras) cameras_->addItem(Literal(c[0], c[1]));
  cameras_->setCurrentRow(0);
  cameras_->setGeometry(15, 50, 205, 220);
  AttachSkinList(cameras_);
  formats_ = new QListWidget(this);
  formats_->addItem(Literal("全部格式", "All formats"));
  // These names are not translated because VideoKind compares the item texts with them.
  for (const char* f : {"mov", "mp4", "mts"}) formats_->addItem(QString::fromLatin1(f));
  formats_->setCurrentRow(0);
  formats_->setGeometry(240, 50, 205, 220);
  AttachSkinList(formats_);
  auto* ok = DialogButton(Lang("OK"), this);
  ok->setGeometry(210, 284, 115, 32);
  connect(ok, &QAbstractButton::clicked, this, &QDialog::accept);
  auto* cancel = DialogButton(Lang("Cancel"), this);
  cancel->setGeometry(330, 284, 115, 32);
  connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
}

// Goes by text, not by row, as the list order (mov, mp4, mts) differs from the numbers returned.
// The translated first row, or no current item, falls through to kVideoAll.
int CVideoDevSelDlg::VideoKind() const {
  const QListWidgetItem* item = formats_->currentItem();
  const QString f = item ? item->text() : QString();
  if (f == QLatin1String("mp4")) return 1;
  if (f == QLatin1String("mov")) return 2;
  if (f == QLatin1String("mts")) return 3;
  return kVideoAll;
}


// ---- image parameters ----

CDevImageParamDlg::CDevImageParamDlg(QWidget* parent, PartInfo* region, Engine* engine)
    : CSkinDialogEx(parent), region_(region), engine_(engine) {
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
  SetTitle(Literal("设置镜像参数", "Image settings"));
  setFixedSize(460, 246);
  auto* folderLabel = new CTransparentStatic(Literal("镜像文件保存位置：", "Save the image file in:"), this);
  folderLabel->setFont(RoleFont("Dialog"));
  folderLabel->setGeometry(15, 44, 430, 18);
  folder_ = new CSkinEdit(this);
  folder_->setGeometry(15, 66, 300, 28);
  auto* browse = DialogButton(Literal("选择目录", "Choose folder"), this);
  browse->setGeometry(325, 64, 120, 32);
  connect(browse, &QAbstractButton::clicked, this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, Lang("SelPath"), folder_->text());
    // A cancelled folder dialog returns an empty string, and the folder already entered is kept.
    if (!dir.isEmpty()) folder_->setText(dir);
  });
  sizes_ = new QComboBox(this);
  sizes_->addItem(Lang("ImageSizeWhole"));
  // The row number itself is passed to SetImageParams, with 0 for the whole device, so the order
  // of these entries matters.
  for (const char* s : {"0.5GB", "1GB", "4GB", "8GB", "16GB"}) sizes_->addItem(QString::fromLatin1(s));
  sizes_->setCurrentIndex(0);
  auto* sizeLabel = new CTransparentStatic(Literal("镜像大小：", "How much of the device:"), this);
  sizeLabel->setFont(RoleFont("Dialog"));
  sizeLabel->setGeometry(15, 106, 430, 18);
  sizes_->setGeometry(15, 128, 300, 28);
  auto* ok = DialogButton(Lang("OK"), this);
  ok->setGeometry(210, 198, 115, 32);
  connect(ok, &QAbstractButton::clicked, this, [this] {
    if (Apply()) accept();
  });
  auto* cancel = DialogButton(Lang("Cancel"), this);
  cancel->setGeometry(330, 198, 115, 32);
  connect(cancel, &QAbstractButton::clicked, this, &QDialog::reject);
}

QString CDevImageParamDlg::Folder() const { return folder_->text(); }
void CDevImageParamDlg::SetFolder(const QString& folder) { folder_->setText(folder); }

bool CDevImageParamDlg::Apply() {
  // Without a region and an engine there is nothing to set: OK just closes the dialog, and Folder
  // and SizeIndex still give the input.
  if (!engine_ || !region_) return true;
  const std::string folder = S(folder_->text().trimmed());
  // An unfinished image of this device in the folder is continued: only
  // what its rescue map says is missing is read (a map of another device
  // is refused with the reason).
  const bool resume = !folder.empty() && platform::FileExists(MapPathOf(ImagePathInFolder(folder))) &&
                      platform::FileExists(ImagePathInFolder(folder));
  // SetImageParams works on a copy, so a refusal leaves the caller's region unchanged and the
  // dialog open. The notice about continuing an image comes only after the parameters were
  // accepted.
  PartInfo capped = *region_;
  if (!SetImageParams(*engine_, capped, folder, sizes_->currentIndex(), true, resume)) return false;
  if (resume) AskUser(Lang("ImageResumeFound"));
  *region_ = capped;
  return true;
}
int CDevImageParamDlg::SizeIndex() const { return sizes_->currentIndex(); }


}  // namespace kestrun::ui
