/*
 * Shows a column of mode cards, a panel describing the selected one, and a Start button that emits
 * its mode. One table, kModes, supplies ids, pictures, texts and emitted modes, and the
 * constructor makes a card from each row. selected_ holds a card's id, not a mode: ClickModeButton
 * changes it, PaintOver draws the description that belongs to it, and PressStart translates it
 * into the mode. LayoutChildren computes origin_, from which both the child widgets and the
 * painted panel are placed, so a layout has to come before a paint for the two to line up.
 */
#include "ui/BitMenuDlg.h"

#include <QDesktopServices>
#include <QPainter>
#include <QTextLayout>
#include <QUrl>
#include <algorithm>

#include "ui/MainWindow.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/Palette.h"

namespace kestrun::ui {

namespace {

// One row per card. In each text pair index 0 is Chinese and 1 English, the index the readers pick
// with their english flag. Slots of lines that a row does not fill are null pointers, which
// DescriptionOf skips. The texts are read as UTF-8.
struct ModeRecord {
  int id;
  int mode;  // what Start gives; 0: nothing
  const char* picture;
  const char* name[2];  // Chinese, English
  const char* title[2];
  const char* subtitle[2];
  const char* lines[7][2];
};

// The mode buttons in the order the selection is searched, with their
// descriptions in both interface languages.
const ModeRecord kModes[] = {
    {1120, 1, "NewAllRecovery", {"深度恢复", "Deep recovery"},
     {"深度数据恢复，适用各种数据丢失情况", "Deep recovery for every kind of data loss"},
     {"本功能支持:", "What it does:"},
     {{"对数据存储器进行深度扫描", "Scans the storage device in depth"},
      {"深度恢复任何原因丢失的数据", "Recovers data lost for any reason"},
      {"恢复不被系统识别的分区(如:RAW分区或非Windows分区)",
       "Recovers partitions the system does not recognise (RAW or foreign)"},
      {"深度恢复用户误操作(格式化、删除)导致的数据丢失", "Recovers data lost by a wrong format or delete"},
      {"以缩略图和列表的形式预览多个文件", "Previews many files as thumbnails and lists"}}},
    {1121, 2, "NewDelRecovery", {"误删文件恢复", "Deleted files"},
     {"恢复误删除的文件或目录", "Recover deleted files and folders"},
     {"本功能支持:", "What it does:"},
     {{"精准快速恢复误删除的文件或目录", "Recovers deleted files and folders quickly"},
      {"可恢复原来的目录结构、文件名", "Restores the original folders and file names"},
      {"对扫描到的常用数据类型进行预览", "Previews the common file types it finds"}}},
    {1122, 3, "NewFormatRecovery", {"误格式化恢复", "Formatted drive"},
     {"恢复误格式化前的文件及目录结构", "Recover the files and folders from before a format"},
     {"本功能支持:", "What it does:"},
     {{"误格式化的分区/磁盘恢复", "Partitions or disks formatted by mistake"},
      {"分区/磁盘文件异常消失", "Files that vanished from a partition or disk"},
      {"分区/磁盘文件名乱码、分区/磁盘变RAW", "Garbled file names, or a drive that turned RAW"},
      {"双击文件夹提示错误", "Folders that show an error when opened"},
      {"分区/磁盘提示未格式化", "A partition or disk said to be not formatted"},
      {"对扫描到的常用数据类型可进行预览", "Previews the common file types it finds"}}},
    {1123, 4, "NewUsbRecovery", {"U盘/内存卡恢复", "USB drive / memory card"},
     {"恢复USB存储设备的数据", "Recover data from USB storage"},
     {"本功能支持:", "What it does:"},
     {{"恢复U盘、移动硬盘、手机存储卡、相机存储卡等USB设备", "USB sticks, portable drives, phone and camera cards"},
      {"系统提示未格式化的USB设备", "USB devices said to be not formatted"},
      {"文件目录变成乱码的USB设备", "USB devices whose folders became garbled"},
      {"频繁掉盘的USB设备", "USB devices that keep disconnecting"},
      {"其他各种原因导致的文件丢失、打不开等问题。", "Files lost or unreadable for any other reason."},
      {"对扫描到的常用数据类型进行预览", "Previews the common file types it finds"}}},
    {1124, 5, "NewRecycleRecovery", {"误清空回收站", "Emptied trash"},
     {"恢复回收站被清空的文件", "Recover files from an emptied trash"},
     {"本功能支持:", "What it does:"},
     {{"快速精准全盘搜索回收站已清空的文件", "Searches the whole disk for files of the emptied trash"},
      {"恢复放进回收站后，被系统自动更改的文件名", "Restores the names the trash gave its files"},
      {"对扫描到的常用数据类型进行预览", "Previews the common file types it finds"}}},
    {1125, 6, "NewDiskRecovery", {"磁盘分区丢失", "Lost partition"},
     {"恢复丢失分区中的文件", "Recover files from lost partitions"},
     {"本功能支持:", "What it does:"},
     {{"误删除分区或重新分区后分区丢失", "Partitions lost by deleting or re-partitioning"},
      {"整个磁盘变成一个分区", "The whole disk became one partition"},
      {"分区提示未格式化", "A partition said to be not formatted"},
      {"误Ghost后，分区变成一个或者变成多个分区", "One or many partitions left after a wrong disk clone"},
      {"对扫描到的常用数据类型进行预览", "Previews the common file types it finds"}}},
    {1129, 9, "Video", {"视频恢复", "Video recovery"},
     {"专业视频恢复功能", "Professional video recovery"},
     {"本功能支持:", "What it does:"},
     {{"相机、摄像机、无人机、行车记录仪和监控等设备的存储卡。",
       "Cards of cameras, camcorders, drones, dash cams and CCTV."},
      {"基于专业视频碎片重组算法。", "Reassembles video from its fragments."},
      {"可以恢复一般软件恢复不了的视频文件。", "Recovers videos that ordinary tools cannot."},
      {"支持MOV、MP4、MTS视频碎片恢复。", "Supports MOV, MP4 and MTS fragments."}}},
    {1130, 10, "SysFailed", {"系统崩溃数据恢复", "System crash"},
     {"从系统崩溃的电脑中恢复数据", "Recover data from a computer that no longer starts"},
     {"本功能支持:", "What it does:"},
     {{"更新系统导致的电脑无法启动。", "Computers that do not start after an update."},
      {"其他原因导致的电脑无法启动。", "Computers that do not start for other reasons."},
      {"电脑开机蓝屏或黑屏。", "A blue or black screen at start-up."},
      {"Windows一直自动循环修复。", "Windows stuck in an automatic repair loop."}}},
    {1126, 11, "DevImage", {"存储设备镜像", "Device image"},
     {"USB存储设备镜像", "Image of a USB storage device"},
     {"本功能特点:", "Features:"},
     {{"注意！这不是数据恢复功能，而是USB存储设备镜像功能。", "Note: this copies a USB device into an image; it recovers nothing."},
      {"镜像后，可以通过[深度恢复]=>[扫描存储设备镜像]功能恢复数据。",
       "Then recover from the image with [Deep recovery] => [Device image]."},
      {"支持U盘、SD卡、TF卡等常见USB存储设备。", "Supports USB sticks, SD and TF cards and the like."},
      {"主要解决USB存储设备扫描时掉盘、读设备失败等问题。", "For devices that drop out or fail to read while scanned."},
      {"本功能只支持容量小于或等于512GB的USB存储设备。", "Only for USB storage devices of 512 GB or less."},
      {"硬盘或大容量移动硬盘，请直接使用对应功能恢复数据。", "For hard disks and large portable drives use a recovery mode."}}},
    {1132, 0, "Nas", {"NAS和Linux恢复", "NAS and Linux"},
     {"专业NAS和Linux数据恢复", "Professional NAS and Linux recovery"},
     {"本功能支持:", "What it does:"},
     {{"NAS删除数据恢复。", "Recovers deleted data from a NAS."}, {"Linux删除数据恢复。", "Recovers deleted data on Linux."}}},
};

// Gives a pointer into the static table, valid for the whole run, or null for an id without a row;
// callers have to test it.
const ModeRecord* Record(int id) {
  for (const ModeRecord& r : kModes)
    if (r.id == id) return &r;
  return nullptr;
}

// The column, top to bottom.
constexpr int kColumn[] = {1120, 1121, 1122, 1123, 1124, 1125, 1129, 1130, 1126};
// Relative to origin_: the panel spans x 270 to 795 and y 20 to 499, beside the column and behind
// the Start row, which LayoutChildren puts at y 440.
constexpr int kPanelX = 270, kPanelY = 20, kPanelW = 525, kPanelH = 479;
// The Start row's top of 440 plus its height of 48 gives 488; change them together.
constexpr int kBlockHeight = 488;  // the column and the Start row end here, above the bottom bar

// A font shrunk until text fits width on one line (down to a floor).
QFont FitFont(QFont font, const QString& text, int width, int floorPx) {
  // Goes down one pixel at a time and stops at the floor even when the text is still too wide. It
  // needs a font sized in pixels: for one sized in points pixelSize() is -1 and the font comes
  // back unchanged.
  while (font.pixelSize() > floorPx && QFontMetrics(font).horizontalAdvance(text) > width)
    font.setPixelSize(font.pixelSize() - 1);
  return font;
}

// A mode card: the picture, with the mode's name written over it (white on
// the selected picture, dark on the plain one).
class ModeCardButton : public CBmpButton {
 public:
  // Checkable means that Qt flips the checked state itself before clicked is emitted;
  // ClickModeButton relies on this and corrects the state afterwards.
  ModeCardButton(int id, QWidget* parent) : CBmpButton(parent), id_(id) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const QPixmap pic = Picture(on ? kDown : kNormal);
    if (!pic.isNull()) {
      p.drawPixmap(0, 0, pic);
    } else {
      // Without a picture a rounded card takes its place. The 3.5 px inset leaves a clear margin
      // at top and bottom, and the half pixels put the one-pixel border on whole pixels.
      p.setPen(on ? palette::kAccent : palette::kBorder);
      p.setBrush(on ? palette::kAccent : QColor(Qt::white));
      p.drawRoundedRect(QRectF(0.5, 3.5, width() - 1, height() - 7), 8, 8);
    }
    // Hover is shown by this outline alone, and only on cards that are not selected.
    if (hover_ && !on) {
      p.setPen(QPen(QColor(0x2F, 0x80, 0xED, 150), 1));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(0.5, 3.5, width() - 1, height() - 7), 8, 8);
    }
    // Keeps 58 px free at the left and 26 at the right: a card 250 px wide leaves 166 px for the
    // name, and FitFont shrinks a longer name down to 10 px.
    const QRect band(58, 0, width() - 58 - 26, height());
    p.setFont(FitFont(RoleFont("MenuBtn"), text(), band.width(), 10));
    p.setPen(on ? QColor(Qt::white) : QColor(0x20, 0x21, 0x24));
    p.drawText(band, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
  }

 private:
  int id_;
};

}  // namespace

QString CBitMenuDlg::ModeName(int id, bool english) {
  const ModeRecord* r = Record(id);
  return r ? QString::fromUtf8(r->name[english ? 1 : 0]) : QString();
}

// An unknown id gives an empty description, which PaintOver can draw without a special case.
CBitMenuDlg::Description CBitMenuDlg::DescriptionOf(int id, bool english) {
  Description d;
  const ModeRecord* r = Record(id);
  if (!r) return d;
  const int l = english ? 1 : 0;
  d.title = QString::fromUtf8(r->title[l]);
  d.subtitle = QString::fromUtf8(r->subtitle[l]);
  // A row with two lines has five null slots left; they add nothing, so d.lines holds only the
  // texts to draw.
  for (const auto& line : r->lines)
    if (line[l] && *line[l]) d.lines.push_back(QString::fromUtf8(line[l]));
  return d;
}

CBitMenuDlg::CBitMenuDlg(QWidget* parent) : CSkinChildDialog(parent) {
  const bool en = EnglishInterface();
  for (const ModeRecord& r : kModes) {
    auto* b = new ModeCardButton(r.id, this);
    const QString base = QStringLiteral("NewMainBtn/") + QLatin1String(r.picture);
    // The plain picture fills two slots because paintEvent asks only for kNormal and kDown.
    b->SetImages(base + QStringLiteral("N.bmp"), base + QStringLiteral("N.bmp"), base + QStringLiteral("D.bmp"));
    b->setText(ModeName(r.id, en));
    // selected_ starts at 1120, so exactly one card is checked from the start, as ClickModeButton
    // expects.
    b->setChecked(r.id == selected_);
    // The hidden card still stands in buttons_, so ModeButton finds it; LayoutChildren passes over
    // it.
    b->setVisible(r.id != 1132);  // no NAS mode in this program
    // The id is copied into the lambda, since r is gone when the click comes.
    connect(b, &QAbstractButton::clicked, this, [this, id = r.id] { ClickModeButton(id); });
    buttons_.push_back({r.id, b});
  }
  start_ = new CSkinButton(StartText(), this);
  start_->SetImages(QStringLiteral("Other/BeginRecoveryN.bmp"), QStringLiteral("Other/BeginRecoveryU.bmp"),
                    QStringLiteral("Other/BeginRecoveryD.bmp"));
  start_->setFont(RoleFont("GuideBtn"));
  start_->setCursor(Qt::PointingHandCursor);
  connect(start_, &QAbstractButton::clicked, this, &CBitMenuDlg::PressStart);

  // The tutorial opens the configured help page; without one it is not shown.
  const bool video = !SoftCfg("VideoHelp").isEmpty();
  // A configured video page wins over the help page. The same flag picks the caption here and the
  // link in the click handler, so the two cannot disagree.
  tutorial_ = new CSkinButton(video ? Lang("VideoHelp") : Lang("Tutorial"), this);
  tutorial_->SetImages(QStringLiteral("Other/HelpVideoBtnN.bmp"), QStringLiteral("Other/HelpVideoBtnU.bmp"),
                       QStringLiteral("Other/HelpVideoBtnD.bmp"));
  tutorial_->SetTextColors(palette::kAccent, palette::kTextDisabled);
  tutorial_->setFont(RoleFont("GuideBtn"));
  tutorial_->setCursor(Qt::PointingHandCursor);
  tutorial_->setVisible(video || !SoftCfg("HelpSoft").isEmpty());
  connect(tutorial_, &QAbstractButton::clicked, this,
          [video] { CKestrunDlg::OpenConfiguredLink(video ? "VideoHelp" : "HelpSoft"); });
  expert_ = new CSkinButton(QString(), this);
  expert_->SetImages(QStringLiteral("Other/ExpertN.bmp"), QStringLiteral("Other/ExpertU.bmp"),
                     QStringLiteral("Other/ExpertD.bmp"));
  expert_->hide();
}

// Finds hidden cards too; null for an id without a card.
CBmpButton* CBitMenuDlg::ModeButton(int id) const {
  for (const Entry& e : buttons_)
    if (e.id == id) return e.button;
  return nullptr;
}

int CBitMenuDlg::SelectedMode() const {
  const ModeRecord* r = Record(selected_);
  return r ? r->mode : 0;
}

// Moves the selection to another card. An unknown id changes nothing. setChecked does not emit
// clicked, so correcting the states here does not call this method again.
void CBitMenuDlg::ClickModeButton(int id) {
  CBmpButton* clicked = ModeButton(id);
  if (!clicked) return;
  if (id == selected_) {
    // Qt has just unchecked the card that was clicked; without this no card would look selected
    // while selected_ still named it.
    clicked->setChecked(true);  // a click on the selected card keeps it selected
    return;
  }
  // The old card has to be looked up before selected_ is overwritten.
  if (CBmpButton* old = ModeButton(selected_)) old->setChecked(false);
  selected_ = id;
  clicked->setChecked(true);
  // StartText reads selected_, so the caption can only be renewed after the change; the same holds
  // for the description that Recompose brings up to date.
  start_->setText(StartText());
  Recompose();
}

// Card 1126 makes an image instead of recovering, so it has its own caption.
QString CBitMenuDlg::StartText() const { return Lang(selected_ == 1126 ? "StartImage" : "StartRecovery"); }

void CBitMenuDlg::PressStart() {
  // Mode 0, which card 1132 has, emits nothing.
  if (const int mode = SelectedMode()) emit modeChosen(mode);
}

// Places the block centred across the page and at most 40 px from the top, never at a negative
// offset. A page of 1000 x 600 gives x 100 and y 40, the computed 41 being capped; one of 800 x
// 500 gives 0 and 0.
void CBitMenuDlg::LayoutChildren(int width, int height) {
  // The menu keeps its size; spare room is shared around it.
  origin_ = QPoint(std::max(0, (width - 800) / 2), std::max(0, std::min(40, (height - kBlockHeight - 30) / 2)));
  std::vector<CBmpButton*> shown;
  // isVisibleTo asks whether the card would show if the page did, so the layout also works before
  // the page is first shown. Skipped cards leave no gap in the column.
  for (int id : kColumn)
    if (CBmpButton* b = ModeButton(id); b && b->isVisibleTo(this)) shown.push_back(b);
  // The first card's picture sets the size for the whole column, in device-independent pixels so
  // that a high-density picture is not laid out too large. A missing picture falls back to 250 x
  // 58.
  QSize pic = shown.empty() ? QSize(250, 58) : shown.front()->Picture(CSkinButton::kNormal).deviceIndependentSize().toSize();
  if (pic.isEmpty()) pic = QSize(250, 58);
  // The cards carry a few pixels of clear margin: they may overlap by that
  // much so that the whole column fits above the bottom bar.
  const int n = static_cast<int>(shown.size());
  // Nine cards of 58 px get a step of min(58, 430 / 8) = 53: neighbours overlap by 5 px and the
  // last one ends at 8 * 53 + 58 = 482, within 488. The test for n > 1 also avoids a division by
  // zero.
  const int step = n > 1 ? std::min(pic.height(), (kBlockHeight - pic.height()) / (n - 1)) : pic.height();
  for (int i = 0; i < n; ++i) shown[static_cast<size_t>(i)]->setGeometry(origin_.x() + 10, origin_.y() + i * step, pic.width(), pic.height());
  start_->setGeometry(origin_.x() + 370, origin_.y() + 440, 160, 48);
  tutorial_->setGeometry(origin_.x() + 570, origin_.y() + 440, 160, 48);
  expert_->setGeometry(origin_.x() + 770, origin_.y() + 440, 160, 48);
  // The panel is painted relative to origin_, so it has to be composed again once that has moved.
  Recompose();
}

namespace {

// Draws text wrapped to width from top; returns the height used.
int DrawWrapped(QPainter* p, const QFont& font, const QString& text, int x, int top, int width, int rowHeight,
                int* firstMid = nullptr) {
  // With a null painter this only measures. Measuring and drawing share the same line breaking, so
  // the height found for a text is the height it takes when drawn.
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  const int lineSpacing = QFontMetrics(font).lineSpacing();
  int lines = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // Each line needs its width before the next is created, because the width decides where the
    // following line begins.
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  // A text lower than rowHeight is centred in the row, a higher one makes the row grow. With a
  // line spacing of 20 and a row of 35, one line uses 35 and starts 7 px down, firstMid being 17;
  // three lines use 60.
  const int used = std::max(rowHeight, lines * lineSpacing);
  const int y0 = top + (used - lines * lineSpacing) / 2;
  if (firstMid) *firstMid = y0 + lineSpacing / 2;
  if (p) {
    for (int i = 0; i < layout.lineCount(); ++i) {
      QTextLine line = layout.lineAt(i);
      // Positions are relative to the layout; the draw call below adds x and y0.
      line.setPosition(QPointF(0, i * lineSpacing));
    }
    layout.draw(p, QPointF(x, y0));
  }
  return used;
}

}  // namespace

void CBitMenuDlg::PaintOver(QPainter& p) {
  // On the smallest window the panel stops above the bottom bar.
  const QRect panel(origin_.x() + kPanelX, origin_.y() + kPanelY, kPanelW, std::min(kPanelH, height() - kPanelY - 30));
  // The picture is stretched to the panel, also when a low window has shortened it; a gradient
  // replaces a missing one.
  const QPixmap bg = SkinPixmap(QStringLiteral("Other/DescBg.bmp"));
  p.setRenderHint(QPainter::Antialiasing);
  if (!bg.isNull()) {
    p.drawPixmap(panel, bg);
  } else {
    QLinearGradient g(panel.topLeft(), panel.bottomRight());
    g.setColorAt(0, QColor(0x33, 0x86, 0xEE));
    g.setColorAt(1, QColor(0x1D, 0x5C, 0xC2));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(panel, 10, 10);
  }
  const Description d = DescriptionOf(selected_, EnglishInterface());
  // Rows: title, subtitle 20 px lower, then one row of 35 px per line,
  // indented; all above the Start row. Long lines wrap; when the whole does
  // not fit the fonts step down.
  const int left = panel.x() + 30, width = kPanelW - 60, bottom = origin_.y() + 430;
  QFont big = RoleFont("MenuBig"), nom = RoleFont("MenuNom");
  // Each pass measures the whole text and shrinks both fonts if it ends below bottom. With
  // single-line rows the title, subtitle and gaps take 122 of the 410 px available, leaving 288,
  // enough for eight rows of 35. The pass limit is needed because at 14 and 11 px the sizes stop
  // changing; the text is then painted at the sizes reached.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int y = panel.y() + 28;
    y += DrawWrapped(nullptr, big, d.title, left, y, width, 44) + 20;
    y += DrawWrapped(nullptr, nom, d.subtitle, left, y, width, 30);
    for (const QString& line : d.lines) y += DrawWrapped(nullptr, nom, line, left + 20, y, width - 20, 35);
    if (y <= bottom) break;
    big.setPixelSize(std::max(14, big.pixelSize() - 2));
    nom.setPixelSize(std::max(11, nom.pixelSize() - 1));
  }
  p.setPen(Qt::white);
  // These steps, gaps and widths have to repeat those of the measuring loop exactly, or the fit
  // found there does not hold.
  int y = panel.y() + 28;
  y += DrawWrapped(&p, big, d.title, left, y, width, 44) + 20;
  y += DrawWrapped(&p, nom, d.subtitle, left, y, width, 30);
  for (const QString& line : d.lines) {
    // A small bullet marks each line.
    int mid = 0;
    // Measured once more just for the middle of the first line, so that the bullet of a wrapped
    // text stands beside its first line and not beside the middle of the block.
    DrawWrapped(nullptr, nom, line, left + 20, y, width - 20, 35, &mid);
    p.setBrush(QColor(255, 255, 255, 200));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(left + 8, mid), 2.5, 2.5);
    // The bullet was drawn without a pen, while the text takes its colour from it.
    p.setPen(Qt::white);
    y += DrawWrapped(&p, nom, line, left + 20, y, width - 20, 35);
  }
}

}  // namespace kestrun::ui
