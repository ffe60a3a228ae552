/*
 * Drives the device selection page, the scan settings dialog and the video format dialog through
 * their widgets, with no real disk involved. The page lists whatever a fake machine holds at the
 * moment of a refresh, so a test edits that machine, refreshes, and then checks the entries, tiles
 * or selection. Messages are not shown but recorded by a prompt shared between tests, which is why
 * both fixtures note its length in SetUp and look only at what was added later. The settings
 * dialog works on a region and an engine owned by its fixture, and the tests read the accepted
 * values back from there.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "engine/Engine.h"
#include "ui/DevSelDlg.h"
#include "ui/DevTiles.h"
#include "ui/ScanParamDlg.h"
#include "ui/UiServices.h"
#include "ui/UiTestEnv.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {
namespace {

// Sizes are in 512-byte sectors: 4 << 21 is 8388608 sectors or 4 GiB, of which 1 << 21, or 1 GiB,
// is free. The device path and the volume path are the same, and the lost-partitions mode leaves
// such entries out because a volume path is set.
PartInfo Volume(const char* mount, const char* dev, bool usb) {
  PartInfo p;
  p.sourceKind = kSourceVolume;
  p.isVolume = 1;
  p.mountPoint = mount;
  p.devicePath = p.volumePath = dev;
  p.sectorCount = p.deviceSectors = 4 << 21;
  p.freeSectors = 1 << 21;
  p.removable = usb;
  p.title = std::string("vol ") + mount;
  return p;
}

// Sets neither volume path nor mount point, which is what separates these entries from those of
// Volume() when a mode filters the list. The size is 8 << 21 sectors, or 8 GiB.
PartInfo Region(uint32_t kind, const char* dev, bool usb) {
  PartInfo p;
  p.sourceKind = kind;
  p.devicePath = dev;
  p.sectorCount = p.deviceSectors = 8 << 21;
  p.removable = usb;
  p.title = dev;
  return p;
}

// A machine with a fixed disk (a volume and a free region), a USB stick
// (one volume) and an unmounted USB card.
struct FakeMachine {
  // The order matters: tests expect the filtered lists in this order and take index 0 as
  // "/dev/sda1".
  std::vector<PartInfo> regions{Volume("/", "/dev/sda1", false), Volume("/media/stick", "/dev/sdb1", true),
                                Region(kSourceUnknownFs, "/dev/sda", false), Region(kSourceUnknownFs, "/dev/sdc", true)};
  // "/dev/sda" and "/dev/sdc" are also in regions under the same path, so only the source kind
  // tells the disk from the region.
  std::vector<PartInfo> devices{Region(kSourceDevice, "/dev/sda", false), Region(kSourceDevice, "/dev/sdb", true),
                                Region(kSourceDevice, "/dev/sdc", true)};
};

class DevSelDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asked0_ = test::Prompt().Questions().size();
    page.resize(1130, 600);
    // The lambda copies the lists at the time of the call, so later edits to machine reach the
    // page only through another refresh.
    page.SetEnumerator([this](std::vector<PartInfo>& r, std::vector<PartInfo>& d) {
      r = machine.regions;
      d = machine.devices;
      return true;
    });
    page.show();
  }
  // Call this again after changing machine; until then the page still shows the earlier entries.
  void Use(int mode) {
    page.PrepareForMode(mode);
    page.RefreshDevices();
  }
  // Skips the first asked0_ questions, which belong to tests run earlier in the same process. The
  // result can be empty, so call back() on it only where a message is certain to have been asked.
  std::vector<std::string> Asked() const {
    std::vector<std::string> out;
    const auto all = test::Prompt().Questions();
    for (size_t i = asked0_; i < all.size(); ++i) out.push_back(all[i].text);
    return out;
  }
  // The rectangles are in content coordinates, which ignore scrolling. To click on one, subtract
  // the window's ScrollOffset() from y first.
  std::vector<QRect> TileRects() {
    std::vector<QRect> out;
    for (CCtrlBase* t : page.TileWindow()->Root().Tiles()) out.push_back(t->Rect());
    return out;
  }
  FakeMachine machine;
  // Declared after machine, so it is destroyed first and its enumerator never outlives the lists
  // it reads.
  CDevSelDlg page;
  size_t asked0_ = 0;
};

TEST_F(DevSelDlgTest, TilesPerRowFollowTheWidthAndAHeaderFoldsBack) {
  // Four tiles need 18 + 4 * 253 = 1030 pixels, and 1029 leaves room for three. A width of 100 is
  // too narrow for even one tile but must still give 1, since the row count below divides by this
  // value.
  EXPECT_EQ(CCtrlGroup::TilesPerRow(18 + 253 * 4), 4);
  EXPECT_EQ(CCtrlGroup::TilesPerRow(18 + 253 * 4 - 1), 3);
  EXPECT_EQ(CCtrlGroup::TilesPerRow(100), 1);
  Use(kModeDeep);
  CDevWnd* wnd = page.TileWindow();
  CCtrlGroup* actions = wnd->Root().Group(kGroupActions);
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->tiles.size(), 5u);  // desktop, trash, folder, saved scan, image
  const int perRow = CCtrlGroup::TilesPerRow(wnd->width());
  // Division rounded up: with four tiles per row, (5 + 3) / 4 gives 2 rows for the five tiles.
  const int rows = (5 + perRow - 1) / perRow;
  EXPECT_EQ(actions->Rect().height(), kHeaderHeight + rows * kRowHeight);

  const std::vector<QRect> before = TileRects();
  const int heightBefore = wnd->ContentHeight();
  CCtrlGroup* volumes = wnd->Root().Group(kGroupVolumes);
  // Converts from content to widget coordinates. Both clicks use this point, so the header must
  // stay in place while its group is folded.
  const QPoint header = volumes->header.Rect().center() - QPoint(0, wnd->ScrollOffset());
  QTest::mouseClick(wnd, Qt::LeftButton, {}, header);
  EXPECT_FALSE(volumes->header.open);
  EXPECT_EQ(volumes->Rect().height(), kHeaderHeight);
  // The two volumes of the fake machine share one row, so folding their group shortens the content
  // by exactly one row height.
  EXPECT_EQ(wnd->ContentHeight(), heightBefore - kRowHeight);
  QTest::mouseClick(wnd, Qt::LeftButton, {}, header);
  EXPECT_TRUE(volumes->header.open);
  EXPECT_EQ(TileRects(), before);
  EXPECT_EQ(wnd->ContentHeight(), heightBefore);
}

TEST_F(DevSelDlgTest, ModesListTheirEntries) {
  // The star marks whole disks, so that "/dev/sdc" the region and "/dev/sdc" the disk can be told
  // apart in the expected lists.
  auto shown = [this] {
    std::vector<std::string> out;
    for (const PartInfo& r : page.Regions()) out.push_back(r.devicePath + (r.sourceKind == kSourceDevice ? "*" : ""));
    return out;
  };
  Use(kModeUsb);  // removable entries only, the disks among them
  EXPECT_EQ(shown(), (std::vector<std::string>{"/dev/sdb1", "/dev/sdc", "/dev/sdb*", "/dev/sdc*"}));
  Use(kModeLostPartitions);  // entries without a volume path
  EXPECT_EQ(shown(), (std::vector<std::string>{"/dev/sda", "/dev/sdc"}));
  Use(kModeDeleted);  // mounted volumes
  EXPECT_EQ(shown(), (std::vector<std::string>{"/dev/sda1", "/dev/sdb1"}));
  EXPECT_TRUE(Asked().empty());
  machine.regions.clear();
  machine.devices.clear();
  Use(kModeUsb);
  // Compares the full list, so the empty USB mode must ask exactly one question, and the refreshes
  // before it none.
  EXPECT_EQ(Asked(), (std::vector<std::string>{S(Lang("UsbErr"))}));
}

TEST_F(DevSelDlgTest, RecycleBinTileChoosesTheRecycleMode) {
  // A volume mounted where the user's trash lives (the data folder).
  const std::string dataFolder = S(QFileInfo(CDevSelDlg::HomeTrashPath()).path());
  // The root volume "/" contains the trash folder too, so the page has to prefer this closer mount
  // point over it.
  machine.regions.push_back(Volume(dataFolder.c_str(), "/dev/sda2", false));
  Use(kModeDeep);
  // A spy records only signals emitted after it is created, so it has to exist before the tile is
  // used.
  QSignalSpy mode(&page, &CDevSelDlg::modeChangeRequested);
  ASSERT_TRUE(page.UseRecycleBin());
  ASSERT_EQ(mode.count(), 1);
  EXPECT_EQ(mode.first().first().toInt(), kModeRecycleRegion);
  EXPECT_EQ(page.Mode(), kModeRecycleRegion);
  auto region = page.GetSelection(false);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->sourceKind, kSourceRecycleBin);
  EXPECT_EQ(region->scopePath, "AllRecycleBin");
  EXPECT_EQ(region->devicePath, "/dev/sda2");  // the volume holding the trash, not "/"
}

TEST_F(DevSelDlgTest, ImageFilesOfEightMiBAndMore) {
  Use(kModeDeep);
  // The process id keeps test processes that run at the same time from resizing each other's file.
  const std::string path = std::filesystem::temp_directory_path() / ("kestrun_img_" + std::to_string(getpid()));
  // resize_file needs an existing file, so one byte is written first. The file then grows to
  // 8388607 bytes, one short of the limit, and later to exactly 8388608, which is accepted as
  // 16384 sectors.
  std::ofstream(path, std::ios::binary).put('\0');
  std::filesystem::resize_file(path, 0x800000 - 1);
  EXPECT_FALSE(page.LoadImageFile(Q(path)));
  EXPECT_EQ(Asked(), (std::vector<std::string>{S(Lang("ImgTooSmall"))}));
  std::filesystem::resize_file(path, 0x800000);
  ASSERT_TRUE(page.LoadImageFile(Q(path)));
  auto region = page.GetSelection(false);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->sourceKind, kSourceImageFile);
  EXPECT_EQ(region->sectorCount, 0x800000u / 512);
  EXPECT_EQ(region->diskNumber, 99u);
  EXPECT_EQ(region->removable, 1u);
  // A second image replaces the first.
  ASSERT_TRUE(page.LoadImageFile(Q(path)));
  EXPECT_EQ(std::count_if(page.Regions().begin(), page.Regions().end(),
                          [](const PartInfo& r) { return r.sourceKind == kSourceImageFile; }),
            1);
  std::filesystem::remove(path);
}

TEST_F(DevSelDlgTest, SelectionMessagesAndTheDoubleClickQuestion) {
  Use(kModeImaging);
  EXPECT_FALSE(page.GetSelection(false));
  EXPECT_EQ(Asked().back(), S(EnglishInterface() ? QStringLiteral("Please choose the partition or disk to image.")
                                                 : QStringLiteral("请选择您要镜像的分区或存储设备！")));
  Use(kModeDeep);
  // The folder tile is selected but no folder has been picked for it, so there is still nothing to
  // scan.
  ASSERT_TRUE(page.SelectActionTile(kActFolder));
  EXPECT_FALSE(page.GetSelection(false));
  EXPECT_EQ(Asked().back(), S(Lang("PleaseSelScanDir")));

  // The start button does not ask; a double-click on the tile does.
  QSignalSpy start(&page, &CDevSelDlg::startRequested);
  ASSERT_TRUE(page.SelectRegionTile(0));
  const size_t before = Asked().size();
  ASSERT_TRUE(page.GetSelection(false));
  EXPECT_EQ(Asked().size(), before);
  CDevWnd* wnd = page.TileWindow();
  CCtrlBase* tile = wnd->Root().Tiles().front();
  QTest::mouseDClick(wnd, Qt::LeftButton, {}, tile->Rect().center() - QPoint(0, wnd->ScrollOffset()));
  // wait() succeeds only if the signal arrives while it runs, so the page must emit it from the
  // event loop, after the double-click has been handled.
  ASSERT_TRUE(start.wait(1000));
  EXPECT_TRUE(start.first().first().toBool());
  // The refusal has to be queued before GetSelection(true), which asks at once and returns no
  // region when the answer is no.
  test::Prompt().Queue({false});
  EXPECT_FALSE(page.GetSelection(true));
  QString question = Lang("ScanDevNow");
  question.replace(QStringLiteral("%s"), Q(page.Regions()[0].title));
  EXPECT_EQ(Asked().back(), S(question));

  // A region without a size is refused.
  machine.regions[0].sectorCount = 0;
  // Lists the machine again so that the page picks up the zero size; the region from the earlier
  // refresh still has its old one.
  Use(kModeDeep);
  ASSERT_TRUE(page.SelectRegionTile(0));
  EXPECT_FALSE(page.GetSelection(false));
  EXPECT_EQ(Asked().back(), S(Lang("DevSizeZero")));
}

class ScanParamDlgTest : public ::testing::Test {
 protected:
  // The region starts inside a larger device, at 2048 of 2000000 sectors, so limits of the region
  // and limits of the device can be tested separately.
  void SetUp() override {
    region.sourceKind = kSourcePartition;
    region.startLba = 2048;
    region.sectorCount = 1000000;
    region.deviceSectors = 2000000;
    asked0_ = test::Prompt().Questions().size();
  }
  void Set(CDeepScanSetDlg& d, CDeepScanNormalSetDlg::Field f, const char* text) {
    d.GeneralPage()->Edit(f)->setText(QString::fromLatin1(text));
  }
  // Gives an empty string when nothing has been asked since SetUp, so a missing message shows up
  // as a failed comparison.
  std::string LastAsked() const {
    const auto all = test::Prompt().Questions();
    return all.size() > asked0_ ? all.back().text : std::string();
  }
  PartInfo region;
  Engine engine;
  size_t asked0_ = 0;
};

TEST_F(ScanParamDlgTest, ShowsTheRegionAndClampsThePriorityRange) {
  CDeepScanSetDlg d(nullptr, region, engine, UiServices::CurrentSession().catalogue(), kModeDeep);
  using F = CDeepScanNormalSetDlg;
  EXPECT_EQ(d.GeneralPage()->Edit(F::kRangeStart)->text(), QStringLiteral("2048"));
  EXPECT_EQ(d.GeneralPage()->Edit(F::kRangeCount)->text(), QStringLiteral("1000000"));
  // 4194304 sectors of 512 bytes are exactly 2 GiB. The label drops fractions, so 999 sectors show
  // as 0.
  Set(d, F::kRangeCount, "4194304");
  EXPECT_EQ(d.GeneralPage()->GbLabel(F::kRangeCount), QStringLiteral("2(GB)"));
  Set(d, F::kRangeCount, "999");
  EXPECT_EQ(d.GeneralPage()->GbLabel(F::kRangeCount), QStringLiteral("0(GB)"));

  // The scan covers sectors 10000 up to 60000. A priority range of 100 to 900100 is cut at both
  // ends to that span, leaving start 10000 and count 50000.
  Set(d, F::kRangeStart, "10000");
  Set(d, F::kRangeCount, "50000");
  Set(d, F::kPriorityStart, "100");    // below the scan start: raised
  Set(d, F::kPriorityCount, "900000");  // past the scan end: cut
  ASSERT_TRUE(d.TryAccept());
  EXPECT_EQ(engine.options.PriorityStart, 10000u);
  EXPECT_EQ(engine.options.PriorityCount, 50000u);
  EXPECT_TRUE(engine.OptionsSet);
  // Accepting also writes the range into the fixture's own region, not just into the engine's
  // options.
  EXPECT_EQ(region.startLba, 10000u);
  EXPECT_EQ(region.sectorCount, 50000u);

  // 59000 + 5000 would end at 64000, past the scan's end at 60000, so 1000 sectors remain. The
  // dialog can be accepted repeatedly, and the scan range typed earlier still applies.
  Set(d, F::kPriorityStart, "59000");
  Set(d, F::kPriorityCount, "5000");
  ASSERT_TRUE(d.TryAccept());
  EXPECT_EQ(engine.options.PriorityStart, 59000u);
  EXPECT_EQ(engine.options.PriorityCount, 1000u);
}

TEST_F(ScanParamDlgTest, RefusesBadNumbersAndKeepsLockedSwitches) {
  engine.options.ShowAllFiles = 2;  // off and locked
  engine.OptionsSet = true;
  CDeepScanSetDlg d(nullptr, region, engine, UiServices::CurrentSession().catalogue(), kModeDeep);
  using F = CDeepScanNormalSetDlg;
  EXPECT_FALSE(d.GeneralPage()->Switch(1)->isEnabled());
  // One below the smallest accepted count; 10000 passes in the last TryAccept() below.
  Set(d, F::kRangeCount, "9999");
  EXPECT_FALSE(d.TryAccept());
  EXPECT_EQ(LastAsked(), S(Lang("ScanSizeErr")));
  Set(d, F::kRangeCount, "10000");
  Set(d, F::kRangeStart, "2000000");  // the device's end
  EXPECT_FALSE(d.TryAccept());
  EXPECT_EQ(LastAsked(), S(Lang("ScanLbaErr")));
  // A start before the region's own 2048 is allowed, because the start is checked against the
  // device and not the region.
  Set(d, F::kRangeStart, "0");
  d.GeneralPage()->Switch(0)->setChecked(true);
  ASSERT_TRUE(d.TryAccept());
  // The locked value must come back as 2, not be reduced to a plain 0 for "off", while the
  // unlocked switch is stored as 1.
  EXPECT_EQ(engine.options.ShowAllFiles, 2u);
  EXPECT_EQ(engine.options.ClusterAligned, 1u);
}

TEST(VideoDialogTest, AllFormatsFirst) {
  CVideoDevSelDlg d;
  // Read before any row is set, so this checks the dialog's initial choice.
  EXPECT_EQ(d.VideoKind(), 4);  // every format
  // Indexed by list row: the kinds do not follow the row order, so row 1 gives 2 and row 2 gives
  // 1.
  const int kinds[] = {4, 2, 1, 3};  // all, mov, mp4, mts
  for (int row = 0; row < 4; ++row) {
    d.Formats()->setCurrentRow(row);
    EXPECT_EQ(d.VideoKind(), kinds[row]) << row;
  }
}

}  // namespace
}  // namespace kestrun::ui
