#include "ui/ScanFlow.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>
#include <QEventLoop>
#include <QTimer>
#include <chrono>

#include "base/Exit.h"
#include "base/StrFormat.h"
#include "engine/ScanJob.h"
#include "platform/BlockDevice.h"
#include "ui/BootMedium.h"
#include "ui/DevSelDlg.h"
#include "ui/FdrexDlg.h"
#include "ui/MainWindow.h"
#include "ui/ScanDialogs.h"
#include "ui/ScanProgressDlg.h"
#include "ui/UiServices.h"

namespace kestrun::ui {

namespace {

// Runs fn on the interface thread; from another thread the caller waits.
template <typename Fn>
void OnUiThread(QObject* context, Fn fn) {
  if (QThread::currentThread() == context->thread()) {
    fn();
    return;
  }
  QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

}  // namespace

QString RecoveryEndText(RecoveryWriter& writer) {
  QString text = Q(writer.EndReport());
  const RecoveryReport& r = writer.Report();
  if (r.damaged + r.notWritten == 0) return text;
  text += QStringLiteral("\\n") +
          Q(FormatText(S(Lang("RecoverVerdictInfo")), {uint64_t{r.whole}, uint64_t{r.damaged}, uint64_t{r.notWritten}}));
  constexpr size_t kListed = 5;
  for (size_t i = 0; i < r.problems.size() && i < kListed; ++i) {
    const FileResult& f = r.problems[i];
    const char* key = f.outcome == FileOutcome::kDamaged ? "RecoverDamagedItem" : "RecoverNotWrittenItem";
    text += QStringLiteral("\\n") + Q(FormatText(S(Lang(key)), {f.path}));
  }
  if (r.problems.size() > kListed)
    text += QStringLiteral("\\n") + Q(FormatText(S(Lang("RecoverMoreItems")), {uint64_t{r.problems.size() - kListed}}));
  // An empty line before what follows (the output folder).
  return text + QStringLiteral("\\n");
}

ScanFlow::ScanFlow(CKestrunDlg& window) : QObject(&window), window_(window) {
  UiServices::CurrentSession().SetEvents(this);
  // A scan stopped by the user builds no results: the disk is no longer read.
  // The browser goes back only once its scan was stopped or had ended.
  connect(window.BrowserPage()->Panel(), &CScanProgressDlg::stopped, this, [this] { sleep_.Release(); });
  connect(window.BrowserPage(), &CFdrexDlg::backRequested, this, [this] { sleep_.Release(); });
}

void ScanFlow::StopForExit() {
  closing_ = true;
  Session& session = UiServices::CurrentSession();
  ScanJob* job = session.engine().CurrentJob();
  if (!job) return;
  job->Stop();
  // The scan's threads may be waiting for this thread (a question on their
  // way out is answered "no" now): serve them while they end.
  QEventLoop loop;
  while (!job->WaitForEnd(std::chrono::milliseconds(20))) {
    QTimer::singleShot(30, &loop, &QEventLoop::quit);
    loop.exec();
  }
  session.engine().FinishJob();
  sleep_.Release();
}

ScanFlow::~ScanFlow() {
  closing_ = true;
  Session& session = UiServices::CurrentSession();
  if (ScanJob* job = session.engine().CurrentJob()) job->Stop();
  session.engine().FinishJob();
  session.SetEvents(nullptr);
}

bool ScanFlow::Scanning() const {
  ScanJob* job = UiServices::CurrentSession().engine().CurrentJob();
  return job && !job->WaitForEnd(std::chrono::milliseconds(0));
}

void ScanFlow::StartScan(bool ask) {
  if (starting_) return;  // a second double-click while the first is asked about
  if (Scanning()) {
    AskUser(Lang("WaitHandLastData"));
    return;
  }
  starting_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{starting_};
  std::optional<PartInfo> region = window_.DevicePage()->GetSelection(ask);
  if (!region) return;
  Session& session = UiServices::CurrentSession();
  // A saved scan goes on in its own mode, video kind and range.
  const bool resuming = !region->scanSavePath.empty();
  int mode = resuming ? window_.DevicePage()->ScanSaveMode() : window_.Mode();
  // The trash is scanned as an emptied trash on its volume: its files, and
  // what was deleted from it.
  if (!resuming && region->sourceKind == kSourceRecycleBin) mode = kModeRecycleEmptied;
  scanMode_ = mode;
  if (mode == kModeInstaller) {
    InstallBootMedium(&window_, *region);
    return;
  }
  if (mode == kModeVideo && resuming) {
    videoKind_ = static_cast<int>(region->videoKind);
  } else if (mode == kModeVideo) {
    const std::optional<int> kind = AskVideoKind(&window_);
    if (!kind) return;
    videoKind_ = *kind;
    region->videoKind = static_cast<uint32_t>(*kind);
  }
  if (mode == kModeImaging) {
    if (!RunImageParamDialog(&window_, &*region, &session.engine())) return;
    ImageSettings& imaging = session.engine().imaging;
    imaging.programName = S(SoftCfg("ProName"));
    imaging.commandLine = "kestrun, imaging " + region->devicePath;
    imaging.showFinalMessage = true;
  } else if (!resuming && window_.DevicePage()->ParamPageOn() &&
      !RunScanParamDialog(&window_, *region, session.engine(), session.catalogue()))
    return;
  session.engine().FinishJob();  // the previous scan's threads are done
  deviceTitle_ = Q(region->title);
  region_ = *region;
  window_.BrowserPage()->Panel()->ResetPanel(mode);
  window_.ShowBrowserPage(CFdrexDlg::kScanning);
  sleep_.Hold();
  if (!session.StartScan(*region, mode)) {
    sleep_.Release();
    AskUser(Lang("OpenFileFailed") + QStringLiteral(" ") + Q(region->title));
    window_.ShowDevicePage();
  }
}

void ScanFlow::ResultsBuilding(ScanJob&) {
  QMetaObject::invokeMethod(&window_, [this] { window_.BrowserPage()->ResultsBuilding(); }, Qt::QueuedConnection);
}

void ScanFlow::ResultsReady(ScanJob&) {
  QMetaObject::invokeMethod(this, [this] { BuildAndShowResults(); }, Qt::QueuedConnection);
}

void ScanFlow::BuildAndShowResults() {
  Session& session = UiServices::CurrentSession();
  // A stop that came after the results were announced wins: the user has
  // gone back to the device page.
  ScanJob* current = session.engine().CurrentJob();
  if (closing_ || !current || current->JobState() == kJobStop || !window_.BrowserPage()->isVisible()) return;
  const int mode = scanMode_;
  session.engine().progress.Reset();
  session.engine().PublishStatus(S(Lang("ProcessInfo")), S(Lang("WaitParseData")));
  RunWithProgress(&window_, session.engine().progress, [&session, mode](std::atomic<int>& state) {
    if (ScanJob* job = session.engine().CurrentJob()) job->WaitForEnd(std::chrono::hours(24));
    session.BuildResults(session.ScanPartitions(), mode, Selection::kNone);
    state = 3;
  });
  sleep_.Release();
  window_.BrowserPage()->ResultsReady();
  window_.ShowBrowserPage(CFdrexDlg::kFinished);
  emit scanFinished();
}

bool ScanFlow::DeviceLost(ScanJob& job) {
  if (closing_ || ProgramExiting()) return false;
  bool retry = false;
  OnUiThread(this, [&] {
    if (closing_) return;
    CScanProgressDlg* panel = window_.BrowserPage()->Panel();
    panel->Pause();
    // A descriptor the disk service gave for the device that went reads
    // nothing now; the device that comes back is asked for anew.
    platform::ForgetAdoptedDevice(region_.devicePath);
    retry = AskUser(Lang("UsbNeedRetry") + QStringLiteral(" ") + deviceTitle_, Lang("Retry"), Lang("Cancel"));
    if (retry && !window_.DevicePage()->EnsureReadable(region_)) retry = false;
    if (retry) {
      panel->Continue();
    } else {
      panel->SetWaitingForDevice(true);
      job.SetWaitingForDevice(true);  // looked for again once a second
    }
  });
  return retry;
}

bool ScanFlow::ReadsFailing(ScanJob& job, uint64_t chunks) {
  if (closing_ || ProgramExiting()) return false;
  return EngineEvents::ReadsFailing(job, chunks);
}

void ScanFlow::LivePartition(ScanJob&, const PartInfo&) {
  QMetaObject::invokeMethod(&window_, [this] {
    if (window_.BrowserPage()->PageStateNow() == CFdrexDlg::kScanning) window_.ShowBrowserPage(CFdrexDlg::kLive);
    window_.BrowserPage()->LiveResultsChanged();
  }, Qt::QueuedConnection);
}

bool ScanFlow::RecoverChecked(QWidget* parent) {
  const QString start = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  const QString to = chooseFolder_ ? chooseFolder_(parent) : QFileDialog::getExistingDirectory(parent, Lang("SelPath"), start);
  if (to.isEmpty()) return false;
  return RecoverCheckedTo(parent, to);
}

bool ScanFlow::RecoverCheckedTo(QWidget* parent, const QString& destination) {
  Session& session = UiServices::CurrentSession();
  RecoveryWriter& writer = session.writer();
  uint32_t files = 0;
  uint64_t bytes = 0;
  writer.CountSelected(files, bytes);
  if (files == 0) {
    AskUser(Lang("SelAndSave"));
    return false;
  }
  // A refused destination has been explained to the user by the writer.
  if (!session.StartRecovery(S(destination), kKeepWrittenPart)) return false;
  sleep_.Hold();
  const int state = RunWithProgress(parent, session.engine().progress, [&session](std::atomic<int>& st) {
    while (!session.WaitRecovery(std::chrono::milliseconds(100)))
      if (st.load() == 2) session.StopRecovery();
    st = 3;
  });
  (void)state;
  const RecoveryReport& report = session.FinishRecovery();
  sleep_.Release();
  QString text = RecoveryEndText(writer);
  const QString folder = Q(writer.LastOutputFolder());
  if (!folder.isEmpty() && report.whole + report.damaged > 0) {
    text += QStringLiteral("\\n") + folder;
    if (AskUser(text, Lang("GoRecoveryFolder"), Lang("Close"), true))
      QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
  } else {
    AskUser(text);
  }
  const bool ok = report.whole + report.damaged > 0;
  emit recoveryFinished(report.AllWhole());
  return ok;
}

}  // namespace kestrun::ui
