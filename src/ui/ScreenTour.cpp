#include "ui/ScreenTour.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "app/Session.h"
#include "engine/ScanJob.h"
#include "ui/BitMenuDlg.h"
#include "ui/DevSelDlg.h"
#include "ui/FdrexDlg.h"
#include "ui/PreviewDlg.h"
#include "ui/PreviewService.h"
#include "content/FileTypes.h"
#include "content/preview/PreviewText.h"
#include "ui/MainWindow.h"
#include "engine/ScanTypes.h"
#include "ui/ScanDialogs.h"
#include "ui/ScanFlow.h"
#include "ui/FixSaveDataDlg.h"
#include "ui/ScanParamDlg.h"
#include "ui/ScanProgressDlg.h"
#include "ui/ScanSaveDlg.h"
#include "ui/UiServices.h"

namespace kestrun::ui {

ScreenTour::ScreenTour(CKestrunDlg& window, QString outDir, QString source)
    : QObject(&window), window_(window), outDir_(std::move(outDir)), source_(std::move(source)) {}

void ScreenTour::Start() {
  QDir().mkpath(outDir_);
  QTimer::singleShot(500, this, [this] {
    Run();
    std::fprintf(stderr, "kestrun: %d pictures in %s\n", saved_, qPrintable(outDir_));
    QApplication::exit(saved_ > 0 ? 0 : 1);
  });
}

void ScreenTour::Wait(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

bool ScreenTour::WaitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    Wait(50);
  }
  return true;
}

void ScreenTour::ShotWindow(const QString& name) {
  Wait(300);
  const QString path = outDir_ + QLatin1Char('/') + name + QStringLiteral(".png");
  // From the screen, as the user sees it (the window's outline cut).
  QScreen* screen = window_.screen() ? window_.screen() : QGuiApplication::primaryScreen();
  const QRect g = window_.frameGeometry();
  QPixmap pic = screen ? screen->grabWindow(0, g.x(), g.y(), g.width(), g.height()) : QPixmap();
  if (pic.isNull()) pic = window_.grab();
  if (pic.save(path)) ++saved_;
  else std::fprintf(stderr, "kestrun: cannot save %s\n", qPrintable(path));
}

void ScreenTour::ShotModal(const QString& name, const std::function<void()>& open, bool accept) {
  const QString path = outDir_ + QLatin1Char('/') + name + QStringLiteral(".png");
  // The dialog's own event loop runs the timer; the picture is of the whole
  // screen, so the dialog is seen over the window as a user sees it.
  auto* poll = new QTimer(this);
  QElapsedTimer shown;
  bool taken = false;
  poll->setInterval(100);
  connect(poll, &QTimer::timeout, this, [this, path, &shown, &taken, accept] {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    // A message that follows the dialog pictured (how a save went) is answered too.
    if (taken) {
      if (auto* dlg = qobject_cast<QDialog*>(modal)) accept ? dlg->accept() : dlg->reject();
      else modal->close();
      return;
    }
    if (!shown.isValid()) {
      shown.start();
      return;
    }
    if (shown.elapsed() < 400) return;
    taken = true;
    QScreen* screen = modal->screen() ? modal->screen() : QGuiApplication::primaryScreen();
    QPixmap pic = screen ? screen->grabWindow(0) : modal->grab();
    if (pic.isNull()) pic = modal->grab();
    if (pic.save(path)) ++saved_;
    if (auto* dlg = qobject_cast<QDialog*>(modal)) accept ? dlg->accept() : dlg->reject();
    else modal->close();
  });
  poll->start();
  open();
  poll->stop();
  poll->deleteLater();
}

void ScreenTour::Run() {
  window_.ShowMenuPage();
  ShotWindow(QStringLiteral("01-mode-menu"));
  window_.MenuPage()->ClickModeButton(1126);
  ShotWindow(QStringLiteral("02-mode-menu-imaging"));
  window_.MenuPage()->ClickModeButton(1120);

  window_.SelectMode(1);
  if (!source_.isEmpty()) window_.DevicePage()->AddSourceTile(source_);
  ShotWindow(QStringLiteral("03-device-page"));

  ShotModal(QStringLiteral("04-message-box"), [] {
    AskUser(Lang("SureQuit"), Lang("Exit"), Lang("Cancel"), true);
  });
  if (auto region = window_.DevicePage()->GetSelection(false)) {
    PartInfo r = *region;
    Session& session = UiServices::CurrentSession();
    ShotModal(QStringLiteral("05-scan-parameters"),
              [&] { RunScanParamDialog(&window_, r, session.engine(), session.catalogue()); });
  }
  ShotModal(QStringLiteral("06-video-format"), [this] { AskVideoKind(&window_); });
  ShotModal(QStringLiteral("07-image-parameters"), [this] { RunImageParamDialog(&window_); });

  if (source_.isEmpty()) return;
  // A scan of the source: the panel while it runs (held by a pause so the
  // picture shows it), then the results.
  bool finished = false;
  connect(window_.Flow(), &ScanFlow::scanFinished, this, [&finished] { finished = true; });
  window_.Flow()->StartScan(false);
  Session& session = UiServices::CurrentSession();
  if (session.engine().CurrentJob()) {
    CScanProgressDlg* panel = window_.BrowserPage()->Panel();
    panel->Pause();
    ShotWindow(QStringLiteral("08-scanning"));
    // Save progress: the records written, then how it went.
    ShotModal(QStringLiteral("08b-save-progress"), [panel] { panel->SaveProgress(); });
    panel->Continue();
  }
  if (!WaitFor([&finished] { return finished; }, 300000)) return;
  // Everything ticked, as a user who wants it all back would.
  for (uint32_t slot = kFirstPartitionSlot; slot < session.store().Count(); ++slot)
    session.store().SetCheckState(slot, kRootId, 1, true);
  window_.BrowserPage()->ResultsReady();
  ShotWindow(QStringLiteral("09-results"));
  PreviewLeg();

  QTemporaryDir to;
  ShotModal(QStringLiteral("10-recovery-report"), [this, &to] {
    window_.Flow()->RecoverCheckedTo(&window_, to.path());
  });
  SavesLeg();
  VideoLeg();
  ImagingLeg();
  ShotModal(QStringLiteral("11-quit-question"), [this] { window_.close(); });
}

void ScreenTour::ShotScreen(const QString& name) {
  Wait(300);
  const QString path = outDir_ + QLatin1Char('/') + name + QStringLiteral(".png");
  QScreen* screen = window_.screen() ? window_.screen() : QGuiApplication::primaryScreen();
  QPixmap pic = screen ? screen->grabWindow(0) : window_.grab();
  if (pic.save(path)) ++saved_;
  else std::fprintf(stderr, "kestrun: cannot save %s\n", qPrintable(path));
}

void ScreenTour::PreviewLeg() {
  CFdrexDlg* page = window_.BrowserPage();
  Session& session = UiServices::CurrentSession();
  ResultStore& store = session.store();
  // The first photo, text and other file of the partitions, by node.
  uint32_t photoSlot = 0, photoId = 0, textSlot = 0, textId = 0, otherSlot = 0, otherId = 0;
  for (uint32_t slot = kFirstPartitionSlot; slot < store.Count(); ++slot) {
    const PartInfo& p = store.Slot(slot);
    for (uint32_t id = 1; id < p.nodeCount; ++id) {
      const FileNode* n = store.GetStoreNode(slot, id);
      if (!n || n->IsDirectory() || n->size == 0) continue;
      if (!photoId && n->typeId == kTypeJpg) photoSlot = slot, photoId = id;
      else if (!textId && IsTextType(n->typeId)) textSlot = slot, textId = id;
      else if (!otherId && n->typeId != kTypeJpg) otherSlot = slot, otherId = id;
    }
  }
  // Without a plain text file, a document that opens on its text.
  for (uint32_t slot = kFirstPartitionSlot; !textId && slot < store.Count(); ++slot)
    for (uint32_t id = 1; !textId && id < store.Slot(slot).nodeCount; ++id)
      if (const FileNode* n = store.GetStoreNode(slot, id); n && !n->IsDirectory() && n->size && OpensInTextMode(n->typeId) &&
                                                            !(slot == otherSlot && id == otherId))
        textSlot = slot, textId = id;
  if (photoId) {
    const FileNode* n = store.GetStoreNode(photoSlot, photoId);
    page->ShowFolder(photoSlot, n->parentId);
    page->SetIconMode(true);
    PreviewService* previews = page->Previews();
    Wait(200);
    if (previews) WaitFor([previews] { return previews->Worker().Queued() == 0; }, 20000);
    Wait(300);
    ShotWindow(QStringLiteral("09b-thumbnails"));
  }
  CPreviewDlg* preview = page->PreviewWindow();
  if (!preview) return;
  const auto shotPreview = [&](uint32_t slot, uint32_t id, const QString& name, bool hex) {
    if (!id) return;
    page->OpenPreview(slot, id);
    if (name.endsWith(QLatin1String("picture"))) ShotScreen(QStringLiteral("09c-preview-waiting"));
    WaitFor([preview] { return !preview->Waiting(); }, 20000);
    if (hex) preview->Content()->ShowHex();
    ShotScreen(name);
  };
  shotPreview(photoSlot, photoId, QStringLiteral("09d-preview-picture"), false);
  shotPreview(photoSlot, photoId, QStringLiteral("09e-preview-picture-hex"), true);
  shotPreview(textSlot, textId, QStringLiteral("09f-preview-text"), false);
  shotPreview(otherSlot, otherId, QStringLiteral("09g-preview-other"), false);
  preview->hide();
  // The grid of a folder of documents: their first lines, or their icons.
  if (textId) {
    page->ShowFolder(textSlot, store.GetStoreNode(textSlot, textId)->parentId);
    page->SetIconMode(true);
    if (PreviewService* previews = page->Previews())
      WaitFor([previews] { return previews->Worker().Queued() == 0; }, 20000);
    Wait(300);
    ShotWindow(QStringLiteral("09h-thumbnails-documents"));
  }
  page->SetIconMode(false);
}

void ScreenTour::SavesLeg() {
  // The saved scans (the one saved above, and those tools/screens.sh made),
  // as the device page's tile opens them, and the change of device of one.
  window_.SelectMode(kModeDeep);
  Session& session = UiServices::CurrentSession();
  CDevSelDlg* page = window_.DevicePage();
  std::vector<PartInfo> known = page->AllRegions();
  known.insert(known.end(), page->Devices().begin(), page->Devices().end());
  ShotModal(QStringLiteral("16-saved-scans"), [&] {
    ChooseScanSave(&window_, session.saves(), known, page->Devices(), page->AllRegions());
  });
  const auto saves = SavesNewestFirst(session.saves());
  if (saves.empty()) return;
  ShotModal(QStringLiteral("17-change-device"),
            [&] { ChooseFixTarget(&window_, saves.front(), page->Devices(), page->AllRegions()); });
}

void ScreenTour::ImagingLeg() {
  window_.ShowMenuPage();
  // Imaging lists USB devices; where there is none, the page says so first.
  ShotModal(QStringLiteral("18-imaging-no-usb"), [this] {
    window_.SelectMode(kModeImaging);
    Wait(2000);
  });
  window_.DevicePage()->AddSourceTile(source_);
  ShotWindow(QStringLiteral("19-imaging-device-page"));
  QTemporaryDir folder;
  // The parameter dialog as it opens for the start, with a folder chosen,
  // then OK; the imaging panel while it runs; the final message.
  auto* fill = new QTimer(this);
  fill->setInterval(100);
  connect(fill, &QTimer::timeout, this, [this, fill, &folder] {
    auto* dlg = qobject_cast<CDevImageParamDlg*>(QApplication::activeModalWidget());
    if (!dlg || !dlg->isVisible()) return;
    fill->stop();
    dlg->SetFolder(folder.path());
    Wait(400);
    const QString path = outDir_ + QStringLiteral("/20-imaging-parameters.png");
    QScreen* screen = dlg->screen() ? dlg->screen() : QGuiApplication::primaryScreen();
    QPixmap pic = screen ? screen->grabWindow(0) : dlg->grab();
    if (pic.isNull()) pic = dlg->grab();
    if (pic.save(path)) ++saved_;
    if (dlg->Apply()) dlg->accept();
    else dlg->reject();
  });
  fill->start();
  Session& session = UiServices::CurrentSession();
  window_.Flow()->StartScan(false);
  fill->stop();
  ShotModal(QStringLiteral("22-imaging-finished"), [this, &session] {
    CScanProgressDlg* panel = window_.BrowserPage()->Panel();
    if (WaitFor([panel] { return !panel->Line2().isEmpty(); }, 10000)) {
      panel->Pause();
      ShotWindow(QStringLiteral("21-imaging"));
      panel->Continue();
    }
    WaitFor([&session] {
      ScanJob* job = session.engine().CurrentJob();
      return !job || job->WaitForEnd(std::chrono::milliseconds(0));
    }, 300000);
  }, true);
  fill->deleteLater();
  Wait(500);
  ShotWindow(QStringLiteral("23-imaging-back-to-devices"));
}

void ScreenTour::VideoLeg() {
  const QString video = qEnvironmentVariable("KESTRUN_TOUR_VIDEO");
  if (video.isEmpty()) return;
  window_.ShowMenuPage();
  // Cards are looked for on the USB bus; where there is none, the page says so first.
  ShotModal(QStringLiteral("12-video-no-card"), [this] {
    window_.SelectMode(kModeVideo);
    Wait(2000);
  });
  window_.DevicePage()->AddSourceTile(video);
  ShotWindow(QStringLiteral("13-video-device-page"));
  bool finished = false;
  connect(window_.Flow(), &ScanFlow::scanFinished, this, [&finished] { finished = true; });
  // The format dialog as it opens for the scan, then the scan with every format.
  ShotModal(QStringLiteral("14-video-format-for-scan"), [this] { window_.Flow()->StartScan(false); }, true);
  if (!WaitFor([&finished] { return finished; }, 300000)) return;
  window_.BrowserPage()->ResultsReady();
  ShotWindow(QStringLiteral("15-video-results"));
}

}  // namespace kestrun::ui
