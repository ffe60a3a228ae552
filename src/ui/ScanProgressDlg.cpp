/*
 * Shows the progress of a long operation in two ways: a panel embedded in the main window for a
 * scan or imaging run, and a modal window for shorter work on a second thread. Both poll a
 * progress channel from a timer and turn the record they take into text lines and a bar, so
 * drawing stays on the interface thread. RunWithProgress owns the worker thread and the state
 * value it shares with the modal window, whose Exit button only requests a stop there. While it
 * runs, a counter keeps the panel from taking records meant for the window. Saving a scan joins
 * the two: the panel pauses the job, runs the save through RunWithProgress and then resumes.
 */
#include "ui/ScanProgressDlg.h"

#include "engine/imaging/ImageParams.h"

#include <QEvent>
#include <QEventLoop>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>
#include <thread>

#include "app/Session.h"
#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "engine/ScanJob.h"
#include "engine/ScanProgress.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"
#include "ui/ckctrl/Palette.h"

namespace kestrun::ui {

namespace {

constexpr uint32_t kLineColor = 0xE8A718;   // the panel's text lines
constexpr uint32_t kFrameColor = 0xCFCCCA;  // the panel's frame
// With 48-pixel cells the strip must be at least 32 * 48 = 1536 pixels wide; a narrower or missing
// image makes paintEvent draw its own spinner.
constexpr int kAnimFrames = 32;
constexpr int kAnimCell = 48;

// Modal operations running now; the scan panel leaves the progress channel
// to their window meanwhile.
std::atomic<int> gModalOperations{0};
// Set by the CProgressDlg constructor and cleared by its destructor; null while no progress window
// exists.
CProgressDlg* gOpenWindow = nullptr;

std::string L(const char* key) { return S(Lang(key)); }

QString Fmt(const std::string& fmt, std::initializer_list<TextArg> args) { return Q(FormatText(fmt, args)); }

// 2048 sectors of 512 bytes make one MiB. The division rounds down, so 5000 sectors show as 2.
uint64_t Mib(uint64_t sectors) { return sectors / 2048; }

// done * 100 / total, within 0-100; -1 when there is no total.
int Percent(uint64_t done, uint64_t total) {
  // Callers pass the -1 to their bar lambda, which then leaves the bar where it was instead of
  // dropping it to 0.
  if (total == 0) return -1;
  // Multiplying before dividing keeps the fraction: 3 of 8 gives 300 / 8 = 37, where 3 / 8 * 100
  // would give 0. Capping done at total first keeps the result at 100 or below.
  return static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
}

// The scan's elapsed time and rate from the job's own figures (never the device).
std::string ElapsedText(const ScanProgress& r) {
  // The session may be asked for only once the services are ready; until then, as without a job,
  // the time text is empty.
  if (!UiServices::Ready()) return {};
  ScanJob* job = UiServices::CurrentSession().engine().CurrentJob();
  return job ? job->ElapsedAndRate(r.DoneSectors, r.TotalSectors) : std::string();
}

// Texts the video and imaging runs show as literals; the English interface
// gets them in English.
QString Literal(const char* chinese, const char* english) {
  return EnglishInterface() ? QString::fromUtf8(english) : QString::fromUtf8(chinese);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scan panel

CScanProgressDlg::CScanProgressDlg(QWidget* parent) : CSkinChildDialog(parent) {
  // Labels and buttons have to exist before ResetPanel runs, because it writes their texts and
  // visibility. The timer starts last, so Tick finds a complete panel.
  SetBackgroundColor(Qt::white);
  setMinimumHeight(66);
  line1_ = new CTransparentStatic({}, this);
  line2_ = new CTransparentStatic({}, this);
  line1_->SetColors(FromColorRef(kLineColor));
  line2_->SetColors(QColor(0x5F, 0x63, 0x68));
  QFont f1 = RoleFont("Dialog");
  f1.setBold(true);
  line1_->setFont(f1);
  line2_->setFont(RoleFont("Dialog"));
  for (auto* l : {line1_, line2_}) l->setTextFormat(Qt::PlainText);

  pause_ = new CSkinButton(this);
  pause_->SetImages("Other/PauseScanN.bmp", "Other/PauseScanU.bmp", "Other/PauseScanD.bmp");
  save_ = new CSkinButton(this);
  save_->SetImages("Other/SaveScanN.bmp", "Other/SaveScanU.bmp", "Other/SaveScanD.bmp");
  save_->setText(Lang("SaveProgress"));
  stop_ = new CSkinButton(this);
  stop_->SetImages("Other/SaveScanN.bmp", "Other/SaveScanU.bmp", "Other/SaveScanD.bmp");
  stop_->setText(Lang("Stop"));
  for (auto* b : {pause_, save_, stop_}) b->setFont(RoleFont("Dialog"));
  connect(pause_, &QAbstractButton::clicked, this, [this] { OnPauseClicked(); });
  connect(save_, &QAbstractButton::clicked, this, [this] { OnSaveClicked(); });
  connect(stop_, &QAbstractButton::clicked, this, [this] { OnStopClicked(); });

  animation_ = SkinImage("Other/ScanAnim.bmp");
  ResetPanel(kModeDeep);
  // Five ticks a second: the device probe in Tick counts on this interval, and the 32 animation
  // frames take 6.4 seconds for one round.
  timer_.setInterval(200);
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
  timer_.start();
}

// Looked up afresh on every call instead of being kept, so the panel follows whatever job the
// engine has now. Null when the services are not ready or no job exists.
ScanJob* CScanProgressDlg::Job() const {
  return UiServices::Ready() ? UiServices::CurrentSession().engine().CurrentJob() : nullptr;
}

// A job's own state wins. ownState_ counts only while there is no job, and Pause, Continue and
// StopJob change it only in that case.
int CScanProgressDlg::JobStateNow() const {
  if (ScanJob* job = Job()) return job->JobState();
  return ownState_;
}

// Prepares the panel for a new run in the given mode. Mode and own state are set first because
// PauseText reads both. Clearing endSignalled_ lets Tick announce the end of the next imaging run.
void CScanProgressDlg::ResetPanel(int mode) {
  mode_ = mode;
  ownState_ = kJobRunning;
  waitingForDevice_ = false;
  mustScanEndShown_ = false;
  endSignalled_ = false;
  const bool imaging = mode == kModeImaging;
  pause_->setText(PauseText());
  // Stop and Save share one rectangle in LayoutChildren, so exactly one of them may be visible:
  // Stop for imaging, Save for the other modes.
  stop_->setVisible(imaging);
  save_->setVisible(!imaging);
  line1_->SetText({});
  line2_->SetText({});
  bar_ = 0;
  frame_ = 0;
  update();
}

// The caption names the action a click would take, not the current state. It has to be set again
// after each state change, as Pause, Continue and StopJob do.
QString CScanProgressDlg::PauseText() const {
  const bool imaging = mode_ == kModeImaging;
  if (JobStateNow() == kJobPaused) return Lang(imaging ? "Continue" : "ContinueScan");
  return Lang(imaging ? "Pause" : "PauseScan");
}

// isHidden reports the button's own flag, so the answer holds even while the panel itself is not
// on screen; isVisible would then be false.
bool CScanProgressDlg::SaveShown() const { return !save_->isHidden(); }
bool CScanProgressDlg::StopShown() const { return !stop_->isHidden(); }

// True only when this call did the pausing. SaveProgress relies on that to know whether it has to
// resume the job afterwards. If the job refuses, the caption stays as it was.
bool CScanProgressDlg::Pause() {
  if (JobStateNow() != kJobRunning) return false;
  if (ScanJob* job = Job()) {
    if (!job->Pause()) return false;  // the job pauses its clock
  } else {
    ownState_ = kJobPaused;
  }
  pause_->setText(PauseText());
  return true;
}

void CScanProgressDlg::Continue() {
  if (ScanJob* job = Job()) {
    job->Continue();  // adds the paused time to the job's clock
  } else if (ownState_ == kJobPaused) {
    ownState_ = kJobRunning;
  }
  pause_->setText(PauseText());
}

// A job that is paused because its device is gone is not resumed by a click; Tick resumes it when
// the device can be reached again.
void CScanProgressDlg::OnPauseClicked() {
  const int s = JobStateNow();
  if (s == kJobRunning) Pause();
  else if (s == kJobPaused && !waitingForDevice_ && !(Job() && Job()->WaitingForDevice())) Continue();
}

void CScanProgressDlg::OnSaveClicked() { SaveProgress(); }

bool CScanProgressDlg::SaveProgress() {
  // RunWithProgress keeps an event loop going, so a second save request could arrive while the
  // first is still running. The flag turns it away.
  if (saving_) return false;
  ScanJob* job = Job();
  if (!job) {
    AskUser(Lang("SaveScanErr"));
    return false;
  }
  saving_ = true;
  save_->setEnabled(false);
  // The save is taken between two chunks; a paused scan reads nothing meanwhile.
  const bool wasRunning = JobStateNow() == kJobRunning && Pause();
  Session& session = UiServices::CurrentSession();
  std::atomic<bool> saved{false};
  // The lambda may hold a reference to the local saved, because RunWithProgress joins the worker
  // thread before it returns.
  RunWithProgress(window(), session.engine().progress, [job, &saved](std::atomic<int>& state) {
    saved = job->SaveNow();
    state = kJobFinished;
  });
  // The save's last record is not the scan's: the panel waits for the next one.
  ScanProgress left;
  // Takes what the save left in the channel. Kinds 7 and 8 are the sector-information messages and
  // are dropped; another kind still belongs to the scan and is shown.
  if (session.engine().progress.Take(left) && left.kind != 7 && left.kind != 8) ShowRecord(left);
  // Resumes only a scan that this call paused; one the user had paused before stays paused.
  if (wasRunning) Continue();
  save_->setEnabled(true);
  saving_ = false;
  QString text = Lang(saved ? "SaveScanOK" : "SaveScanErr");
  const std::string why = session.LastSaveError();
  if (!saved && !why.empty()) text += QStringLiteral("\\n") + Q(why);
  AskUser(text);
  return saved;
}

// Only requests the stop; it doesn't wait for the job's thread to end.
void CScanProgressDlg::StopJob() {
  if (ScanJob* job = Job()) job->Stop();
  else ownState_ = kJobStop;
  waitingForDevice_ = false;
  pause_->setText(PauseText());
}

// Returns true when the run is over or has just been told to stop, false when the user wants it to
// go on. A job already stopped or finished raises no question.
bool CScanProgressDlg::AskStop() {
  const int s = JobStateNow();
  if (s == kJobStop || s == kJobFinished) return true;
  // Asked while paused too: a stopped scan cannot be taken up again.
  bool stop;
  // The two questions are read in opposite ways: a true answer stops imaging, while for a scan a
  // true answer lets it go on and a false one stops it.
  if (mode_ == kModeImaging) stop = AskUser(Lang("WaitCloneMinute"), Lang("Yes"), Lang("No"));
  else stop = !AskUser(Lang("WaitScanMinute"), Lang("Yes"), Lang("No"));
  if (!stop) return false;
  StopJob();
  return true;
}

// Also emits stopped when the job had already ended, since AskStop then returns true without
// asking.
void CScanProgressDlg::OnStopClicked() {
  if (AskStop()) emit stopped();
}

// Runs every 200 ms. The device probe and the imaging end check come before the running test,
// because both concern a job that may no longer be in the running state.
void CScanProgressDlg::Tick() {
  ScanJob* job = Job();
  if (job && job->WaitingForDevice() && ++deviceProbe_ % 5 == 0) {
    // The user declined to wait for the device; go on once it is back
    // (looked for once a second).
    if (job->TryResumeWaitingJob()) {
      waitingForDevice_ = false;
      pause_->setText(PauseText());
    }
  }
  // Imaging has no results to wait for: once its thread has ended (and its
  // final message was answered) the device page comes back.
  if (mode_ == kModeImaging && job && !endSignalled_ && job->WaitForEnd(std::chrono::milliseconds(0))) {
    // Set before the signal goes out, so that a tick arriving while the handlers run can't
    // announce the same end twice.
    endSignalled_ = true;
    emit imagingEnded();
    return;
  }
  // While paused or ended, no record is taken and the animation stands still.
  if (JobStateNow() != kJobRunning) return;
  // With a modal operation running, its window reads the channel; taking a record here would
  // withhold it from that window.
  if (gModalOperations.load() == 0 && UiServices::Ready()) {
    ScanProgress r;
    if (UiServices::CurrentSession().engine().progress.Take(r)) ShowRecord(r);
  }
  frame_ = (frame_ + 1) % kAnimFrames;
  update();
}

// Turns one record into the two text lines and the bar. Each kind fills different fields of the
// record, so only those its case reads have a meaning. A kind not listed leaves the panel
// unchanged.
void CScanProgressDlg::ShowRecord(const ScanProgress& r) {
  auto bar = [this](int percent) {
    if (percent >= 0) bar_ = percent;
  };
  switch (r.kind) {
    case kProgressParse:
      line1_->SetText(Lang("WaitParseData"));
      line2_->SetText(Fmt("%s: %u   %s: %u", {L("FindFileNum"), uint64_t{r.filesFound}, L("DirFind"),
                                              uint64_t{r.dirsFound}}));
      break;
    case kProgressScan: {
      // The browser lists what was found once the scan has ended, so the
      // panel says so whatever the edition's "MustScanEnd" setting is.
      const bool wait = true;
      if (line1_->text().isEmpty() || wait != mustScanEndShown_) {
        mustScanEndShown_ = wait;
        line1_->SetText(Lang(wait ? "RecoverWait" : "RecoverImmediately"));
      }
      // The bar moves only for ranges above 2048 sectors, which is more than 1 MiB; for smaller
      // ones it keeps its value.
      if (r.TotalSectors > 2048) bar(Percent(r.DoneSectors, r.TotalSectors));
      // Capped so that the text can't show more done than the total.
      const uint64_t done = std::min(r.DoneSectors, r.TotalSectors);
      line2_->SetText(Fmt("%s: %u(MB)/%u(MB)     %s: %u     ", {L("ScanRange"), Mib(done), Mib(r.TotalSectors),
                                                                 L("FindFileNum"), uint64_t{r.FilesFound}}) +
                      Q(ElapsedText(r)));
      break;
    }
    case 7:
    case 8:
      line1_->SetText(Lang(r.kind == 7 ? "ReadSectorInfo" : "SaveSectorInfo"));
      bar(Percent(r.DoneSectors, r.TotalSectors));
      line2_->SetText(Fmt("%s: %u / %u", {L("SectorInfo"), r.DoneSectors, r.TotalSectors}));
      break;
    case 10:
      line1_->SetText(Lang("WaitSortFile"));
      line2_->SetText(Fmt("%s: %u    %s: %u", {L("TotalFiles"), uint64_t{r.totalFiles}, L("NumberFileSorted"),
                                                uint64_t{r.filesDone}}));
      break;
    case kProgressStatus:
      line1_->SetText(Q(r.title));
      line2_->SetText(Q(r.text));
      break;
    case 12:
      line1_->SetText(Literal("正在重组视频碎片，可能需要几分钟时间，请耐心等候！",
                              "Reassembling video fragments. This may take a few minutes, please wait."));
      bar(Percent(r.filesDone, r.totalFiles));
      line2_->SetText(Fmt(S(Literal("已重组个数: %u 总个数: %u", "Reassembled: %u   Total: %u")),
                          {uint64_t{r.filesDone}, uint64_t{r.totalFiles}}));
      break;
    case kProgressVideoFragments:
      line1_->SetText(Literal("正在扫描MTS视频数据，请耐心等待扫描结束！",
                              "Scanning for MTS video data. Please wait until the scan ends."));
      if (r.TotalSectors > 2048) bar(Percent(r.DoneSectors, r.TotalSectors));
      line2_->SetText(Fmt(S(Literal("扫描范围: %u(MB)/%u(MB) 发现MTS视频碎片数: %u",
                                    "Scan range: %u(MB)/%u(MB)   MTS video fragments found: %u")),
                          {Mib(std::min(r.DoneSectors, r.TotalSectors)), Mib(r.TotalSectors), uint64_t{r.FilesFound}}));
      break;
    case kProgressImaging: {
      // The summary with the time and rate; the bar counts what was tried.
      const ImagingFigures f = FiguresOf(r);
      line1_->SetText(Q(ImageSummary(f, S(Lang("ImageSummary")))) + QStringLiteral("   ") + Q(ElapsedText(r)));
      // Failed sectors count as progress too: with 60 read, 20 failed and 100 in total the bar
      // stands at 80.
      bar(Percent(f.ok + f.failed, f.total));
      line2_->SetText(Fmt(S(Lang("ImagingNow")), {SizeText(f.ok), SizeText(f.failed), SizeText(f.total),
                                                  uint64_t{f.SuccessRate()}}));
      break;
    }
    default:
      return;
  }
  update();
}

QString CScanProgressDlg::Line1() const { return line1_->text(); }
QString CScanProgressDlg::Line2() const { return line2_->text(); }
int CScanProgressDlg::BarValue() const { return bar_; }

void CScanProgressDlg::LayoutChildren(int w, int h) {
  const int cy = h / 2;
  // Leaves 70 pixels on the left for the animation and 240 on the right for the buttons. At a
  // width of 600 the text is 290 wide and ends at x = 360, while the pause button starts at 381. A
  // narrow panel still gets 40 pixels.
  const int textWidth = std::max(40, w - 240 - 70);
  line1_->setGeometry(70, cy - 26, textWidth, 20);
  line2_->setGeometry(70, cy + 6, textWidth, 20);
  const QRect right(w - 117, cy - 18, 102, 36);
  save_->setGeometry(right);
  stop_->setGeometry(right);
  pause_->setGeometry(right.left() - 12 - 90, cy - 18, 90, 36);
}

void CScanProgressDlg::paintEvent(QPaintEvent* event) {
  CSkinChildDialog::paintEvent(event);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(FromColorRef(kFrameColor));
  p.drawRect(rect().adjusted(0, 0, -1, -1));

  // The bar: 6 pixels high, centred, from x = 70 to 240 pixels before the right edge.
  const int cy = height() / 2;
  // Starts at the same x as the text lines and ends with them; the lower limit of 0 avoids a
  // negative width in a panel narrower than 310 pixels.
  const QRectF track(70, cy - 3, std::max(0, width() - 310), 6);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xE3, 0xE6, 0xEA));
  p.drawRoundedRect(track, 3, 3);
  if (bar_ > 0) {
    p.setBrush(palette::kAccent);
    p.drawRoundedRect(QRectF(track.left(), track.top(), track.width() * bar_ / 100.0, track.height()), 3, 3);
  }

  // The animation: frame n is the 48 x 48 cell at x = n * 48 of the strip.
  const QRect cell(9, cy - kAnimCell / 2, kAnimCell, kAnimCell);
  // The width test makes sure that even the last frame, which starts at x = 31 * 48 = 1488, lies
  // inside the image.
  if (!animation_.isNull() && animation_.width() >= kAnimCell * kAnimFrames) {
    p.drawImage(cell, animation_, QRect(frame_ * kAnimCell, 0, kAnimCell, kAnimCell));
  } else {
    // No strip in the skin: a drawn spinner of 12 dots.
    const QPointF c = QRectF(cell).center();
    for (int i = 0; i < 12; ++i) {
      // The dots sit 30 degrees apart, and each frame turns them by 11.25 degrees. 32 frames make
      // 360 degrees, so the wrap back to frame 0 shows no jump.
      const double a = (i * 30.0 + frame_ * 11.25) * M_PI / 180.0;
      const int age = (12 - i) % 12;
      QColor dot(0x2F, 0x80, 0xED);
      // While running, opacity falls from dot 1 (age 11, alpha 237) to dot 11 (age 1, alpha 67)
      // and dot 0 (age 0, alpha 50), which gives the ring a tail. Otherwise all dots have the same
      // pale tone.
      dot.setAlpha(JobStateNow() == kJobRunning ? 50 + age * 17 : 90);
      p.setBrush(dot);
      p.drawEllipse(QPointF(c.x() + 15 * std::cos(a), c.y() + 15 * std::sin(a)), 3.2, 3.2);
    }
  }
}

// ---------------------------------------------------------------------------
// Modal progress window

CProgressDlg::CProgressDlg(QWidget* parent, ProgressChannel& channel, std::atomic<int>& state)
    : CSkinDialogEx(parent), channel_(channel), state_(state) {
  setModal(true);
  ShowTitleButtons(false);
  SetTitle(Lang("ProcessInfo"));
  setWindowTitle(Lang("ProcessInfo"));
  setFixedSize(445, 190);
  for (auto*& l : labels_) {
    l = new CTransparentStatic({}, this);
    l->setTextFormat(Qt::PlainText);
    l->setFont(RoleFont("Dialog"));
    l->SetColors(QColor(0x20, 0x21, 0x24));
  }
  barWidget_ = new QWidget(this);
  // The bar is a plain QWidget without a paint method of its own; eventFilter draws it when its
  // paint event arrives.
  barWidget_->installEventFilter(this);
  barWidget_->hide();
  exit_ = new CSkinButton(Lang("Exit"), this);
  exit_->SetImages("Btn/BtnNormal_tutorial.bmp", "Btn/BtnOver_tutorial.bmp", "Btn/BtnDown_tutorial.bmp");
  exit_->setFont(RoleFont("Dialog"));
  exit_->hide();
  connect(exit_, &QAbstractButton::clicked, this, [this] { OnExit(); });
  timer_.setInterval(100);
  connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
  timer_.start();
  gOpenWindow = this;
}

CProgressDlg::~CProgressDlg() {
  if (gOpenWindow == this) gOpenWindow = nullptr;
}

CProgressDlg* CProgressDlg::Current() { return gOpenWindow; }

// Places the controls for one kind of record. Without a bar the text starts at y = 45, where the
// bar would be; with one it starts at 70, and its four rows of 20 end at 150, just where the Exit
// button begins.
void CProgressDlg::LayOut(int kind) {
  kind_ = kind;
  const bool noBar = kind == 1 || kind == 5 || kind == 6 || kind == kProgressStatus;
  const int top = noBar ? 45 : 70;
  for (int i = 0; i < 4; ++i) labels_[i]->setGeometry(17, top + 20 * i, 411, 20);
  labels_[4]->hide();
  barWidget_->setGeometry(17, 45, 411, 20);
  barWidget_->setVisible(!noBar);
  exit_->setGeometry(360, 150, 70, 25);
  exit_->show();
}

void CProgressDlg::LayoutChildren(int, int) {
  // Until a record has set a kind there is no arrangement to repeat, so the bar and Exit stay
  // hidden.
  if (kind_) LayOut(kind_);
}

void CProgressDlg::ShowRecord(const ScanProgress& r) {
  if (r.kind == kProgressNone) return;
  // Rearranged only when the kind changes, not for each record.
  if (r.kind != kind_) LayOut(r.kind);
  QString title;
  QString l[4];
  auto bar = [this](int percent) {
    if (percent >= 0) bar_ = percent;
  };
  switch (r.kind) {
    case kProgressParse:
      title = Lang("WaitParseData");
      l[0] = Fmt("%s:  %u     %s:  %u", {L("FindFileNum"), uint64_t{r.filesFound}, L("DirFind"), uint64_t{r.dirsFound}});
      break;
    case kProgressScan: {
      title = Lang("WaitScanData");
      if (r.TotalSectors > 2048) bar(Percent(r.DoneSectors, r.TotalSectors));
      l[0] = Fmt("%s: %u(MB)/%u(MB)     %s: %u     ", {L("ScanRange"), Mib(std::min(r.DoneSectors, r.TotalSectors)),
                                                       Mib(r.TotalSectors), L("FindFileNum"), uint64_t{r.FilesFound}});
      l[1] = Q(ElapsedText(r));
      // The lines with counters show technical names and are not translated.
      const auto& c = r.counters;
      l[2] = Fmt("Ebr: %u     Fat dbr: %u     Ntfs dbr: %u     Exfat dbr: %u ",
                 {uint64_t{c[kCountEbr]}, uint64_t{c[kCountFatBoot]}, uint64_t{c[kCountNtfsBoot]},
                  uint64_t{c[kCountExfatBoot]}});
      l[3] = Fmt("File record: %u     Fat dir: %u     Ntfs dir: %u     Exfat dir: %u ",
                 {uint64_t{c[kCountFileRecords]}, uint64_t{c[kCountFatDirSectors]}, uint64_t{c[kCountIndexRecords]},
                  uint64_t{c[kCountExfatDirEntries]}});
      break;
    }
    case kProgressRecover: {
      title = Lang("WaitRecoverData");
      const uint64_t totalMb = r.totalBytes >> 20, doneMb = r.bytesWritten >> 20;
      // Uses MiB when there is at least one, otherwise bytes. A total of 500,000 bytes is 0 MiB;
      // with 250,000 written the byte figures still give 50 percent.
      bar(totalMb ? Percent(doneMb, totalMb) : Percent(r.bytesWritten, r.totalBytes));
      l[0] = Q(r.currentName);
      l[1] = Fmt("%s(MB):  %u / %u", {L("TotalCopyData"), doneMb, totalMb});
      l[2] = Fmt("%s:  %u / %u", {L("NumberOfFiles"), uint64_t{r.filesDone}, uint64_t{r.totalFiles}});
      l[3] = Fmt("%s(MB):  %u / %u", {L("CurrCopyData"), r.currentWritten >> 20, r.currentSize >> 20});
      break;
    }
    case kProgressPrepare:
      title = Lang("WaitPrepairData");
      bar(Percent(r.DoneSectors, r.TotalSectors));
      l[0] = Q(r.text);
      break;
    case kProgressPartInfo:
      // Volumes are named by where they are mounted, not by a drive letter.
      title = Lang("WaitGetPartInfo");
      l[0] = Fmt("%s:  %u", {L("FindPartNum"), uint64_t{r.volumesFound}});
      l[1] = Fmt("%s:  %s", {L("CurrPart"), r.title});
      l[2] = Fmt("%s:  %s", {L("PartFormat"), r.text});
      l[3] = Fmt("%s:  %s", {L("PartVolume"), r.third});
      break;
    case 6:
      // A read error: the sector in DoneSectors, the length in TotalSectors.
      title = Lang("ReadDevErr");
      l[0] = Fmt("%s:  %s", {L("ReadDevInfo"), r.text});
      l[1] = Fmt("%s:  %llu        %s:  %llu  ", {L("Address"), r.DoneSectors, L("Size"), r.TotalSectors});
      break;
    case 7:
    case 8:
    case 9:
      title = Lang(r.kind == 7 ? "ReadSectorInfo" : r.kind == 8 ? "SaveSectorInfo" : "HandSectorInfo");
      bar(Percent(r.DoneSectors, r.TotalSectors));
      l[0] = Fmt("%s: %u / %u", {L("SectorInfo"), r.DoneSectors, r.TotalSectors});
      break;
    case kProgressStatus:
      title = Q(r.title);
      l[0] = Q(r.text);
      l[1] = Q(r.third);
      break;
    default:
      return;
  }
  SetTitle(title);
  setWindowTitle(title);
  // All four lines are written each time, so text from an earlier kind can't remain in a line that
  // the new one leaves empty.
  for (int i = 0; i < 4; ++i) {
    lines_[i] = l[i];
    labels_[i]->SetText(l[i]);
  }
  barWidget_->update();
}

bool CProgressDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == barWidget_ && event->type() == QEvent::Paint) {
    QPainter p(barWidget_);
    p.setRenderHint(QPainter::Antialiasing);
    // Takes 5.5 pixels off the top and bottom of the 20-pixel widget, which leaves a bar 9 pixels
    // high.
    const QRectF r = QRectF(barWidget_->rect()).adjusted(0.5, 5.5, -0.5, -5.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xE3, 0xE6, 0xEA));
    p.drawRoundedRect(r, 4, 4);
    if (bar_ > 0) {
      p.setBrush(palette::kAccent);
      p.drawRoundedRect(QRectF(r.left(), r.top(), r.width() * bar_ / 100.0, r.height()), 4, 4);
    }
    // Reports the paint event as handled, so the widget's own painting doesn't follow.
    return true;
  }
  return CSkinDialogEx::eventFilter(watched, event);
}

QString CProgressDlg::Line(int i) const { return i >= 0 && i < 5 ? lines_[i] : QString(); }
int CProgressDlg::BarValue() const { return bar_; }
// Asks for the bar's own flag, which LayOut sets, and so doesn't depend on the window being on
// screen.
bool CProgressDlg::BarShown() const { return !barWidget_->isHidden(); }

void CProgressDlg::Tick() {
  // The window closes itself only after the shared state has reached kJobStop or a later value.
  // The first tick that sees this starts the clock and a later one closes, so the last text stays
  // readable for a moment.
  if (state_.load() >= kJobStop) {
    // Stopped or finished: close about 200 ms later, record or not.
    if (!endSeen_.isValid()) endSeen_.start();
    else if (endSeen_.elapsed() >= 200) {
      timer_.stop();
      // Calls the base class's accept directly; reject is no way out here, since it is overridden
      // to request a stop.
      QDialog::accept();
    }
    return;
  }
  // Takes one record per tick, ten times a second at most.
  ScanProgress r;
  if (channel_.Take(r)) ShowRecord(r);
}

void CProgressDlg::OnExit() {
  int running = kJobRunning;
  // Exchanges only a running or paused state for stop. A plain store could overwrite a finished
  // state that the worker sets at the same moment. Each exchange needs its own expected value,
  // because a failed one writes the actual state into it.
  if (!state_.compare_exchange_strong(running, kJobStop)) {
    int paused = kJobPaused;
    state_.compare_exchange_strong(paused, kJobStop);
  }
  // One request is enough; the window stays open until Tick sees the new state.
  exit_->setEnabled(false);
}

void CProgressDlg::OnCloseRequest() { OnExit(); }
// QDialog calls reject for the Escape key, so that key too asks the worker to stop instead of
// closing the window at once.
void CProgressDlg::reject() { OnExit(); }

// ---------------------------------------------------------------------------

int RunWithProgress(QWidget* parent, ProgressChannel& channel,
                    const std::function<void(std::atomic<int>& state)>& worker) {
  // The worker and the window both refer to these locals, so the function may not return before
  // the thread has been joined.
  std::atomic<int> state{kJobRunning};
  std::atomic<bool> done{false};
  struct Scope {
    // Counted in a constructor and destructor so that every way out of the function gives the
    // channel back to the panel. A counter, unlike a flag, also allows nested operations.
    Scope() { ++gModalOperations; }
    ~Scope() { --gModalOperations; }
  } scope;
  std::thread thread([&] {
    worker(state);
    // Separate from state, which can already say stop while the worker is still cleaning up. Only
    // this flag means that the worker has returned.
    done = true;
  });
  // Waits for cond while timers and queued calls go on (user input waits).
  auto waitFor = [&](const std::function<bool()>& cond) {
    // Tested first, so that work already done starts no event loop.
    if (cond()) return;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (cond()) loop.quit();
    });
    poll.start(10);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
  };
  // Short work ends before a window would only flash.
  QElapsedTimer since;
  since.start();
  // Work that takes 120 ms ends this wait without a window; work that takes longer than 300 ms
  // gets one.
  waitFor([&] { return done.load() || state.load() >= kJobStop || since.elapsed() >= 300; });
  if (!done.load() && state.load() < kJobStop) {
    CProgressDlg window(parent, channel, state);
    window.exec();
  }
  // After Exit the worker winds down; the interface keeps drawing meanwhile.
  waitFor([&] { return done.load(); });
  thread.join();
  // Read after the join, so the worker can't change it any more. A stop that was requested is
  // returned as it stands, which lets the caller tell it from a finished run.
  int s = state.load();
  if (s == kJobRunning) s = kJobFinished;  // the worker returned without saying so
  return s;
}

}  // namespace kestrun::ui
