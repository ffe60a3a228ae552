/*
 * Lets the user pick what to scan, image or install onto, and turns that pick into one region
 * description. Enumeration fills the list of regions, the user's own choices (folder, image,
 * desktop, trash, source tiles) are kept apart and appended after it, and the tiles are rebuilt
 * from the joined list. Tiles refer to regions by index, so a change to the list has to be
 * followed by a rebuild. A start request only signals the owner; the selection is then resolved,
 * checked for size and made readable in one place. The mode decides which regions, action tiles,
 * buttons and texts appear.
 */
#include "ui/DevSelDlg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPainter>
#include <QStandardPaths>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "app/Session.h"
#include "engine/devices/DeviceEnumeration.h"
#include "io/RegionForPath.h"
#include "io/SectorSource.h"
#include "platform/BlockDevice.h"
#include "platform/BlockDevices.h"
#include "platform/SystemInfo.h"
#include "platform/desktop/Udisks.h"
#include "ui/DevTiles.h"
#include "ui/ScanProgressDlg.h"
#include "ui/ScanSaveDlg.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/Skin.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {
namespace {

// Smallest image file accepted: 8 MiB.
constexpr uint64_t kMinImageBytes = 0x800000;
// Image files below this size, 135 GiB, are marked as removable.
constexpr uint64_t kRemovableImageBytes = 0x21C0000000ULL;
constexpr uint64_t kMaxDeviceSectors = 0x2000040000000ULL;

// Texts the interface shows as written in Chinese, with their English form.
QString Literal(const char* chinese, const char* english) {
  return EnglishInterface() ? QString::fromUtf8(english) : QString::fromUtf8(chinese);
}

const char* const kInstallerLines[][2] = {
    {"系统崩溃数据恢复！", "Recovering data from a computer that no longer starts:"},
    {"1、您需要先制作一个U盘启动盘，启动盘上安装64位的WinPE系统；",
     "1. First make a bootable USB stick with a 64-bit live system on it;"},
    {"2、将您的启动盘连接本电脑，然后双击本软件找到的启动盘；",
     "2. Connect the stick to this computer, then double-click it in the list below;"},
    {"      本软件将把适合WinPE使用的数据恢复软件安装到您的启动盘；",
     "    this program copies itself onto the stick, ready to run from it;"},
    {"3、用启动盘启动系统崩溃的电脑，使用启动盘上的恢复软件恢复数据；",
     "3. Start the broken computer from the stick and recover the data with the program on it."},
};

// The engine's enumeration on its own thread while the progress window shows
// its records. The lists stay alive until the thread ends, even when the
// window was closed first.
bool EngineEnumeration(QWidget* parent, std::vector<PartInfo>& regionList, std::vector<PartInfo>& deviceList) {
  // Only state 3 counts as a finished enumeration; any other end returns false and leaves the
  // caller's vectors as they were. The results are copied out under the lists' lock because the
  // worker thread shares them.
  Engine& engine = UiServices::CurrentSession().engine();
  auto lists = std::make_shared<DeviceLists>();
  const int state = RunWithProgress(parent, engine.progress, [&engine, lists](std::atomic<int>& st) {
    GetAllPartInfoThread(engine, *lists, st);
  });
  if (state != 3) return false;
  std::lock_guard<std::mutex> g(lists->lock);
  regionList = lists->RegionList;
  deviceList = lists->DeviceList;
  return true;
}

// Accepts both kinds of slash: "/dev/sda1" gives "sda1", and a path without a slash comes back
// whole.
std::string LastPathPart(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The slash is part of the comparison so that "/mnt/data2" does not count as lying under
// "/mnt/data". The root needs its own case, since adding a slash to it would ask for "//".
bool IsUnder(const QString& path, const QString& mountPoint) {
  if (mountPoint.isEmpty()) return false;
  if (mountPoint == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
  return path == mountPoint || path.startsWith(mountPoint + QLatin1Char('/'));
}

}  // namespace

CDevSelDlg::CDevSelDlg(QWidget* parent) : CSkinChildDialog(parent) {
  // The enumeration is held as a replaceable function; a refresh with none set is treated like one
  // that failed.
  enumerate_ = [this](std::vector<PartInfo>& r, std::vector<PartInfo>& d) { return EngineEnumeration(this, r, d); };
  tiles_ = new CDevWnd(this);
  // The tile window keeps a pointer to this vector, so the vector is refilled in place and must
  // live as long as the tiles use it.
  tiles_->SetRegions(&regions_);
  connect(tiles_, &CDevWnd::startPosted, this, [this](int param) { emit startRequested(param == kStartAsk); });
  connect(tiles_, &CDevWnd::actionClicked, this, &CDevSelDlg::OnAction);

  start_ = new CSkinButton(Lang("Scan"), this);
  start_->SetImages(QStringLiteral("Other/ScanN.bmp"), QStringLiteral("Other/ScanU.bmp"), QStringLiteral("Other/ScanD.bmp"));
  connect(start_, &QAbstractButton::clicked, this, [this] { emit startRequested(false); });
  refresh_ = new CSkinButton(Lang("Refresh"), this);
  refresh_->SetImages(QStringLiteral("Other/RefreshN.bmp"), QStringLiteral("Other/RefreshU.bmp"),
                      QStringLiteral("Other/RefreshD.bmp"));
  connect(refresh_, &QAbstractButton::clicked, this, &CDevSelDlg::RefreshDevices);
  back_ = new CSkinButton(Lang("Back"), this);
  back_->SetImages(QStringLiteral("Other/BackN.bmp"), QStringLiteral("Other/BackU.bmp"), QStringLiteral("Other/BackD.bmp"));
  connect(back_, &QAbstractButton::clicked, this, &CDevSelDlg::backRequested);
  for (CSkinButton* b : {start_, refresh_, back_}) b->setFont(RoleFont("GuideBtn"));

  paramCheck_ = new CSkinCRButton(Lang("EnableScanParamSet"), this);
  paramCheck_->setCheckable(true);
  paramCheck_->setFont(RoleFont("Dialog"));
  connect(paramCheck_, &QAbstractButton::clicked, this, &CDevSelDlg::OnParamToggled);

  hint_ = new CTransparentStatic(Lang("ClickScanData"), this);
  hint_->SetColors(QColor(0x5F, 0x63, 0x68));
  hint_->setFont(RoleFont("Dialog"));
  RebuildTiles();
}

CDevSelDlg::~CDevSelDlg() = default;

int CDevSelDlg::FilterForMode(int mode) const { return RegionFilterForMode(UiServices::App(), mode); }

// Sets the texts and visible controls for the mode but does not touch the tiles; those are rebuilt
// when the page is shown. The layout runs after the texts are set, because the button widths
// follow them.
void CDevSelDlg::PrepareForMode(int mode) {
  mode_ = mode;
  back_->setVisible(!SwitchOn("ShowDev"));
  paramCheck_->setVisible(SwitchOn("SetParam") && mode != kModeVideo && mode != kModeInstaller &&
                          mode != kModeImaging);
  hint_->SetText(Lang(mode == kModeImaging ? "ClickCloneData" : "ClickScanData"));
  hint_->setVisible(mode != kModeInstaller);
  start_->setText(Lang(mode == kModeInstaller ? "Next" : mode == kModeImaging ? "CloneNow" : "Scan"));
  LayoutChildren(width(), height());
  Recompose();
  update();
}

// Showing the page does the enumeration that was put off while it was hidden; without one pending,
// the known regions are only laid out as tiles again for the current mode.
void CDevSelDlg::ShowPage(bool on) {
  setVisible(on);
  if (!on) return;
  start_->setText(Lang(mode_ == kModeInstaller ? "Next" : mode_ == kModeImaging ? "CloneNow" : "Scan"));
  if (refreshPending_) RefreshDevices();
  else RebuildTiles();
}

// Enumerates, filters for the mode and keeps two results: the complete lists, used to find volumes
// and the devices of saves, and the listed regions, which become tiles. After a failed enumeration
// the lists are empty, but the user's own regions come back through the rebuild.
void CDevSelDlg::RefreshDevices() {
  if (!isVisible()) {  // done when the page is shown
    refreshPending_ = true;
    return;
  }
  refreshPending_ = false;
  std::vector<PartInfo> regionList, deviceList, out;
  const int filter = FilterForMode(mode_);
  bool listed = false;
  if (enumerate_ && enumerate_(regionList, deviceList)) {
    listed = FilterRegions(regionList, deviceList, filter, mode_, out);
    // Showing every region shows the disks too: a whole disk is what a deep
    // scan of a damaged disk wants.
    if (filter == 0)
      for (auto& r : out)
        if (r.sourceKind == kSourceDevice && (mode_ != kModeInstaller || r.removable)) r.listed = 1;
  }
  allRegions_ = regionList;
  allDevices_ = deviceList;
  regions_.clear();
  for (auto& r : out)
    if (r.listed) regions_.push_back(std::move(r));
  if (!listed) {
    const bool usb = SwitchOn("ShowUsbDev") || mode_ == kModeUsb || mode_ == kModeVideo || mode_ == kModeInstaller ||
                     mode_ == kModeImaging;
    AskUser(Lang(usb ? "UsbErr" : "GetDevErr"));
  }
  RebuildTiles();
}

// Keeps one region per source kind for the action tiles, so a newly chosen folder replaces the
// previous one. Source tiles are told apart by device path instead, so several can stand side by
// side.
void CDevSelDlg::KeepUserRegion(const PartInfo& region, bool sourceTile) {
  auto same = [&](const UserRegion& u) {
    return sourceTile ? u.sourceTile && u.region.devicePath == region.devicePath
                      : !u.sourceTile && u.region.sourceKind == region.sourceKind;
  };
  auto it = std::find_if(userRegions_.begin(), userRegions_.end(), same);
  if (it != userRegions_.end()) it->region = region;
  else userRegions_.push_back({region, sourceTile});
}

void CDevSelDlg::RebuildTiles() {
  // The enumerated regions first, then what the user made.
  const size_t enumerated = std::count_if(regions_.begin(), regions_.end(), [](const PartInfo& r) { return r.listed == 1; });
  // Cuts off the user regions appended by the previous rebuild. This relies on the enumerated
  // regions, listed as 1, all standing at the front; otherwise each rebuild would drop real
  // regions or pile up copies.
  regions_.resize(enumerated);
  for (const auto& u : userRegions_) {
    regions_.push_back(u.region);
    regions_.back().listed = u.sourceTile ? 2 : 3;  // 2: a tile of its own; 3: behind an action tile
  }
  // The id must be read before the groups are cleared, because the tiles it refers to are
  // destroyed there.
  const int keepSelectedId = tiles_->Root().selectedId;
  CCtrlDev& root = tiles_->Root();
  root.groups.clear();
  auto addGroup = [&](int kind, const char* key) {
    auto g = std::make_unique<CCtrlGroup>();
    g->Init(tiles_, kind);
    g->header.Init(tiles_, 0);
    g->header.text = Lang(key);
    root.groups.push_back(std::move(g));
  };
  addGroup(kGroupVolumes, "NormalPart");
  addGroup(kGroupOther, "OtherPart");
  addGroup(kGroupDisks, "Disk");
  if (BaseValue("Version") != QLatin1String("DiskClone")) addGroup(kGroupActions, "SelLocale");
  int nextId = 0;
  for (size_t i = 0; i < regions_.size(); ++i) {
    const PartInfo& r = regions_[i];
    // Regions behind an action tile get no tile here, but they stay in the list, where the
    // selection looks them up.
    if (r.listed == 3) continue;
    int group = kGroupOther;
    if (r.sourceKind == kSourceVolume) group = kGroupVolumes;
    else if (r.sourceKind == kSourceDevice || r.sourceKind == kSourceImageFile) group = kGroupDisks;
    std::unique_ptr<CCtrlPartInfo> tile =
        group == kGroupDisks ? std::make_unique<CCtrlDiskInfo>() : std::make_unique<CCtrlPartInfo>();
    tile->Init(tiles_, r.sourceKind);
    // The tile stores an index, not a pointer, since the vector may move its elements when it
    // grows.
    tile->region = static_cast<int>(i);
    tile->SetId(nextId++);
    root.Group(group)->tiles.push_back(std::move(tile));
  }
  // The group is missing in the "DiskClone" version, and then there are no action tiles at all.
  // With the English interface the full set appears in every mode.
  if (CCtrlGroup* actions = root.Group(kGroupActions)) {
    std::vector<int> kinds;
    if (EnglishInterface()) kinds = {kActDesktop, kActRecycle, kActFolder, kActScanSave, kActImage};
    else if (mode_ == kModeUsb) kinds = {kActRecycle, kActFolder, kActScanSave, kActImage};
    else if (mode_ == kModeLostPartitions || mode_ == kModeVideo) kinds = {kActScanSave, kActImage};
    else if (mode_ == kModeInstaller || mode_ == kModeImaging) kinds = {};
    else kinds = {kActDesktop, kActRecycle, kActFolder, kActScanSave, kActImage};
    for (int kind : kinds) {
      auto tile = std::make_unique<CCtrlBtnInfo>();
      tile->Init(tiles_, kind);
      // Action ids start at 1000 to stay clear of the region tiles, which count up from 0. Unlike
      // those, they name the same tile after every rebuild.
      tile->SetId(1000 + kind);
      static const char* const keys[] = {"LoadScanSave", "SetScanLocal", "LoadDevImg", "RecycleBin", "Desktop"};
      // The key table follows the numeric order of the action kinds, starting at kActScanSave. A
      // new or moved kind needs the table changed with it.
      tile->text = Lang(keys[kind - kActScanSave]);
      tile->secondLine = kind == kActScanSave ? lastScanSave_ : kind == kActFolder ? lastFolder_
                                                            : kind == kActImage   ? lastImage_
                                                                                  : QString();
      actions->tiles.push_back(std::move(tile));
    }
  }
  root.selectedId = -1;
  if (CCtrlBase* t = root.TileById(keepSelectedId)) {
    // An action tile keeps its selection; a region tile's id may now name
    // another region.
    if (keepSelectedId >= 1000) {
      t->SetSelected(true);
      root.selectedId = keepSelectedId;
    }
  }
  tiles_->RequestLayout();
}

// Returns false when the current mode does not show this action tile; the selection then stays as
// it was.
bool CDevSelDlg::SelectActionTile(int kind) {
  if (!tiles_->Root().TileById(1000 + kind)) return false;
  tiles_->SelectTile(1000 + kind);
  return true;
}

// Searches by region index because tile ids skip the regions hidden behind action tiles, so id and
// index can differ.
bool CDevSelDlg::SelectRegionTile(int index) {
  for (CCtrlBase* t : tiles_->Root().Tiles()) {
    auto* p = dynamic_cast<CCtrlPartInfo*>(t);
    if (p && p->region == index) {
      tiles_->SelectTile(p->Id());
      return true;
    }
  }
  return false;
}

// ---- action tiles ----

void CDevSelDlg::OnAction(int kind) {
  // A loaded save or image starts at once without the question, as the user has just named it.
  // Folder, trash and desktop are only selected and wait for the start button. Cancelling a dialog
  // changes nothing.
  switch (kind) {
    case kActScanSave: {
      // Any enumerated region may be a save's device, whatever the mode shows.
      std::vector<PartInfo> known = allRegions_;
      known.insert(known.end(), allDevices_.begin(), allDevices_.end());
      const std::optional<ScanSaveRecord> chosen =
          ChooseScanSave(this, UiServices::CurrentSession().saves(), std::move(known), allDevices_, allRegions_);
      if (!chosen) break;
      UseScanSave(*chosen);
      tiles_->PostStart(kStartNoAsk);
      break;
    }
    case kActFolder: {
      const QString dir = QFileDialog::getExistingDirectory(this, Lang("SelPath"), lastFolder_);
      if (!dir.isEmpty()) SetFolderRegion(dir);
      break;
    }
    case kActImage: {
      const QString file = QFileDialog::getOpenFileName(this, Lang("LoadDevImg"), QFileInfo(lastImage_).path());
      if (!file.isEmpty() && LoadImageFile(file)) tiles_->PostStart(kStartNoAsk);
      break;
    }
    case kActRecycle: UseRecycleBin(); break;
    case kActDesktop: UseDesktop(); break;
    default: break;
  }
}

// Finds the volume with the longest mount point above the path: for "/home/u/docs", a volume at
// "/home" wins over the one at "/". Only the text of the path counts, so the folder itself need
// not exist. The enumerated volumes come first because their descriptions are already complete.
std::optional<PartInfo> CDevSelDlg::VolumeHolding(const QString& path) const {
  const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  std::optional<PartInfo> best;
  size_t bestLength = 0;
  for (const PartInfo& r : allRegions_) {
    if (r.sourceKind != kSourceVolume) continue;
    const QString mount = Q(r.mountPoint);
    if (IsUnder(clean, mount) && (!best || static_cast<size_t>(mount.size()) > bestLength)) {
      best = r;
      bestLength = static_cast<size_t>(mount.size());
    }
  }
  if (best) return best;
  // Not in the last enumeration (a volume mounted since, or one the filter
  // hid): the system's list of mounted volumes.
  std::optional<platform::VolumeFacts> facts;
  for (const auto& v : platform::ListMountedVolumes()) {
    const QString mount = Q(v.mountPoint);
    if (IsUnder(clean, mount) && (!facts || mount.size() > static_cast<qsizetype>(facts->mountPoint.size()))) facts = v;
  }
  if (!facts) return std::nullopt;
  PartInfo p;
  p.listed = 1;
  p.sourceKind = kSourceVolume;
  p.isVolume = 1;
  p.devicePath = p.volumePath = facts->devicePath;
  p.mountPoint = facts->mountPoint;
  p.diskStartLba = facts->startSector;
  p.sectorCount = p.deviceSectors = facts->sectors;
  p.freeSectors = facts->freeBytes / kSectorSize;
  p.fsName = facts->fsTypeName;
  p.fsType = FsTypeFromSystem(facts->fsTypeName, nullptr);
  p.label = facts->label;
  p.title = (facts->label.empty() ? facts->devicePath : facts->label) + " (" + facts->mountPoint + " " + facts->fsTypeName + ")";
  return p;
}

// A folder is scanned as its whole volume with a narrower scope: the sector range and device stay
// those of the volume, while kind, scope path and title change. The kind also serves as the action
// tile's number, so the source kinds and action kinds passed here must have equal values.
bool CDevSelDlg::SetFolderRegion(const QString& folder, uint32_t kind) {
  std::optional<PartInfo> volume = folder.size() >= 1 ? VolumeHolding(folder) : std::nullopt;
  if (!volume) {
    AskUser(Lang("SelInvalidScanDir"));
    return false;
  }
  PartInfo p = *volume;
  p.sourceKind = kind;
  // For the trash the scope is a fixed word rather than a path; the given folder then only decides
  // which volume is read.
  p.scopePath = kind == kSourceRecycleBin ? std::string("AllRecycleBin") : S(QDir::cleanPath(folder));
  if (kind == kSourceRecycleBin) p.title = S(Lang("RecycleBin"));
  else if (kind == kSourceDesktop) p.title = S(Lang("Desktop"));
  else p.title = S(QDir::cleanPath(folder));
  KeepUserRegion(p, false);
  if (kind == kSourceFolder) lastFolder_ = QDir::cleanPath(folder);
  RebuildTiles();
  SelectActionTile(static_cast<int>(kind));
  return true;
}

QString CDevSelDlg::HomeTrashPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
}

// The mode changes only after the region is in place, so a trash folder without a volume leaves
// the current mode untouched.
bool CDevSelDlg::UseRecycleBin() {
  if (!SetFolderRegion(HomeTrashPath(), kSourceRecycleBin)) return false;
  mode_ = kModeRecycleRegion;
  emit modeChangeRequested(kModeRecycleRegion);
  return true;
}

// An empty folder stands for the desktop folder the system reports.
bool CDevSelDlg::UseDesktop(const QString& folder) {
  QString desktop = folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) : folder;
  return SetFolderRegion(desktop, kSourceDesktop);
}

// A block device chosen in the file dialog becomes a source tile. Anything else must be a regular
// file that opens for reading and holds at least 8 MiB; the file is opened only to test this and
// closed again.
bool CDevSelDlg::LoadImageFile(const QString& path) {
  const std::string file = S(path);
  struct stat st{};
  if (stat(file.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return AddSourceTile(path);
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    AskUser(Lang("OpenFileFailed"));
    return false;
  }
  ::close(fd);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kMinImageBytes) {
    AskUser(Lang("ImgTooSmall"));
    return false;
  }
  PartInfo p;
  p.listed = 1;
  p.title = p.diskName = S(QFileInfo(path).fileName());
  p.devicePath = p.scopePath = file;
  // Whole sectors only: a partial sector at the end of the file is left out.
  p.deviceSectors = p.sectorCount = size / kSectorSize;
  p.diskNumber = 99;
  p.sourceKind = kSourceImageFile;
  p.removable = size < kRemovableImageBytes ? 1 : 0;
  KeepUserRegion(p, false);
  lastImage_ = path;
  RebuildTiles();
  SelectActionTile(kActImage);
  return true;
}

// Gives a device or image file a tile of its own and selects it. The size test comes first for
// regular files, so a short image gets the clearer message instead of a general one.
bool CDevSelDlg::AddSourceTile(const QString& path) {
  const std::string file = S(path);
  struct stat st{};
  const bool regular = stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<uint64_t>(st.st_size) < kMinImageBytes) {
    AskUser(Lang("ImgTooSmall"));
    return false;
  }
  RegionResult r = RegionForPath(file);
  if (r.error == RegionError::kNotReadable && !regular) {
    // A device the user may not open: make the tile from what the system
    // tells without opening it; reading is asked for when the scan starts.
    PartInfo p;
    p.listed = 1;
    p.devicePath = file;
    p.sourceKind = platform::IsPartitionDevice(file) ? kSourceUnknownFs : kSourceDevice;
    for (const auto& d : platform::ListDisks())
      if (d.devicePath == file) {
        p.sectorCount = p.deviceSectors = d.sectors;
        p.diskName = d.displayName;
        p.removable = d.usb;
      }
    p.title = p.diskName.empty() ? file : p.diskName + " (" + file + ")";
    // Without a size from the system nothing could be scanned, so the message of the failed
    // opening is shown after all.
    if (p.sectorCount == 0) {
      AskUser(Q(r.message));
      return false;
    }
    r.region = p;
    r.error = RegionError::kNone;
  }
  if (r.error != RegionError::kNone) {
    AskUser(r.error == RegionError::kMissing ? Lang("OpenFileFailed") + QStringLiteral("\n") + path : Q(r.message));
    return false;
  }
  PartInfo p = r.region;
  if (p.sourceKind == kSourceImageFile) {
    p.title = p.diskName = S(QFileInfo(path).fileName());
    p.diskNumber = 99;
    p.removable = static_cast<uint64_t>(st.st_size) < kRemovableImageBytes ? 1 : 0;
    lastImage_ = path;
  }
  KeepUserRegion(p, true);
  RebuildTiles();
  for (size_t i = 0; i < regions_.size(); ++i)
    if (regions_[i].listed == 2 && regions_[i].devicePath == p.devicePath) SelectRegionTile(static_cast<int>(i));
  return true;
}

// Only remembers the save; whether its device or file is still present is checked when the
// selection is read.
void CDevSelDlg::UseScanSave(const ScanSaveRecord& record) {
  scanSave_ = record;
  lastScanSave_ = Q(record.dataPath);
  RebuildTiles();
  SelectActionTile(kActScanSave);
}

// Rebuilds the region a save was made of, by its kind: an image file from its present size on
// disk, a folder or desktop through the volume holding it, the rest by matching against the
// enumerated regions and disks. Returns nothing when the source is gone, and shows no message
// itself.
std::optional<PartInfo> CDevSelDlg::RegionForSave(const ScanSaveRecord& record) const {
  std::optional<PartInfo> p;
  const std::string scope = SaveScopePath(record);
  if (record.sourceKind == kSourceImageFile) {
    struct stat st{};
    if (scope.empty() || stat(scope.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    p.emplace();
    p->title = p->diskName = S(QFileInfo(Q(scope)).fileName());
    p->devicePath = p->scopePath = scope;
    p->deviceSectors = p->sectorCount = static_cast<uint64_t>(st.st_size) / kSectorSize;
    p->diskNumber = 99;
    p->sourceKind = kSourceImageFile;
    p->removable = static_cast<uint64_t>(st.st_size) < kRemovableImageBytes ? 1 : 0;
  } else if (record.sourceKind == kSourceFolder || record.sourceKind == kSourceDesktop) {
    if (scope.empty() || !QFileInfo(Q(scope)).isDir()) return std::nullopt;
    p = VolumeHolding(Q(scope));
    if (!p) return std::nullopt;
    p->sourceKind = record.sourceKind;
    p->scopePath = scope;
    p->title = record.title;
  } else {
    std::vector<PartInfo> known = allRegions_;
    known.insert(known.end(), allDevices_.begin(), allDevices_.end());
    const PartInfo* found = RegionOfSave(record, known);
    if (!found) return std::nullopt;
    p = *found;
    if (record.sourceKind == kSourceRecycleBin) {
      p->sourceKind = kSourceRecycleBin;
      p->scopePath = "AllRecycleBin";
      p->title = S(Lang("RecycleBin"));
    }
  }
  p->listed = 1;
  p->scanSavePath = record.dataPath;
  p->videoKind = record.videoKind;
  // The save names the range it was made of; the reading goes on there.
  if (record.scanFirst / kChunkSectors != p->startLba / kChunkSectors && record.scanFirst < p->deviceSectors) {
    p->startLba = record.scanFirst;
    p->sectorCount = std::min<uint64_t>(record.scanLength + kChunkSectors, p->deviceSectors - p->startLba);
  }
  return p;
}

// ---- selection ----

bool CDevSelDlg::EnsureReadable(const PartInfo& region) {
  const std::string& path = region.devicePath;
  struct stat st{};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return true;
  if (access(path.c_str(), R_OK) == 0 || platform::HasAdoptedDevice(path)) return true;
  const platform::desktop::UdisksOpen opened = platform::desktop::OpenDeviceForReading(path);
  if (opened.status == platform::desktop::UdisksStatus::kOpened) {
    // The open descriptor is handed on under its path and must not be closed here.
    platform::AdoptOpenedDevice(path, opened.fd);
    return true;
  }
  using platform::desktop::UdisksStatus;
  const char* key = opened.status == UdisksStatus::kRefused       ? "DevAccessRefused"
                    : opened.status == UdisksStatus::kUnavailable ? "DevAccessNoService"
                                                                  : "DevAccessFailed";
  QString text = Lang(key);
  text.replace(QStringLiteral("%s"), Q(path));
  if (opened.status == UdisksStatus::kFailed || opened.status == UdisksStatus::kNotFound)
    text += QStringLiteral("\\n") + (opened.detail.empty() ? Q(path) : Q(opened.detail));
  AskUser(text);
  return false;
}

// Resolves the selected tile to a region: a save is looked up afresh, a region tile leads to its
// own entry, and another action tile to the user region of the same kind. Each failure shows its
// own message and returns nothing. Access rights are asked for last, after the user has agreed to
// the scan.
std::optional<PartInfo> CDevSelDlg::GetSelection(bool ask) {
  CCtrlBase* tile = tiles_->Root().TileById(tiles_->Root().selectedId);
  if (!tile) {
    if (mode_ == kModeImaging) AskUser(Literal("请选择您要镜像的分区或存储设备！", "Please choose the partition or disk to image."));
    else if (mode_ == kModeInstaller)
      AskUser(Literal("请选择您要安装数据恢复软件的启动盘！", "Please choose the boot stick to install the recovery program on."));
    else AskUser(Lang("PleaseSelScanDev"));
    return std::nullopt;
  }
  const PartInfo* region = nullptr;
  std::optional<PartInfo> saved;
  // The cast is needed because a region tile's kind is a source kind, which can have the same
  // number as an action kind.
  if (tile->Kind() == kActScanSave && !dynamic_cast<CCtrlPartInfo*>(tile)) {
    if (!scanSave_) {
      AskUser(Lang("PleaseSelSchedule"));
      return std::nullopt;
    }
    saved = RegionForSave(*scanSave_);
    if (!saved) {
      AskUser(Lang("LoadScanSaveFailed"));
      return std::nullopt;
    }
    region = &*saved;
  } else if (auto* part = dynamic_cast<CCtrlPartInfo*>(tile)) {
    region = tiles_->RegionOf(*part);
  } else {
    // At most one region can match, because only one is kept per kind for the action tiles.
    for (const PartInfo& r : regions_)
      if (r.listed == 3 && static_cast<int>(r.sourceKind) == tile->Kind()) region = &r;
    if (!region) {
      const int kind = tile->Kind();
      AskUser(Lang(kind == kActScanSave ? "PleaseSelSchedule"
                   : kind == kActFolder ? "PleaseSelScanDir"
                   : kind == kActImage  ? "PleaseSelImg"
                                        : "PleaseSelScanDev"));
      return std::nullopt;
    }
  }
  if (!region) {
    AskUser(Lang("PleaseSelScanDev"));
    return std::nullopt;
  }
  // Works on a copy, so the list behind the tiles keeps its own listed value.
  PartInfo p = *region;
  p.listed = 1;
  if (p.deviceSectors == 0 || p.sectorCount == 0 || p.deviceSectors >= kMaxDeviceSectors) {
    AskUser(Lang("DevSizeZero"));
    return std::nullopt;
  }
  if (ask && mode_ != kModeInstaller && mode_ != kModeImaging) {
    QString question = Lang("ScanDevNow");
    question.replace(QStringLiteral("%s"), Q(p.title));
    if (!AskUser(question, Lang("Yes"), Lang("No"))) return std::nullopt;
  }
  if (!EnsureReadable(p)) return std::nullopt;
  char text[512];
  // Sectors shifted right by 21 are gigabytes for 512-byte sectors: 4194304 becomes 2, and
  // anything under 1 GB shows as 0.
  std::snprintf(text, sizeof text, "%s  Begin: %" PRIu64 "(GB)  Size: %" PRIu64 "(GB)  %s", LastPathPart(p.devicePath).c_str(),
                p.startLba >> 21, p.sectorCount >> 21, p.fsName.c_str());
  UiServices::CurrentSession().engine().reporter.Report(12, text, true);
  return p;
}

void CDevSelDlg::OnParamToggled(bool on) {
  paramPageOn_ = on;
  AskUser(Lang(on ? "ClickScanSetParam" : "DisableScanParam"));
}

// ---- painting and layout ----

void CDevSelDlg::PaintOver(QPainter& painter) {
  const QPixmap corner = SkinPixmap(QStringLiteral("Dlg/DlgCorner.bmp"));
  if (!corner.isNull()) painter.drawPixmap(width() - 67, height() - 100, corner);
  if (mode_ != kModeInstaller) return;
  QFont font = RoleFont("Dialog");
  font.setPixelSize(std::max(13, font.pixelSize()));
  painter.setFont(font);
  painter.setPen(FromColorRef(0xE69D00));
  const int line = QFontMetrics(font).height() + 8;
  int y = 14;
  for (const auto& l : kInstallerLines) {
    QFont f = font;
    // Comparing addresses picks out the first line, the heading, as the only bold one.
    f.setBold(&l == &kInstallerLines[0]);
    painter.setFont(f);
    painter.drawText(QRect(24, y, width() - 48, line), Qt::AlignLeft | Qt::AlignVCenter, Literal(l[0], l[1]));
    y += line;
  }
}

void CDevSelDlg::LayoutChildren(int width, int height) {
  if (!tiles_) return;
  // The installer mode leaves room above the tiles for its five painted lines: with a line height
  // of 18 + 8 = 26 they end at 14 + 5 * 26 = 144.
  const int top = mode_ == kModeInstaller ? 145 : 5;
  const int bottom = height - 100;
  tiles_->setGeometry(0, top, width, std::max(0, bottom - top));
  hint_->setGeometry(24, bottom + 6, width - 48, 20);
  const int buttonHeight = 38;
  const int y = height - buttonHeight - 22;
  // Places buttons from right to left and returns the right edge for the next one: a button 120
  // wide with its right edge at 820 starts at 700, and the next one ends at 688.
  auto place = [&](CSkinButton* b, int right) {
    const int w = std::max(120, b->fontMetrics().horizontalAdvance(b->text()) + 40);
    b->setGeometry(right - w, y, w, buttonHeight);
    return right - w - 12;
  };
  int right = width - 80;
  right = place(start_, right);
  right = place(refresh_, right);
  // isVisible() is also false while the whole page is hidden, so the switch is asked too;
  // otherwise the back button would get no place before the page is shown.
  if (back_->isVisible() || !SwitchOn("ShowDev")) place(back_, right);
  const QSize check = paramCheck_->sizeHint();
  paramCheck_->setGeometry(24, y + (buttonHeight - check.height()) / 2, std::min(check.width(), right - 36), check.height());
}

}  // namespace kestrun::ui
