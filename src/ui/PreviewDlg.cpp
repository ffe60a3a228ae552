#include "ui/PreviewDlg.h"

#include <QFontDatabase>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>

#include "app/Session.h"
#include "base/TextFormat.h"
#include "content/preview/PreviewText.h"
#include "results/ResultStore.h"
#include "ui/MessageDlg.h"
#include "ui/PreviewService.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {
namespace {

// The waiting page stays up at least this long, so that a quick preview
// does not flash past.
constexpr int kMinimumWaitMs = 1000;
constexpr int kMargin = 16;

// Line ends as the edit shows them.
QString Shown(const std::u16string& text) {
  QString s = QString::fromStdU16String(text);
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

QFont FixedFont() {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(13);
  return f;
}

}  // namespace

CPicWnd::CPicWnd(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CPicWnd::SetPicture(const QImage& image) {
  image_ = image;
  updateGeometry();
  resizeEvent(nullptr);
  update();
}

QSize CPicWnd::sizeHint() const { return image_.isNull() ? QSize(100, 100) : image_.size(); }

void CPicWnd::resizeEvent(QResizeEvent*) {
  // As tall as the picture is at the width shown (never enlarged).
  if (image_.isNull() || !parentWidget()) return;
  const int w = parentWidget()->width();
  const int shownW = std::min(w, image_.width());
  const int h = std::max(1, static_cast<int>(int64_t{image_.height()} * shownW / std::max(1, image_.width())));
  const int tall = std::max(h, parentWidget()->height());
  if (height() != tall || width() != w) resize(w, tall);
}

void CPicWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0xF7, 0xF8, 0xFA));
  if (image_.isNull()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const int shownW = std::min(width(), image_.width());
  const int shownH = static_cast<int>(int64_t{image_.height()} * shownW / std::max(1, image_.width()));
  const QRect target((width() - shownW) / 2, std::max(0, (height() - shownH) / 2), shownW, shownH);
  p.drawImage(target, image_);
}

void CPicWnd::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit clicked();
}

CPreviewChildDlg::CPreviewChildDlg(QWidget* parent) : QWidget(parent) {
  hex_ = new CSkinButton(Lang("BrowseHex"), this);
  main_ = new CSkinButton(Lang("BrowseImg"), this);
  recover_ = new CSkinButton(Lang("Recover"), this);
  close_ = new CSkinButton(Lang("Close"), this);
  StyleDialogButton(recover_, true);
  for (CSkinButton* b : {hex_, main_, close_}) StyleDialogButton(b, false);
  edit_ = new QPlainTextEdit(this);
  edit_->setReadOnly(true);
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit_->setFont(FixedFont());
  edit_->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid #DADCE0; background: #FFFFFF; color: #202124; }"));
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(false);
  scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setStyleSheet(QStringLiteral("QScrollArea { border: 1px solid #DADCE0; background: #F7F8FA; }"));
  picture_ = new CPicWnd;
  scroll_->setWidget(picture_);
  caption_ = new CTransparentStatic(Lang("ClickRightRecoverButton"), this);
  caption_->setFont(RoleFont("Dialog"));
  caption_->SetColors(QColor(0x20, 0x21, 0x24));
  caption_->setWordWrap(true);
  refer_ = new CTransparentStatic(Lang("PreviewForRefer"), this);
  refer_->setFont(RoleFont("Dialog"));
  refer_->SetColors(QColor(0x5F, 0x63, 0x68));
  connect(hex_, &QAbstractButton::clicked, this, [this] { ShowHex(); });
  connect(main_, &QAbstractButton::clicked, this, [this] { ShowMain(); });
  connect(recover_, &QAbstractButton::clicked, this, &CPreviewChildDlg::recoverRequested);
  connect(close_, &QAbstractButton::clicked, this, &CPreviewChildDlg::closeRequested);
  connect(picture_, &CPicWnd::clicked, this, [this] { ShowHex(); });
}

void CPreviewChildDlg::Show(const PreviewMessage& m) {
  message_ = m;
  message_.raw.clear();  // kept as the dump below
  dump_ = Shown(HexDump(ByteView(m.raw.data(), m.raw.size())));
  const bool picture = !m.picture.isNull();
  main_->setText(Lang(picture ? "BrowseImg" : "BrowseText"));
  QString note = m.note.empty() ? QString() : QString::fromStdU16String(m.note);
  if (picture) {
    picture_->SetPicture(m.picture);
    caption_->SetText(Lang("ClickBelowRecoverButton"));
    main_->setEnabled(true);
    ShowMain();
  } else if (m.kind == kPreviewText && m.textMode) {
    mainText_ = Lang("ClickBelowRecoverButton") + QStringLiteral("\n\n") + Shown(m.text);
    caption_->SetText(note);
    main_->setEnabled(true);
    ShowMain();
  } else if (m.kind == kPreviewText) {
    // A small file of a type that is not text: its bytes first, what they
    // read as in the legacy code page behind the text button.
    mainText_ = Shown(m.text);
    caption_->SetText(note.isEmpty() ? Lang("ClickBelowRecoverButton") : note);
    main_->setEnabled(true);
    ShowHex();
  } else {
    // Only the dump: the hint says how to get the file.
    if (BaseValue("Brand") == QLatin1String("Torvix")) {
      if (!note.isEmpty()) note += QLatin1Char(' ');
      note += Lang("MustClickRecoverButton");
    }
    caption_->SetText(note.isEmpty() ? Lang("ClickBelowRecoverButton") : note);
    main_->setEnabled(false);
    ShowHex();
  }
  hex_->setEnabled(!dump_.isEmpty());
}

void CPreviewChildDlg::ShowHex() {
  showingHex_ = true;
  edit_->setPlainText(dump_);
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit_->show();
  scroll_->hide();
  Layout();
}

void CPreviewChildDlg::ShowMain() {
  showingHex_ = false;
  if (!message_.picture.isNull()) {
    edit_->hide();
    scroll_->show();
  } else {
    edit_->setPlainText(mainText_);
    edit_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    edit_->show();
    scroll_->hide();
  }
  Layout();
}

QString CPreviewChildDlg::EditText() const { return edit_->isHidden() ? QString() : edit_->toPlainText(); }
bool CPreviewChildDlg::PictureShown() const { return !scroll_->isHidden() && !picture_->Picture().isNull(); }

void CPreviewChildDlg::resizeEvent(QResizeEvent*) { Layout(); }

void CPreviewChildDlg::Layout() {
  const int w = width(), h = height();
  const int bh = 34, top = 0;
  const QFontMetrics fm(hex_->font());
  int x = 0;
  for (CSkinButton* b : {hex_, main_}) {
    const int bw = std::max(110, fm.horizontalAdvance(b->text()) + 36);
    b->setGeometry(x, top, bw, bh);
    x += bw + 8;
  }
  caption_->setGeometry(x + 8, top, std::max(40, w - x - 8), bh);
  const int bottom = h - bh;
  const QRect area(0, top + bh + 10, w, std::max(40, bottom - 12 - (top + bh + 10)));
  edit_->setGeometry(area);
  scroll_->setGeometry(area);
  picture_->resize(scroll_->viewport()->size());
  picture_->SetPicture(picture_->Picture());
  const int bw = 110;
  close_->setGeometry(w - bw, bottom, bw, bh);
  recover_->setGeometry(w - 2 * bw - 10, bottom, bw, bh);
  refer_->setGeometry(0, bottom, std::max(40, w - 2 * bw - 30), bh);
}

CPreviewDlg::CPreviewDlg(PreviewService& service, QWidget* parent)
    : CSkinDialogEx(parent, SkinStyle{true, true, false}), service_(service) {
  SetBackground(QStringLiteral("Dlg/ChildDlg.bmp"));
  SetTitle(Lang("Preview"));
  setWindowTitle(Lang("Preview"));
  setModal(false);
  resize(820, 600);
  SetMinSize(520, 380);

  waitPage_ = new QWidget(this);
  prepare_ = new CTransparentStatic(Lang("PreparePreview"), waitPage_);
  QFont big = RoleFont("Dialog");
  big.setPixelSize(big.pixelSize() > 0 ? big.pixelSize() + 4 : 18);
  big.setBold(true);
  prepare_->setFont(big);
  prepare_->SetColors(QColor(0x20, 0x21, 0x24));
  for (auto*& l : lines_) {
    l = new CTransparentStatic({}, waitPage_);
    l->setFont(RoleFont("Dialog"));
    l->SetColors(QColor(0x5F, 0x63, 0x68));
  }
  child_ = new CPreviewChildDlg(this);
  child_->hide();
  connect(child_, &CPreviewChildDlg::closeRequested, this, [this] { hide(); });
  connect(child_, &CPreviewChildDlg::recoverRequested, this, [this] { emit recoverRequested(slot_, id_); });
  connect(&service_, &PreviewService::previewReady, this, &CPreviewDlg::OnPreviewReady);
  repaint_.setInterval(200);
  connect(&repaint_, &QTimer::timeout, this, [this] { waitPage_->update(); });
}

void CPreviewDlg::OpenFor(uint32_t slot, uint32_t id) {
  if (!UiServices::Ready()) return;
  const FileNode* n = UiServices::CurrentSession().store().GetStoreNode(slot, id);
  if (!n || n->IsDirectory()) return;
  slot_ = slot;
  id_ = id;
  pending_.reset();
  lines_[0]->SetText(Lang("FileBigName") + QStringLiteral(": ") + Q(n->name));
  lines_[1]->SetText(Lang("FileBigSize") + QStringLiteral(": ") + Q(SizeText(n->size)));
  // A file found by its content has no times: a dash says so.
  const auto time = [](uint32_t t) { return t ? Q(DateTimeText(t)) : QStringLiteral("-"); };
  lines_[2]->SetText(Lang("CreateBigTime") + QStringLiteral(": ") + time(n->created));
  lines_[3]->SetText(Lang("FixBigTime") + QStringLiteral(": ") + time(n->modified));
  SetTitle(Lang("Preview") + QStringLiteral(" - ") + Q(n->name));
  waiting_ = true;
  child_->hide();
  waitPage_->show();
  sinceRequest_.start();
  repaint_.start();
  service_.RequestFull(slot, id);
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
  LayoutChildren(width(), height());
}

QString CPreviewDlg::WaitingText() const {
  QString s = prepare_->text();
  for (auto* l : lines_) s += QLatin1Char('\n') + l->text();
  return s;
}

void CPreviewDlg::Forget() {
  waiting_ = false;
  pending_.reset();
  repaint_.stop();
  slot_ = id_ = 0;
  hide();
}

void CPreviewDlg::OnPreviewReady(quint32 slot, quint32 id, std::shared_ptr<PreviewMessage> message) {
  // Only the file asked for last; an older answer is dropped.
  if (!waiting_ || slot != slot_ || id != id_) return;
  pending_ = std::move(message);
  const qint64 left = kMinimumWaitMs - sinceRequest_.elapsed();
  if (left > 0) {
    QTimer::singleShot(static_cast<int>(left), this, [this, slot, id] {
      if (waiting_ && slot == slot_ && id == id_ && pending_) ShowContent();
    });
    return;
  }
  ShowContent();
}

void CPreviewDlg::ShowContent() {
  waiting_ = false;
  repaint_.stop();
  waitPage_->hide();
  child_->Show(*pending_);
  pending_.reset();
  child_->show();
  LayoutChildren(width(), height());
}

void CPreviewDlg::LayoutChildren(int w, int h) {
  const QRect body(kMargin, kTitleBand + 12, std::max(40, w - 2 * kMargin), std::max(40, h - kTitleBand - 12 - kMargin));
  waitPage_->setGeometry(body);
  child_->setGeometry(body);
  const int lineH = 28;
  int y = std::max(0, body.height() / 2 - 90);
  prepare_->setGeometry(24, y, body.width() - 48, 40);
  y += 56;
  for (auto* l : lines_) {
    l->setGeometry(24, y, body.width() - 48, lineH);
    y += lineH;
  }
}

void CPreviewDlg::OnCloseRequest() { hide(); }

}  // namespace kestrun::ui
