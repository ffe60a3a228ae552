/*
 * Shows the results of a scan as a folder tree beside the chosen folder's contents, and lets the
 * user search, rename, preview, open and recover them. One ResultAccess over the session's store
 * feeds the tree model and the list model; a new current tree node sets the list model's folder,
 * and both the detail list and the thumbnail grid draw from that one model. The page shows a
 * placeholder until ResultsReady, and goes back to it through ResultsBuilding or a new scan state.
 * Previews read the store on a worker, so they are reset before the store or its marks change and
 * held during a rename.
 */
#include "ui/FdrexDlg.h"

#include <QButtonGroup>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QDirIterator>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QStandardPaths>
#include <QTreeView>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <chrono>
#include <functional>

#include "app/Session.h"
#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "ui/FileFilterSetDlg.h"
#include "ui/FixFileInfoDlg.h"
#include "ui/MainWindow.h"
#include "ui/PreviewDlg.h"
#include "ui/PreviewService.h"
#include "ui/ResultModel.h"
#include "ui/ScanFlow.h"
#include "ui/ScanProgressDlg.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/PicListCtrl.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {

namespace {

constexpr int kMargin = 12;
constexpr int kPanelHeight = 66;
constexpr int kTabHeight = 34;
constexpr int kBottomHeight = 56;

// The position is the grouping number: it serves as the button id in the tab group and as the
// argument of SelectGrouping, so the order must match the groupings of the tree model.
const char* kTabKeys[4] = {"SortFilePath", "SortFileType", "SortCreateTime", "SortFixTime"};

const QString kViewStyle = QStringLiteral(
    "QTreeView { border: 1px solid #DADCE0; background: #FFFFFF; }"
    "QHeaderView::section { border: none; border-bottom: 1px solid #DADCE0; border-right: 1px solid #EEEEEE;"
    " padding: 4px 6px; background: #F7F8FA; color: #5F6368; }");

// The little pictures of the two view-mode buttons: rows for the list, a
// grid for the thumbnails.
QPixmap ModePicture(bool grid) {
  const qreal dpr = 2.0;
  // The pixmap holds 36 x 36 device pixels but is drawn in 18 x 18 units, which keeps the picture
  // sharp on dense screens.
  QPixmap pm(QSize(18, 18) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x5F, 0x63, 0x68));
  if (grid) {
    // Squares of 6 units start at 2 and 10, so the grid ends at 16 and leaves a margin of 2 on
    // both sides.
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 2; ++c) p.drawRoundedRect(QRectF(2 + c * 8, 2 + r * 8, 6, 6), 1.2, 1.2);
  } else {
    for (int r = 0; r < 3; ++r) p.drawRoundedRect(QRectF(2, 3 + r * 5, 14, 2.4), 1, 1);
  }
  return pm;
}

CSkinButton* PlainButton(const QString& text, QWidget* parent) {
  auto* b = new CSkinButton(text, parent);
  b->SetImages("Btn/BtnNormal_tutorial.bmp", "Btn/BtnOver_tutorial.bmp", "Btn/BtnDown_tutorial.bmp");
  b->setFont(RoleFont("Dialog"));
  return b;
}

// Waits for the writer's operation while the progress window shows it;
// alongside runs first on the same worker.
void WaitForWriter(QWidget* parent, Session& session, const std::function<void()>& alongside = {}) {
  RecoveryWriter& writer = session.writer();
  RunWithProgress(parent, session.engine().progress, [&writer, &alongside](std::atomic<int>& state) {
    // A stop is not passed on to the writer until alongside has returned, so it should be short
    // work.
    if (alongside) alongside();
    // Polls every 100 ms. After a stop request the loop goes on until the writer has really ended,
    // so the progress job does not finish while files are still being written.
    while (!writer.WaitFor(std::chrono::milliseconds(100)))
      if (state.load() == kJobStop) writer.Stop();
    // Set after a stop as well; callers learn the outcome from the writer, not from this state.
    state = kJobFinished;
  });
}

}  // namespace

// The grid's pictures: the folder's rows mapped to nodes, and their
// thumbnails from the preview worker.
class CFdrexDlg::Thumbnails : public ThumbnailSource {
 public:
  Thumbnails(FileListModel& model, ResultAccess& access, PreviewService* service)
      : model_(model), access_(access), service_(service) {}
  Picture ThumbnailAt(const QModelIndex& index, qreal dpr) override {
    Picture p;
    const uint32_t id = model_.IdAt(index.row());
    // Id 0 means the row has no node. Folders, and a page without a preview service, get an empty
    // picture that is not pending.
    if (!service_ || !id || access_.IsFolder(model_.Slot(), id)) return p;
    const PreviewService::Cell cell = service_->ThumbnailFor(model_.Slot(), id, dpr);
    p.pending = cell.state == PreviewWorker::ThumbState::kPending;
    p.pixmap = cell.picture;
    p.text = cell.text;
    return p;
  }

 private:
  FileListModel& model_;
  ResultAccess& access_;
  PreviewService* service_;
};

// Builds the page in order of dependence: the access object before the models, the models before
// the views, the preview service before the thumbnail source that borrows it. Without a session
// the page still comes up, with an empty store and no previews, so previews_ and previewDlg_ can
// be null in the other methods.
CFdrexDlg::CFdrexDlg(QWidget* parent) : CSkinChildDialog(parent) {
  SetBackground("Other/FileDlgBg.bmp");
  panel_ = new CScanProgressDlg(this);
  connect(panel_, &CScanProgressDlg::stopped, this, &CFdrexDlg::backRequested);
  connect(panel_, &CScanProgressDlg::imagingEnded, this, &CFdrexDlg::backRequested);

  Session* session = UiServices::Ready() ? &UiServices::CurrentSession() : nullptr;
  // Static, so the reference that access_ keeps stays valid for as long as a page without a
  // session lives.
  static ResultStore emptyStore;
  ResultStore& store = session ? session->store() : emptyStore;
  if (session) {
    // The browser offers the groupings by type and date when the edition
    // asks for them; the views are made as the partitions are added.
    session->MakeGroupings(SwitchOn("ClassifyFile"));
  }
  access_ = std::make_unique<ResultAccess>(store);
  treeModel_ = new FolderTreeModel(*access_, this);
  listModel_ = new FileListModel(*access_, this);

  tabGroup_ = new QButtonGroup(this);
  tabGroup_->setExclusive(true);
  for (int i = 0; i < 4; ++i) {
    tabs_[i] = new CTabButton(Lang(kTabKeys[i]), this);
    tabs_[i]->setCheckable(true);
    tabs_[i]->setFont(RoleFont("Dialog"));
    tabGroup_->addButton(tabs_[i], i);
  }
  tabs_[0]->setChecked(true);
  // idClicked comes from user clicks, not from setChecked, so SelectGrouping can check a tab
  // itself without being called again.
  connect(tabGroup_, &QButtonGroup::idClicked, this, [this](int id) { SelectGrouping(id); });

  search_ = PlainButton(Lang("FileSearch"), this);
  connect(search_, &QAbstractButton::clicked, this, [this] { OnSearch(); });
  listMode_ = new CSkinButton(this);
  picMode_ = new CSkinButton(this);
  listMode_->SetIcon(ModePicture(false), QSize(18, 18));
  picMode_->SetIcon(ModePicture(true), QSize(18, 18));
  listMode_->setToolTip(Lang("ListMode"));
  picMode_->setToolTip(Lang("PicMode"));
  // The button of the view shown stays pressed.
  for (CSkinButton* b : {listMode_, picMode_}) b->setCheckable(true);
  listMode_->setChecked(true);
  connect(picMode_, &QAbstractButton::clicked, this, [this] { SetIconMode(true); });
  connect(listMode_, &QAbstractButton::clicked, this, [this] { SetIconMode(false); });

  if (session) {
    previews_ = std::make_unique<PreviewService>(session->store(), session->writer());
    // Lets access_ pause and resume the preview worker without knowing the service: true holds it,
    // false releases it.
    access_->SetReaderHold([p = previews_.get()](bool on) { p->Worker().Hold(on); });
    previewDlg_ = new CPreviewDlg(*previews_, this);
    connect(previewDlg_, &CPreviewDlg::recoverRequested, this, [this](quint32 slot, quint32 id) { RecoverNode(slot, id); });
  }
  // Thumbnails arrive one by one: the grid repaints once for a burst of them.
  thumbRepaint_ = new QTimer(this);
  thumbRepaint_->setSingleShot(true);
  thumbRepaint_->setInterval(40);
  connect(thumbRepaint_, &QTimer::timeout, this, [this] {
    if (iconMode_) pics_->viewport()->update();
  });
  // The list's state column is refreshed by the same timer, so a burst of finished checks costs
  // one update there too.
  connect(thumbRepaint_, &QTimer::timeout, listModel_, &FileListModel::ContentStateChanged);
  if (previews_) {
    // The list's state column: each file's content check, made in the
    // background with its thumbnail, for the rows the list draws.
    listModel_->SetContentStates(
        [p = previews_.get()](uint32_t slot, uint32_t id) { return static_cast<int>(p->ContentStateFor(slot, id)); });
    connect(previews_.get(), &PreviewService::thumbnailReady, this, [this] {
      // A running timer is left alone. Restarting it for each thumbnail would push the repaint
      // back as long as they keep arriving; this way ten arrivals within 40 ms give one repaint,
      // and a steady stream still shows up about every 40 ms.
      if (!thumbRepaint_->isActive()) thumbRepaint_->start();
    });
  }

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setChildrenCollapsible(false);
  splitter_->setHandleWidth(8);
  tree_ = new QTreeView(splitter_);
  tree_->setModel(treeModel_);
  tree_->setHeaderHidden(true);
  tree_->setUniformRowHeights(true);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setTextElideMode(Qt::ElideRight);
  views_ = new QStackedWidget(splitter_);
  list_ = new QTreeView(views_);
  list_->setModel(listModel_);
  // The list is a tree view used as a flat table: no branch marks and no expanding, as folders are
  // entered by activating them.
  list_->setRootIsDecorated(false);
  list_->setItemsExpandable(false);
  list_->setUniformRowHeights(true);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setTextElideMode(Qt::ElideRight);
  for (QTreeView* v : {tree_, list_}) {
    AttachSkinList(v);
    v->setStyleSheet(kViewStyle);
    v->setFont(RoleFont("Dialog"));
  }
  QHeaderView* header = list_->header();
  // The name column takes the spare width instead of the last one, so the other columns keep the
  // sizes set here and in LayoutChildren.
  header->setStretchLastSection(false);
  header->setSectionsClickable(true);
  header->setSortIndicatorShown(false);
  header->setSectionResizeMode(QHeaderView::Interactive);
  header->setSectionResizeMode(FileListModel::kName, QHeaderView::Stretch);
  header->resizeSection(FileListModel::kSize, 110);
  header->resizeSection(FileListModel::kCreated, 170);
  header->resizeSection(FileListModel::kModified, 170);
  header->resizeSection(FileListModel::kState, 130);
  header->setMinimumSectionSize(60);
  pics_ = new CPicListCtrl(views_);
  // The grid shares the list's model, so folder, order and ticks are the same in both views and
  // switching between them needs no reload.
  pics_->setModel(listModel_);
  pics_->setFont(RoleFont("Dialog"));
  pics_->setContextMenuPolicy(Qt::CustomContextMenu);
  thumbnails_ = std::make_unique<Thumbnails>(*listModel_, *access_, previews_.get());
  pics_->SetThumbnailSource(thumbnails_.get());
  views_->addWidget(list_);
  views_->addWidget(pics_);
  splitter_->addWidget(tree_);
  splitter_->addWidget(views_);
  // The tree wide enough for a volume's name and its view ("... Deleted files").
  splitter_->setStretchFactor(0, 2);
  splitter_->setStretchFactor(1, 3);
  splitter_->setSizes({380, 720});

  connect(header, &QHeaderView::sectionClicked, this, [this, header](int column) {
    // A second click on the same column reverses the order.
    sortAscending_ = column == sortColumn_ ? !sortAscending_ : true;
    // Stored after the comparison above, which needs the previous column. A column not sorted
    // before starts ascending; -1 stands for no sorting, so the first click after ResultsReady
    // starts ascending too.
    sortColumn_ = column;
    header->setSortIndicatorShown(true);
    header->setSortIndicator(column, sortAscending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
    listModel_->sort(column, sortAscending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
  });
  connect(listModel_, &FileListModel::sortStarting, this, [this](int rows) {
    const QString wait = SortWaitMessage(static_cast<uint64_t>(rows));
    if (wait.isEmpty()) return;
    ShowHint(wait);
    // repaint() draws the message at once; a queued update would wait until control returns to the
    // event loop.
    hint_->repaint();
  });
  connect(listModel_, &FileListModel::sortFinished, this, [this](int rows) {
    // Asks the same estimate by row count, so a sort too short for minutes to be named leaves no
    // "done" message.
    if (SortWaitMinutes(static_cast<uint64_t>(rows))) ShowHint(Lang("SortOK"));
  });
  // Must follow setModel, which gives the view a new selection model; a connection made earlier
  // would hang on the old one. This is the one place where the page gives the list its folder:
  // SelectGrouping and ShowFolder just set the tree's current index and rely on it.
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& current) {
    uint32_t slot, id;
    if (treeModel_->NodeAt(current, slot, id)) {
      listModel_->SetFolder(slot, id);
      if (previews_) previews_->FolderChanged();
      // The order chosen by a header click carries over to the next folder, so it is applied again
      // to the new rows.
      if (sortColumn_ >= 0)
        listModel_->sort(sortColumn_, sortAscending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
      list_->scrollToTop();
      pics_->scrollToTop();
    }
  });
  for (QAbstractItemView* v : {static_cast<QAbstractItemView*>(list_), static_cast<QAbstractItemView*>(pics_)}) {
    connect(v, &QAbstractItemView::activated, this, [this](const QModelIndex& i) { OnListActivated(i); });
    // The filter sits on the views, not their viewports, because the views are the ones that
    // receive the key presses.
    v->installEventFilter(this);
  }
  connect(pics_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { OnListMenu(p); });
  connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { OnTreeMenu(p); });
  connect(list_, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) { OnListMenu(p); });
  // A tick in the tree can change what the list shows and the other way round, so either model's
  // signal repaints the three views and recounts the selection.
  auto checks = [this] {
    tree_->viewport()->update();
    list_->viewport()->update();
    pics_->viewport()->update();
    UpdateSummary();
  };
  connect(treeModel_, &FolderTreeModel::checksChanged, this, checks);
  connect(listModel_, &FileListModel::checksChanged, this, checks);

  placeholder_ = new QLabel(this);
  placeholder_->setAlignment(Qt::AlignCenter);
  placeholder_->setWordWrap(true);
  placeholder_->setFont(RoleFont("Dialog"));
  placeholder_->setStyleSheet(
      QStringLiteral("QLabel { border: 1px solid #DADCE0; background: #FFFFFF; color: #5F6368; padding: 24px; }"));

  summary_ = new CTransparentStatic(Lang("NoSelFile"), this);
  summary_->setFont(RoleFont("Dialog"));
  summary_->SetColors(QColor(0x20, 0x21, 0x24));
  hint_ = new CTransparentStatic({}, this);
  hint_->setFont(RoleFont("Dialog"));
  hint_->SetColors(QColor(0x5F, 0x63, 0x68));
  back_ = new CSkinButton(Lang("Back"), this);
  back_->SetImages("Other/BackN.bmp", "Other/BackU.bmp", "Other/BackD.bmp");
  recover_ = new CSkinButton(Lang("Recover"), this);
  recover_->SetImages("Other/RecoveryN.bmp", "Other/RecoveryU.bmp", "Other/RecoveryD.bmp");
  QFont buttonFont = RoleFont("Dialog");
  buttonFont.setBold(true);
  for (auto* b : {back_, recover_}) b->setFont(buttonFont);
  connect(back_, &QAbstractButton::clicked, this, [this] { GoBack(); });
  connect(recover_, &QAbstractButton::clicked, this, [this] { OnRecover(); });

  // Comes last because it touches the panel, the tabs, the models, the labels and the splitter
  // made above.
  SetPageState(kScanning);
}

// Qt would delete the child widgets in the base class destructor, after access_ and previews_ are
// already gone. Deleting the dialog, the views and the models by hand here keeps them from
// outliving what they read.
CFdrexDlg::~CFdrexDlg() {
  // Nothing may read the store once the page goes.
  if (previews_) previews_->Reset();
  delete previewDlg_;
  // The views and models read through access_: they go first.
  delete splitter_;
  delete treeModel_;
  delete listModel_;
}

// Switches between the scan states and kFinished. Reaching kFinished does not show results by
// itself: that takes ResultsReady, and until then the placeholder asks the user to wait for the
// data. state_ is set first because UpdatePlaceholder reads it.
void CFdrexDlg::SetPageState(int state) {
  const int before = state_;
  state_ = state;
  panel_->setVisible(state != kFinished);
  // Counting restarts on entering the scan; a repeated kScanning keeps the number reached so far.
  if (state == kScanning && before != kScanning) liveCount_ = 0;
  if (state != kFinished && resultsReady_) {
    // A new scan: the store is about to be rebuilt, nothing may read it.
    ForgetPreviews();
    resultsReady_ = false;
    treeModel_->Reset(kByPath, false);
    listModel_->Clear();
    summary_->SetText(Lang("NoSelFile"));
  }
  SetControlsEnabled(resultsReady_);
  UpdatePlaceholder();
  // The panel's appearance or disappearance moves the rest of the page by 76 pixels, so the layout
  // is redone.
  LayoutChildren(width(), height());
}

// To be called before the store is rebuilt after a scan. Previews go first, as their worker reads
// the store; then both models drop their rows. state_ stays as it is, so the placeholder text
// still depends on the scan state.
void CFdrexDlg::ResultsBuilding() {
  ForgetPreviews();
  resultsReady_ = false;
  treeModel_->Reset(kByPath, false);
  listModel_->Clear();
  SetControlsEnabled(false);
  UpdatePlaceholder();
}

// Opens the finished store to the user. Refresh comes first, since the tabs and the tree ask
// access_ about it, and resultsReady_ must be set before SelectGrouping, which passes it to the
// tree model. That last call also selects the first tree node and so fills the list.
void CFdrexDlg::ResultsReady() {
  access_->Refresh();
  resultsReady_ = true;
  // New results start unsorted; the tree's selection handler skips its sort while this is
  // negative.
  sortColumn_ = -1;
  list_->header()->setSortIndicatorShown(false);
  summary_->SetText(Lang("NoSelFile"));
  // The store may already hold ticked files, and then their count replaces the "nothing selected"
  // text set just before.
  UpdateSummaryIfTicked();
  hint_->SetText({});
  SetControlsEnabled(true);
  UpdatePlaceholder();
  tabs_[0]->setChecked(true);
  SelectGrouping(kByPath);
}

void CFdrexDlg::LiveResultsChanged() {
  // Counts the calls; the placeholder shows the number while the scan is not finished.
  ++liveCount_;
  UpdatePlaceholder();
}

void CFdrexDlg::SetControlsEnabled(bool on) {
  // Tab 0, the path grouping, needs no view of its own. Tabs 1 to 3 ask for views 0 to 2 and stay
  // disabled when their view has no files. With on false access_ is not asked at all.
  for (int i = 0; i < 4; ++i) tabs_[i]->setEnabled(on && (i == 0 || access_->ViewHasFiles(i - 1)));
  for (QWidget* w : {static_cast<QWidget*>(search_), static_cast<QWidget*>(recover_),
                     static_cast<QWidget*>(listMode_), static_cast<QWidget*>(picMode_)})
    w->setEnabled(on);
}

void CFdrexDlg::UpdatePlaceholder() {
  QString text;
  if (!resultsReady_) {
    text = Lang(state_ == kFinished ? "WaitParseData" : "ResultsAfterScan");
    if (state_ != kFinished && liveCount_ > 0)
      text += QStringLiteral("\n\n") + Q(FormatText(S(Lang("LiveVolumesFound")), {uint64_t{liveCount_}}));
  }
  placeholder_->setText(text);
  // Placeholder and splitter share one rectangle, so exactly one of them is shown.
  placeholder_->setVisible(!resultsReady_);
  splitter_->setVisible(resultsReady_);
}

// isHidden tells whether the label itself was hidden, so the answer is right even while the window
// is not on screen.
QString CFdrexDlg::PlaceholderText() const { return placeholder_->isHidden() ? QString() : placeholder_->text(); }
QString CFdrexDlg::SummaryText() const { return summary_->text(); }
QString CFdrexDlg::HintText() const { return hint_->text(); }
int CFdrexDlg::Grouping() const { return treeModel_->GroupingNow(); }

// Places the rows from top to bottom: progress panel if shown, tabs with search and mode buttons,
// content, bottom bar. With the panel the tabs start at y 12 + 66 + 10 = 88, without it at 12.
void CFdrexDlg::LayoutChildren(int w, int h) {
  int y = kMargin;
  if (!panel_->isHidden()) {
    panel_->setGeometry(kMargin, y, w - 2 * kMargin, kPanelHeight);
    y += kPanelHeight + 10;
  }
  // The tabs share the room left of the search and mode buttons.
  const QFontMetrics fm(tabs_[0]->font());
  int x = kMargin;
  // Two buttons of 34 and a gap of 4 end at the right margin: for a width of 1000 they start at
  // 916 and 954, and the second ends at 988.
  const int modeX = w - kMargin - 2 * 34 - 4;
  int searchW = std::max(96, fm.horizontalAdvance(search_->text()) + 32);
  const int searchX = modeX - 12 - searchW;
  int tabsWanted = 0;
  int wanted[4];
  for (int i = 0; i < 4; ++i) tabsWanted += wanted[i] = std::max(110, fm.horizontalAdvance(tabs_[i]->text()) + 32);
  // What is left for the tabs after three gaps of 4. With w 1000 and a search button of 96,
  // searchX is 808 and the room is 772.
  const int room = searchX - 12 - x - 3 * 4;
  for (int i = 0; i < 4; ++i) {
    // Tabs that want too much shrink in proportion: four of 200 want 800, so in a room of 772 each
    // gets 200 * 772 / 800 = 193. None goes below 60.
    const int tw = tabsWanted > room ? std::max(60, wanted[i] * room / tabsWanted) : wanted[i];
    tabs_[i]->setGeometry(x, y, tw, kTabHeight);
    x += tw + 4;
  }
  search_->setGeometry(searchX, y, searchW, kTabHeight);
  listMode_->setGeometry(modeX, y, 34, kTabHeight);
  picMode_->setGeometry(modeX + 38, y, 34, kTabHeight);
  y += kTabHeight + 8;

  const QRect content(kMargin, y, w - 2 * kMargin, std::max(40, h - kBottomHeight - y));
  splitter_->setGeometry(content);
  // Narrow windows give the name column the room the time columns can spare.
  const int listWidth = list_->width() > 100 ? list_->width() : content.width() * 7 / 10;
  const int stateWidth = 130;
  // Takes off 90 for size, the state column and 200 for the name, then halves the rest. A list of
  // 750 gives 165; one of 700 gives 140, raised to 150; one of 800 gives 190, cut to 172.
  const int timeWidth = std::clamp((listWidth - 90 - stateWidth - 200) / 2, 150, 172);
  list_->header()->resizeSection(FileListModel::kSize, 90);
  list_->header()->resizeSection(FileListModel::kCreated, timeWidth);
  list_->header()->resizeSection(FileListModel::kModified, timeWidth);
  list_->header()->resizeSection(FileListModel::kState, stateWidth);
  placeholder_->setGeometry(content);

  const int by = h - kBottomHeight + 10;
  const int bw = 120, bh = 36;
  recover_->setGeometry(w - kMargin - bw, by, bw, bh);
  back_->setGeometry(w - kMargin - 2 * bw - 12, by, bw, bh);
  const int textRight = w - kMargin - 2 * bw - 24;
  // The text left of the buttons is split 11 to 9. For w 1000, textRight is 724, the summary gets
  // 712 * 11 / 20 = 391, and the hint runs from 415 to 724.
  const int summaryW = std::max(100, (textRight - kMargin) * 11 / 20);
  summary_->setGeometry(kMargin, by, summaryW, bh);
  hint_->setGeometry(kMargin + summaryW + 12, by, std::max(40, textRight - kMargin - summaryW - 12), bh);
}

void CFdrexDlg::PaintOver(QPainter&) {}

bool CFdrexDlg::eventFilter(QObject* watched, QEvent* event) {
  // Space over several selected rows ticks (or clears) them all.
  if ((watched == list_ || watched == pics_) && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
    QAbstractItemView* view = static_cast<QAbstractItemView*>(watched);
    const QModelIndexList rows = view->selectionModel()->selectedRows(FileListModel::kName);
    // A single selected row is left to the view's own handling of the space key.
    if (rows.size() > 1) {
      const QModelIndex current = view->currentIndex().siblingAtColumn(FileListModel::kName);
      // The current row decides for the whole selection: ticked, it clears them; otherwise it
      // ticks them. A mixed selection thus ends up uniform. Without a current row the first
      // selected one decides.
      const bool on = listModel_->data(current.isValid() ? current : rows.front(), Qt::CheckStateRole).toInt() !=
                      Qt::Checked;
      std::vector<int> numbers;
      for (const QModelIndex& r : rows) numbers.push_back(r.row());
      listModel_->SetChecks(numbers, on);
      // Consumes the key; passed on, it would let the view toggle the current row once more.
      return true;
    }
  }
  return CSkinChildDialog::eventFilter(watched, event);
}

// Rebuilds the tree for one of the groupings 0 to 3 and ignores other numbers. Making the first
// top node current fires the selection handler, which loads that node's contents into the list.
void CFdrexDlg::SelectGrouping(int grouping) {
  if (grouping < 0 || grouping > 3) return;
  tabs_[grouping]->setChecked(true);
  treeModel_->Reset(grouping, resultsReady_);
  // An empty tree selects nothing and so would leave the previous grouping's folder in the list.
  listModel_->Clear();
  if (treeModel_->rowCount() > 0) {
    const QModelIndex first = treeModel_->index(0, 0);
    tree_->expand(first);
    tree_->setCurrentIndex(first);
  }
}

// Opens a folder by way of the tree: the ancestors are expanded so that the node can be seen, and
// the change of current index loads the list. A node absent from the present grouping changes
// nothing.
void CFdrexDlg::ShowFolder(uint32_t slot, uint32_t id) {
  const QModelIndex at = treeModel_->IndexOf(slot, id);
  if (!at.isValid()) return;
  for (QModelIndex p = at.parent(); p.isValid(); p = p.parent()) tree_->expand(p);
  tree_->setCurrentIndex(at);
  tree_->scrollTo(at);
}

void CFdrexDlg::OnListActivated(const QModelIndex& index) {
  if (!index.isValid()) return;
  const uint32_t id = listModel_->IdAt(index.row());
  // Folders are entered, files are previewed.
  if (access_->IsFolder(listModel_->Slot(), id)) ShowFolder(listModel_->Slot(), id);
  else OpenPreview(listModel_->Slot(), id);
}

// The count comes from the writer, so the text names the files and bytes that its selection
// covers. Zero files show the prompt to select something.
void CFdrexDlg::UpdateSummary() {
  if (!resultsReady_ || !UiServices::Ready()) return;
  uint32_t files = 0;
  uint64_t bytes = 0;
  UiServices::CurrentSession().writer().CountSelected(files, bytes);
  if (files == 0) summary_->SetText(Lang("SelAndSave"));
  else summary_->SetText(Q(FormatText(S(Lang("SelFileCount")), {uint64_t{files}, SizeText(bytes)})));
}

// Unlike UpdateSummary it leaves the text alone when nothing is ticked, so the wording set by
// ResultsReady stays.
void CFdrexDlg::UpdateSummaryIfTicked() {
  uint32_t files = 0;
  uint64_t bytes = 0;
  UiServices::CurrentSession().writer().CountSelected(files, bytes);
  if (files != 0) summary_->SetText(Q(FormatText(S(Lang("SelFileCount")), {uint64_t{files}, SizeText(bytes)})));
}

void CFdrexDlg::ShowHint(const QString& text) { hint_->SetText(text); }

// Empties the preview window before the service it was built on. Both are absent when the page was
// made without a session.
void CFdrexDlg::ForgetPreviews() {
  if (previewDlg_) previewDlg_->Forget();
  if (previews_) previews_->Reset();
}

QAbstractItemView* CFdrexDlg::CurrentView() const {
  return iconMode_ ? static_cast<QAbstractItemView*>(pics_) : static_cast<QAbstractItemView*>(list_);
}

void CFdrexDlg::SetIconMode(bool icons) {
  if (iconMode_ == icons) {
    // A click on the pressed button leaves it pressed.
    listMode_->setChecked(!icons);
    picMode_->setChecked(icons);
    return;
  }
  // The same row stays current in the other view.
  const QModelIndex current = CurrentView()->currentIndex();
  iconMode_ = icons;
  listMode_->setChecked(!icons);
  picMode_->setChecked(icons);
  views_->setCurrentWidget(CurrentView());
  if (current.isValid()) {
    // Both views use one model, so the index is valid in the other view as it is; column 0 is
    // taken because the list may have had another column current.
    CurrentView()->setCurrentIndex(current.siblingAtColumn(0));
    CurrentView()->scrollTo(current.siblingAtColumn(0));
  }
  if (!icons && previews_) previews_->FolderChanged();
}

void CFdrexDlg::OpenPreview(uint32_t slot, uint32_t id) {
  // Without a session there is no preview window; unknown nodes and folders are ignored silently.
  if (!previewDlg_ || !access_->Node(slot, id) || access_->IsFolder(slot, id)) return;
  previewDlg_->OpenFor(slot, id);
}

void CFdrexDlg::GoBack() {
  // A false answer keeps the user on the page.
  if (!panel_->AskStop()) return;
  emit backRequested();
}

void CFdrexDlg::OnRecover() {
  auto* main = qobject_cast<CKestrunDlg*>(window());
  if (!main || !main->Flow()) return;
  // Recovering the ticked files belongs to the scan flow of the main window; the page just
  // recounts afterwards, as the ticks may have changed.
  main->Flow()->RecoverChecked(this);
  UpdateSummary();
}

void CFdrexDlg::OnSearch() {
  if (!resultsReady_) return;
  CFileFilterSetDlg dlg(this);
  if (dlg.exec() != QDialog::Accepted) return;
  ApplySearch(CurrentFileFilter());
}

// Applies the filter to the store's marks and shows the outcome in the path grouping. When the
// filter returns 0 the user gets a message and the tree and list are not rebuilt.
bool CFdrexDlg::ApplySearch(const FileFilter& filter) {
  if (!resultsReady_) return false;
  // A search changes what is visible: the thumbnails asked for start afresh,
  // and nothing is read while the marks change.
  if (previews_) previews_->Reset();
  if (ApplyFileFilter(access_->Store(), filter) == 0) {
    AskUser(Lang("NoFileFilter"));
    return false;
  }
  // Check states follow what is visible now.
  access_->Refresh();
  // The filter may have emptied a grouping or filled it again, so the tabs are checked anew, after
  // Refresh.
  SetControlsEnabled(true);
  tabs_[0]->setChecked(true);
  SelectGrouping(kByPath);
  UpdateSummary();
  return true;
}

bool CFdrexDlg::RenameTo(uint32_t slot, uint32_t id, const QString& name) {
  bool ok;
  {
    // The inner block ends the hold before the message box opens, so the preview worker does not
    // wait for the user's answer. Without a service the pointer is null.
    PreviewService::Hold hold(previews_.get());
    ok = RenameNode(access_->Store(), slot, id, name);
  }
  AskUser(Lang(ok ? "RenameOK" : "RenameFailed"));
  if (ok) {
    // A repaint is enough to show the new name; the rows are not sorted again, so a renamed file
    // keeps its place.
    tree_->viewport()->update();
    list_->viewport()->update();
    pics_->viewport()->update();
  }
  return ok;
}

void CFdrexDlg::RenameNodeAsk(uint32_t slot, uint32_t id) {
  const FileNode* n = access_->Node(slot, id);
  if (!n) return;
  CFixFileInfoDlg dlg(Q(n->name), this);
  if (dlg.exec() != QDialog::Accepted) return;
  RenameTo(slot, id, dlg.NewName());
}

// Recovers one file or folder without regard to the ticks. RecoverItem starts the work, the
// progress window covers it, and the end text is read once Wait has returned.
void CFdrexDlg::RecoverNode(uint32_t slot, uint32_t id) {
  if (!UiServices::Ready()) return;
  Session& session = UiServices::CurrentSession();
  const QString start = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  const QString to = QFileDialog::getExistingDirectory(this, Lang("SelPath"), start);
  if (to.isEmpty()) return;
  RecoveryWriter& writer = session.writer();
  // A refusal has been explained to the user by the writer.
  if (!writer.RecoverItem(slot, id, S(to), kKeepWrittenPart)) return;
  WaitForWriter(this, session);
  writer.Wait();
  QString text = RecoveryEndText(writer);
  if (!writer.LastOutputFolder().empty()) text += QStringLiteral("\\n") + Q(writer.LastOutputFolder());
  AskUser(text);
}

// Opens a file by recovering a copy to a private folder and handing that to the desktop. The type
// check comes before anything is written; a failure at a later step ends in a message instead of
// an opened file.
void CFdrexDlg::OpenNode(uint32_t slot, uint32_t id) {
  if (!UiServices::Ready()) return;
  Session& session = UiServices::CurrentSession();
  RecoveryWriter& writer = session.writer();
  // What the disk names and fills is not run: a program, a script or a
  // desktop launcher is not handed to the desktop to open.
  if (const FileNode* n = access_->Node(slot, id)) {
    static const QStringList kRunnable = {
        QStringLiteral("application/x-desktop"), QStringLiteral("application/x-executable"),
        QStringLiteral("application/x-sharedlib"), QStringLiteral("application/x-shellscript"),
        QStringLiteral("application/x-ms-dos-executable"), QStringLiteral("application/x-msdownload"),
        QStringLiteral("application/x-perl"), QStringLiteral("text/x-python"), QStringLiteral("application/x-java-archive")};
    // Judged by the name's extension alone, as the contents are not on disk yet. inherits also
    // catches types derived from the listed ones.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(Q(n->name), QMimeDatabase::MatchExtension);
    for (const QString& r : kRunnable)
      if (type.inherits(r)) {
        AskUser(Lang("OpenRunnableRefused"));
        return;
      }
  }
  // A fresh folder for each copy, so that the copy is the only file in it:
  // in the session's own runtime folder (memory, never the scanned disk),
  // else under the user's cache.
  QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  // With a runtime folder of /run/user/1000 the copy goes to /run/user/1000/kestrun-open/<uuid>;
  // without one it goes to the "open" folder in the cache.
  base = base.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/open")
                        : base + QStringLiteral("/kestrun-open");
  const QString dir = base + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
  if (!QDir().mkpath(dir)) {
    AskUser(Lang("OpenFileFailed"));
    return;
  }
  if (!writer.RecoverItem(slot, id, S(dir), kEmptyFailedFile)) {
    // A non-empty refusal has already been shown by the writer, so the general message would be a
    // second one for the same failure.
    if (writer.LastRefusal().empty()) AskUser(Lang("OpenFileFailed"));
    QDir(dir).removeRecursively();
    return;
  }
  // Copies opened more than a day ago are no longer in use.
  auto sweep = [base, dir] {
    const QDateTime dayAgo = QDateTime::currentDateTime().addDays(-1);
    for (const QFileInfo& old : QDir(base).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (old.absoluteFilePath() != dir && old.lastModified() < dayAgo) QDir(old.absoluteFilePath()).removeRecursively();
  };
  WaitForWriter(this, session, sweep);
  writer.Wait();
  QString path;
  // Takes the file when the report counts exactly one whole file; otherwise path stays empty and
  // the failure message follows. Subfolders are searched because the writer may rebuild folders
  // below dir.
  if (writer.Report().whole == 1) {
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    if (it.hasNext()) path = it.next();
  }
  // The copy is for reading: never run as a program.
  if (!path.isEmpty())
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (path.isEmpty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(path))) AskUser(Lang("OpenFileFailed"));
}

void CFdrexDlg::OnTreeMenu(const QPoint& pos) {
  if (!resultsReady_) return;
  uint32_t slot = 0, id = 0;
  // A click beside the nodes gives false and leaves both numbers at 0. The menu opens anyway, and
  // its entries then explain where to click.
  const bool hit = treeModel_->NodeAt(tree_->indexAt(pos), slot, id);
  QMenu menu(this);
  QAction* recover = menu.addAction(Lang("Recover"));
  QAction* rename = menu.addAction(Lang("Rename"));
  if (hit && access_->IsViewFolder(slot, id)) recover->setEnabled(false);
  // A volume's root can be recovered but not renamed; a view folder allows neither.
  if (hit && (access_->IsViewFolder(slot, id) || id == kRootId)) rename->setEnabled(false);
  // The position is relative to the viewport, so the viewport maps it. exec returns null when the
  // menu is closed without a choice.
  QAction* chosen = menu.exec(tree_->viewport()->mapToGlobal(pos));
  if (!chosen) return;
  if (chosen == recover) {
    if (!hit) AskUser(Lang("RightClickToRecover"));
    else RecoverNode(slot, id);
  } else if (chosen == rename) {
    if (!hit) AskUser(Lang("RightClickToRename"));
    else RenameNodeAsk(slot, id);
  }
}

void CFdrexDlg::OnListMenu(const QPoint& pos) {
  if (!resultsReady_ || !listModel_->HasFolder()) return;
  QAbstractItemView* view = CurrentView();
  const QModelIndex at = view->indexAt(pos);
  const uint32_t slot = listModel_->Slot();
  // 0 stands for a click on empty space. The entries stay enabled then, and choosing one shows a
  // hint where to right-click.
  const uint32_t id = at.isValid() ? listModel_->IdAt(at.row()) : 0;
  const bool folder = id && access_->IsFolder(slot, id);
  const bool viewFolder = id && access_->IsViewFolder(slot, id);
  QMenu menu(this);
  QAction* icons = menu.addAction(Lang(iconMode_ ? "ShowDetail" : "ShowIcon"));
  menu.addSeparator();
  QAction* recover = menu.addAction(Lang("Recover"));
  QAction* open = menu.addAction(Lang("Open"));
  QAction* preview = nullptr;
  // Left out for folders, which OpenPreview would ignore; the pointer stays null, hence the extra
  // test when the choice is handled.
  if (!folder) preview = menu.addAction(Lang("Preview"));
  QAction* rename = menu.addAction(Lang("Rename"));
  recover->setEnabled(!viewFolder);
  open->setEnabled(!folder);
  rename->setEnabled(!viewFolder);
  QAction* chosen = menu.exec(view->viewport()->mapToGlobal(pos));
  if (!chosen) return;
  if (chosen == icons) {
    SetIconMode(!iconMode_);
  } else if (chosen == recover) {
    if (!id) AskUser(Lang("RightClickToRecover"));
    else RecoverNode(slot, id);
  } else if (chosen == open) {
    if (!id) AskUser(Lang("RightClickToOpen"));
    else OpenNode(slot, id);
  } else if (preview && chosen == preview) {
    if (!id) AskUser(Lang("RightClickToPreview"));
    else OpenPreview(slot, id);
  } else if (chosen == rename) {
    if (!id) AskUser(Lang("RightClickToRename"));
    else RenameNodeAsk(slot, id);
  }
}

}  // namespace kestrun::ui
