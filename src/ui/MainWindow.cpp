/*
 * Holds the mode menu, the device list and the result browser in one window and switches between
 * them. SelectMode prepares the device page for a mode; a start request from there goes to flow_,
 * and the browser's back request returns to the devices. Timers work beside this: one spreads
 * early work over the first fifteen seconds, two merge device notices into a refresh and perhaps a
 * resumed scan, and one ends the brief stay on top. For certain brands a counter in the settings
 * rises at start and is cleared on a confirmed quit, so a later start can tell how earlier runs
 * ended.
 */
#include "ui/MainWindow.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <algorithm>

#include "app/Session.h"
#include "base/Exit.h"
#include "base/ReportEvent.h"
#include "base/Version.h"
#include "config/AppServices.h"
#include "config/Settings.h"
#include "engine/ScanJob.h"
#include "platform/desktop/UsbMonitor.h"
#include "results/RecoveryWriter.h"
#include "ui/AboutDlg.h"
#include "ui/BitMenuDlg.h"
#include "ui/CrashHandler.h"
#include "ui/DevSelDlg.h"
#include "ui/FdrexDlg.h"
#include "ui/ScanFlow.h"
#include "ui/ScanProgressDlg.h"
#include "ui/SplashWnd.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/Palette.h"

namespace kestrun::ui {

namespace {

// The settings stay owned by the application services; the result is null until those are ready,
// and callers must check it.
Settings* ProgramSettings() {
  return UiServices::Ready() ? UiServices::App().settings.get() : nullptr;
}

// A plain application icon: the accent square with a white drive outline.
QIcon ProgramIcon() {
  QIcon icon;
  // Drawn anew at each size instead of scaled, with all measures as shares of the size: the
  // outline is about 1.1 pixels wide at 16 and 9.1 at 128.
  for (int size : {16, 32, 64, 128}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(palette::kAccent);
    p.drawRoundedRect(QRectF(0, 0, size, size), size * 0.22, size * 0.22);
    p.setPen(QPen(Qt::white, std::max(1.0, size / 14.0)));
    p.setBrush(Qt::NoBrush);
    const QRectF drive(size * 0.2, size * 0.3, size * 0.6, size * 0.4);
    p.drawRoundedRect(drive, size * 0.06, size * 0.06);
    p.drawLine(QPointF(drive.left(), drive.center().y() + size * 0.04), QPointF(drive.right(), drive.center().y() + size * 0.04));
    // The painter must let go of the pixmap before the icon takes it.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace

// An exact, case-sensitive match; for other brands UpdateRunState neither counts nor reports.
bool RunStateBrand(const QString& brand) {
  for (const char* b : {"Norvane", "Ostrela", "Veltrane", "Caldrix"})
    if (brand == QLatin1String(b)) return true;
  return false;
}

// Keeps a one-character count of starts without an orderly end. A start turns "2" into "3" and
// stops rising at "9"; an orderly end writes "0". A missing value or one of another length
// restarts at "1" on a start and "0" on an end. Returns what was written.
std::string UpdateRunInfo(Settings& settings, bool starting) {
  const std::optional<std::string> now = settings.ReadValue("RunInfo");
  std::string next;
  if (!now || now->size() != 1) next = starting ? "1" : "0";
  else if (!starting) next = "0";
  else next = (*now)[0] < '9' ? std::string(1, static_cast<char>((*now)[0] + 1)) : *now;
  settings.WriteValue("RunInfo", next);
  return next;
}

CKestrunDlg::CKestrunDlg(QWidget* parent) : CSkinDialogEx(parent, Style{true, true, true}) {
  setWindowIcon(ProgramIcon());
  SetBackground(QStringLiteral("Dlg/MainDlg.bmp"));
  menu_ = new CBitMenuDlg(this);
  devices_ = new CDevSelDlg(this);
  browser_ = new CFdrexDlg(this);
  flow_ = new ScanFlow(*this);
  connect(menu_, &CBitMenuDlg::modeChosen, this, &CKestrunDlg::SelectMode);
  connect(devices_, &CDevSelDlg::backRequested, this, &CKestrunDlg::ShowMenuPage);
  connect(devices_, &CDevSelDlg::startRequested, this, [this](bool ask) { flow_->StartScan(ask); });
  // The trash tile's region carries its own way of scanning (ScanFlow); the
  // mode the user chose stays for the other tiles.
  connect(browser_, &CFdrexDlg::backRequested, this, &CKestrunDlg::ShowDevicePage);

  // The bottom bar.
  about_ = new CHyperlinkButton(Lang("About"), this);
  connect(about_, &QAbstractButton::clicked, this, &CKestrunDlg::ShowAbout);
  helpLink_ = new CHyperlinkButton(Lang("VideoHelp"), this);
  helpLink_->setVisible(!SoftCfg("VideoHelp").isEmpty());
  connect(helpLink_, &QAbstractButton::clicked, this, [] { OpenConfiguredLink("VideoHelp"); });
  version_ = new QLabel(VersionText(), this);
  version_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  version_->setStyleSheet(QStringLiteral("color: #5F6368; background: transparent;"));
  for (QWidget* w : std::initializer_list<QWidget*>{about_, helpLink_, version_}) w->setFont(RoleFont("Dialog"));

  ShowMenuButton(true);
  connect(this, &CSkinDialogEx::menuRequested, this, [this](QPoint pos) {
    // Built afresh for each request, so it follows the current configuration. exec blocks until
    // the menu closes, and only then is it released.
    QMenu* m = BuildMainMenu();
    if (CSkinButton* b = TitleButton(kMenu)) pos = b->mapToGlobal(QPoint(0, b->height()));
    m->exec(pos);
    m->deleteLater();
  });

  // The banner carries the program's name; the title band stays clear.
  SetTitle(QString());
  setWindowTitle(SoftCfg("LocalName"));
  SetMinSize(800, 600);
  resize(1130, 820);

  startTimer_.setInterval(500);
  connect(&startTimer_, &QTimer::timeout, this, &CKestrunDlg::OnStartTimer);
  startTimer_.start();
  // Single-shot timers that each notice starts again: the work runs one second after the last of a
  // burst, once for the burst.
  for (QTimer* t : {&arrivalTimer_, &removalTimer_}) {
    t->setSingleShot(true);
    t->setInterval(1000);
  }
  connect(&arrivalTimer_, &QTimer::timeout, this, [this] { OnDeviceTimer(true); });
  connect(&removalTimer_, &QTimer::timeout, this, [this] { OnDeviceTimer(false); });
  topmostTimer_.setSingleShot(true);
  topmostTimer_.setInterval(1000);
  connect(&topmostTimer_, &QTimer::timeout, this, [this] {
    if (windowFlags() & Qt::WindowStaysOnTopHint) {
      // Changing a window flag hides the window, hence the show after it.
      setWindowFlag(Qt::WindowStaysOnTopHint, false);
      show();
    }
  });

  ShowMenuPage();
  // The menu page is set up first, so it is there to return to when this switch opens the device
  // page at once.
  if (SwitchOn("ShowDev")) SelectMode(EnglishInterface() ? 7 : 1);
  StartDeviceMonitor();
}

// flow_ holds a reference to this window and is no Qt child here, so it is deleted by hand, while
// the pages still exist; the base class removes those later.
CKestrunDlg::~CKestrunDlg() { delete flow_; }

void CKestrunDlg::StartDeviceMonitor() {
  // A child of the window, so it ends with it and needs no delete.
  auto* monitor = new platform::desktop::UsbMonitor(this);
  connect(monitor, &platform::desktop::UsbMonitor::deviceArrived, this, [this] { DeviceNotice(true); });
  connect(monitor, &platform::desktop::UsbMonitor::deviceRemoved, this, [this] { DeviceNotice(false); });
  usbMonitor_ = monitor;
}

void CKestrunDlg::SelectMode(int mode) {
  mode_ = mode;
  devices_->PrepareForMode(mode);
  // The mode and the pending refresh are both set before the page is shown.
  devices_->MarkRefreshPending();
  ShowDevicePage();
}
void CKestrunDlg::ShowMenuPage() {
  devices_->ShowPage(false);
  browser_->hide();
  menu_->show();
}
// The menu page is not hidden here; raise puts the device page above it. ShowMenuPage in turn
// hides the other two.
void CKestrunDlg::ShowDevicePage() {
  browser_->hide();
  devices_->ShowPage(true);
  devices_->raise();
}
void CKestrunDlg::ShowBrowserPage(int state) {
  devices_->ShowPage(false);
  browser_->SetPageState(state);
  browser_->show();
  browser_->raise();
}
// A hidden device page is only marked, which puts the enumeration off; the counter rises in both
// cases.
void CKestrunDlg::RequestDeviceRefresh() {
  ++deviceRefreshes_;
  if (devices_->isVisible()) devices_->RefreshDevices();
  else devices_->MarkRefreshPending();
}

// At most 1130 by 820, with 40 pixels of height kept free. A 1920x1080 screen gives 1130x820 at
// (395, 130). On 1024x768 the height is 728, which uses up all but those 40 pixels, so the window
// goes to the top edge, at (0, 0).
QRect CKestrunDlg::FullSizePlacement(QSize screen) {
  const int w = std::min(screen.width(), 1130), h = std::min(screen.height() - 40, 820);
  const int x = (screen.width() - w) / 2;
  const int y = screen.height() == h + 40 ? 0 : (screen.height() - h) / 2;
  return {x, y, w, h};
}

void CKestrunDlg::PlaceFullSize() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    // The work area already leaves out the panels, so the 40 pixels the
    // placement keeps free for a task bar are added back.
    const QRect area = screen->availableGeometry();
    QRect r = FullSizePlacement(QSize(area.width(), area.height() + 40));
    // The placement counts from (0, 0), so it is moved to the work area's corner, which a panel at
    // the top or left shifts. The intersection keeps rounding or odd sizes from reaching outside.
    r = QRect(area.topLeft() + r.topLeft(), r.size()).intersected(area);
    setGeometry(r);
  }
  showNormal();
}

void CKestrunDlg::Activate() {
  if (isMinimized() || !isVisible()) PlaceFullSize();
  // Staying on top for a moment brings the window forward even where activation alone is not
  // granted. The flag change hides the window, so show must follow; topmostTimer_ takes the flag
  // off after a second.
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  show();
  raise();
  activateWindow();
  topmostTimer_.start();
}

QString CKestrunDlg::VersionText() const {
  return QStringLiteral("%1: %2").arg(Lang("Version"), QString::fromLatin1(kVersionText));
}

// Returns false for an empty entry, an invalid URL or a scheme other than http and https, so a
// configured file path is never opened. fromUserInput adds http to a bare host name.
bool CKestrunDlg::OpenConfiguredLink(const char* key) {
  const QString link = SoftCfg(key);
  if (link.isEmpty()) return false;
  const QUrl url = QUrl::fromUserInput(link);
  if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) return false;
  return QDesktopServices::openUrl(url);
}

QMenu* CKestrunDlg::BuildMainMenu() {
  auto* m = new QMenu(this);
  m->setFont(RoleFont("Dialog"));
  unsigned n = 0;
  // The number rises only for entries really added, so the menu counts without gaps: with no "Web"
  // entry, the next link becomes 2.
  auto add = [&](const QString& text, auto fn) {
    m->addAction(QStringLiteral("%1. %2").arg(++n).arg(text), this, fn);
  };
  add(Lang("About"), [this] { ShowAbout(); });
  // Links appear only where the edition names a page.
  if (!SoftCfg("Web").isEmpty()) add(Lang("Website"), [] { OpenConfiguredLink("Web"); });
  if (!SoftCfg("VideoHelp").isEmpty()) add(Lang("VideoHelp"), [] { OpenConfiguredLink("VideoHelp"); });
  if (!SoftCfg("HelpSoft").isEmpty()) add(Lang("TextTutorial"), [] { OpenConfiguredLink("HelpSoft"); });
  return m;
}

void CKestrunDlg::ShowAbout() {
  CAboutDlg about(this);
  about.move(frameGeometry().center() - QPoint(about.width() / 2, about.height() / 2));
  about.exec();
}

// Starting a running timer begins its second again. Arrival and removal wait separately, so
// neither delays the other.
void CKestrunDlg::DeviceNotice(bool arrival) { (arrival ? arrivalTimer_ : removalTimer_).start(); }

// Handles waiting notices at once instead of after their second; a timer that is not running has
// nothing to handle.
void CKestrunDlg::FlushDeviceNotices() {
  for (bool arrival : {true, false}) {
    QTimer& t = arrival ? arrivalTimer_ : removalTimer_;
    if (t.isActive()) OnDeviceTimer(arrival);
  }
}

void CKestrunDlg::OnDeviceTimer(bool arrival) {
  (arrival ? arrivalTimer_ : removalTimer_).stop();
  // Every notice refreshes the list, but only an arrival can go on to resume a scan, and not while
  // a recovery is writing.
  RequestDeviceRefresh();
  if (!arrival || RecoveryWriter::RecoveryBusy() || !UiServices::Ready()) return;
  CScanProgressDlg* panel = browser_->Panel();
  ScanJob* job = UiServices::CurrentSession().engine().CurrentJob();
  if (!panel || !job || !panel->WaitingForDevice() || job->JobState() != 1) return;
  // The lost device may be back: the job opens it and goes on.
  job->SetWaitingForDevice(true);
  // If the job cannot resume, the panel's waiting flag is left set, so a later arrival can try
  // again.
  if (job->TryResumeWaitingJob()) {
    panel->Continue();
    panel->SetWaitingForDevice(false);
  }
}

void CKestrunDlg::UpdateRunState(bool starting) {
  Settings* s = ProgramSettings();
  if (!s || !RunStateBrand(BaseValue("Brand"))) return;
  const std::string now = UpdateRunInfo(*s, starting);
  // A count above 2 takes two runs in a row without an orderly end: from "0" the starts write "1",
  // "2", then "3", and the third one reports.
  if (starting && now.size() == 1 && now[0] > '2') ReportEvent(1, "Last run failed " + now, false);
}

// Ticks come every 500 ms: the run count at half a second, the crash dumps at one second, the
// advert text at tick 29, which is fifteen seconds in. After that the timer has no more work and
// stops.
void CKestrunDlg::OnStartTimer() {
  const int tick = startTicks_++;
  if (tick == 0) {
    if (SwitchOn("ShowDev")) devices_->update();
    UpdateRunState(true);
  } else if (tick == 1) {
    if (UiServices::Ready()) CrashHandler::OfferPendingDumps(UiServices::App());
  } else if (tick == 29) {
    // "Advert" is "text" or "text|link".
    const QString advert = SoftCfg("Advert");
    if (!advert.isEmpty()) {
      const QString text = advert.section(QLatin1Char('|'), 0, 0);
      // Takes everything after the first bar, so "a|b|c" gives the text "a" and the link "b|c".
      const QString link = advert.section(QLatin1Char('|'), 1);
      helpLink_->setText(text);
      // Drops the click that opened the help page, or one click would open both links. Without a
      // link in the advert the button then does nothing.
      helpLink_->disconnect(this);
      helpLink_->show();
      if (!link.isEmpty()) {
        const QUrl url = QUrl::fromUserInput(link);
        connect(helpLink_, &QAbstractButton::clicked, this, [url] {
          if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) QDesktopServices::openUrl(url);
        });
      }
      // The button's width follows its text, and it may have been hidden until now.
      LayoutChildren(width(), height());
    }
    startTimer_.stop();
  }
}

// A banner picture replaces everything else drawn here, the name included. Without one the name is
// drawn as text, over a gradient if there is no background picture either.
void CKestrunDlg::PaintOver(QPainter& p) {
  const QPixmap banner = SkinPixmap(QStringLiteral("Banner/") + BaseValue("Version") + QStringLiteral(".bmp"));
  if (!banner.isNull()) {
    p.drawPixmap(0, 0, banner);
    return;
  }
  if (!hasBackground_) {
    QLinearGradient g(0, 0, 0, 83);
    g.setColorAt(0, QColor(0x16, 0x38, 0x6E));
    g.setColorAt(1, QColor(0x19, 0x78, 0x8C));
    p.fillRect(QRect(0, 0, width(), 83), g);
  }
  const QRect box(QPoint(75, 19), QPoint(675, 64));
  QFont f = RoleFont("Banner");
  // Shrinks the name pixel by pixel until it fits the 601-pixel box, but not below 12.
  while (f.pixelSize() > 12 && QFontMetrics(f).horizontalAdvance(SoftCfg("LocalName")) > box.width())
    f.setPixelSize(f.pixelSize() - 1);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, SoftCfg("LocalName"));
}

void CKestrunDlg::LayoutChildren(int width, int height) {
  menu_->setGeometry(3, 83, width - 6, height - 83);
  devices_->setGeometry(3, 83, width - 6, height - 83 - 83);
  browser_->setGeometry(3, 83, width - 6, height - 83 - 82);
  // The window can be laid out before the bottom bar is created; the pages are placed by then.
  if (!about_) return;
  const QFontMetrics fm(about_->font());
  int x = 5;
  for (CSkinButton* b : {static_cast<CSkinButton*>(about_), static_cast<CSkinButton*>(helpLink_)}) {
    // isVisibleTo also holds while the window itself is not yet shown, where isVisible would skip
    // both buttons. A hidden button takes no room, so the next one moves up.
    if (!b->isVisibleTo(this)) continue;
    const int w = std::max(86, fm.horizontalAdvance(b->text()) + 16);
    b->setGeometry(x, height - 29, w, 24);
    b->raise();
    x += w;
  }
  const int vw = std::max(72, fm.horizontalAdvance(version_->text()) + 12);
  version_->setGeometry(width - vw - 8, height - 27, vw, 22);
  version_->raise();
}

void CKestrunDlg::OnCloseRequest() {
  if (!AskUser(Lang("SureQuit"), Lang("Exit"), Lang("Cancel"))) return;
  // Stopped first: a quit within the first half second would otherwise let tick 0 count a start
  // after the orderly end was written, while the scan is still being stopped.
  startTimer_.stop();
  UpdateRunState(false);
  SendExitReport(StartId());  // from here on the program is exiting
  // A running scan stops in order; its threads are served while they end.
  flow_->StopForExit();
  accept();
}

}  // namespace kestrun::ui
