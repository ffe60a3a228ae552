// The saved-scans window and its change-device window on saves written into
// a folder of the test's own, and the progress panel's Save on a real scan
// of the demo card followed by resuming that save from the device page.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "engine/ScanJob.h"
#include "engine/ScanTypes.h"
#include "support/Fixtures.h"
#include "ui/DevSelDlg.h"
#include "ui/FdrexDlg.h"
#include "ui/FixSaveDataDlg.h"
#include "ui/MainWindow.h"
#include "ui/ScanFlow.h"
#include "ui/ScanProgressDlg.h"
#include "ui/ScanSaveDlg.h"
#include "ui/UiServices.h"
#include "ui/UiTestEnv.h"
#include "ui/ckctrl/SkinButton.h"

namespace kestrun::ui {
namespace {

namespace fs = std::filesystem;

// A data file as a save leaves it: the magic, an empty device name, and
// enough after it for a move to copy.
void WriteDataFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string bytes("TRD4\0\0\0\0", 8);
  bytes.resize(600, '\0');
  out << bytes;
}

ScanSaveRecord Record(const std::string& folder, const char* when, const char* file, uint32_t mode, uint32_t kind,
                      const std::string& devicePath) {
  ScanSaveRecord r;
  r.mode = mode;
  r.savedAt = when;
  r.readSuccess = "100%";
  r.scannedShare = "40%";
  r.sourceKind = kind;
  r.title = "Card (" + devicePath + ")";
  r.diskName = "Card";
  r.devicePath = devicePath;
  if (kind == kSourceImageFile) r.scopePath = devicePath;
  r.dataPath = folder + "/" + file;
  return r;
}

// The index of records, each with its data file unless told otherwise.
void WriteSaves(const std::string& folder, const std::vector<ScanSaveRecord>& records,
                const std::vector<bool>& withData) {
  std::ofstream index(folder + "/" + kScanSaveIndexName, std::ios::binary);
  index.write("QMIDX01", 8);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto bytes = EncodeScanSaveRecord(records[i]);
    index.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (i >= withData.size() || withData[i]) WriteDataFile(records[i].dataPath);
  }
}

PartInfo Device(const std::string& path, uint64_t sectors) {
  PartInfo p;
  p.sourceKind = kSourceDevice;
  p.devicePath = path;
  p.diskName = "Card";
  p.title = "Card (" + path + ")";
  p.sectorCount = p.deviceSectors = sectors;
  return p;
}

std::vector<std::string> AskedSince(size_t from) {
  std::vector<std::string> out;
  const auto all = test::Prompt().Questions();
  for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].text);
  return out;
}

QString Cell(QTreeWidget* list, int row, int column) { return list->topLevelItem(row)->text(column); }

class ScanSaveDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    folder = dir.path().toStdString();
    asked0 = test::Prompt().Questions().size();
  }
  QTemporaryDir dir;
  std::string folder;
  size_t asked0 = 0;
};

TEST_F(ScanSaveDlgTest, ListsOnlySavesWhoseDataFileExistsNewestFirst) {
  WriteSaves(folder,
             {Record(folder, "2024-03-05 07:08:09", "Save_20240305_070809.dat", kModeDeep, kSourceDevice, "/dev/sdb"),
              Record(folder, "2024-03-06 10:00:00", "Save_20240306_100000.dat", kModeVideo, kSourceDevice, "/dev/sdb"),
              Record(folder, "2024-03-07 11:00:00", "Save_20240307_110000.dat", kModeUsb, kSourceDevice, "/dev/sdc")},
             {true, true, false});
  ScanSaves saves(folder);
  CScanSaveDlg dialog(saves, {}, {}, {});
  QTreeWidget* list = dialog.List();
  ASSERT_EQ(list->topLevelItemCount(), 2);  // the third one's data file is gone
  EXPECT_EQ(list->columnCount(), 6);
  EXPECT_EQ(list->headerItem()->text(0), Lang("ScanSaveTime"));
  EXPECT_EQ(list->headerItem()->text(5), Lang("SavePath"));
  EXPECT_EQ(Cell(list, 0, 0), "2024-03-06 10:00:00");
  EXPECT_EQ(Cell(list, 1, 0), "2024-03-05 07:08:09");
  EXPECT_EQ(Cell(list, 1, 1), Lang("ScanModeDeep"));
  EXPECT_EQ(Cell(list, 0, 2), "40%");
  EXPECT_EQ(Cell(list, 0, 4), "Card (/dev/sdb)");
  EXPECT_EQ(Cell(list, 0, 5), QString::fromStdString(folder + "/Save_20240306_100000.dat"));

  // Video saves carry their format right after the mode's name.
  const QString video = Lang("ScanModeVideo");
  EXPECT_FALSE(video.isEmpty());
  EXPECT_EQ(ScanSaveModeName(kModeVideo, kVideoMov), video + "(MOV)");
  EXPECT_EQ(ScanSaveModeName(kModeVideo, kVideoMp4), video + "(MP4)");
  EXPECT_EQ(ScanSaveModeName(kModeVideo, kVideoMts), video + "(MTS)");
  EXPECT_EQ(ScanSaveModeName(kModeImaging, 0), Lang("ScanModeImaging"));
  EXPECT_TRUE(ScanSaveModeName(77, 0).isEmpty());
}

TEST_F(ScanSaveDlgTest, DeleteAsksAndNoKeepsTheRow) {
  const auto r = Record(folder, "2024-03-05 07:08:09", "Save_20240305_070809.dat", kModeDeep, kSourceDevice, "/dev/sdb");
  WriteSaves(folder, {r}, {});
  ScanSaves saves(folder);
  CScanSaveDlg dialog(saves, {}, {}, {});
  ASSERT_EQ(dialog.List()->topLevelItemCount(), 1);

  test::Prompt().Queue({false});  // No
  dialog.DeleteButton()->click();
  EXPECT_EQ(dialog.List()->topLevelItemCount(), 1);
  EXPECT_TRUE(fs::exists(r.dataPath));
  EXPECT_EQ(saves.ReadIndex().size(), 1u);

  test::Prompt().Queue({true});  // Yes
  dialog.DeleteButton()->click();
  EXPECT_EQ(dialog.List()->topLevelItemCount(), 0);
  EXPECT_FALSE(fs::exists(r.dataPath));
  EXPECT_TRUE(saves.ReadAllRecords().empty());

  // Nothing left to choose.
  dialog.DeleteButton()->click();
  const auto asked = AskedSince(asked0);
  std::string sure = S(Lang("SureDelScanSave"));
  sure.replace(sure.find("%s"), 2, r.savedAt);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], sure);
  EXPECT_EQ(asked[1], sure);
  EXPECT_EQ(asked[2], S(Lang("DelOK")));
  EXPECT_EQ(asked[3], S(Lang("SelScanSave")));
}

TEST_F(ScanSaveDlgTest, ResumeChecksTheSaveItsSourceAndAsks) {
  const std::string image = folder + "/card.img";
  {
    std::ofstream(image, std::ios::binary) << std::string(4096, '\0');
  }
  const auto imageSave = Record(folder, "2024-03-09 09:00:00", "Save_20240309_090000.dat", kModeDeep, kSourceImageFile, image);
  const auto deviceSave = Record(folder, "2024-03-08 08:00:00", "Save_20240308_080000.dat", kModeDeep, kSourceDevice, "/dev/sdb");
  const auto goneSave = Record(folder, "2024-03-07 07:00:00", "Save_20240307_070000.dat", kModeDeep, kSourceDevice, "/dev/sdb");
  WriteSaves(folder, {goneSave, deviceSave, imageSave}, {});
  ScanSaves saves(folder);
  // The device is known under the same names in another letter case.
  PartInfo sdb = Device("/DEV/SDB", 8 << 21);
  sdb.title = "CARD (/dev/sdb)";
  sdb.diskName = "card";

  struct Case {
    const char* what;
    std::function<void()> before;
    int row;
    std::vector<bool> answers;
    std::string expected;  // what is asked
    bool accepted;
  };
  // The path on a line of its own.
  const std::string noLocal = S(Lang("LoadSSFNoLocal")) + "\n" + image;
  const std::string noSave = S(Lang("LoadSSFNoSave")) + "\n" + goneSave.dataPath;
  std::string sure = S(Lang("SureLoadScanSave"));
  sure.replace(sure.find("%s"), 2, deviceSave.savedAt);
  const std::vector<Case> cases = {
      {"image gone", [&] { fs::remove(image); }, 0, {}, noLocal, false},
      {"device not there", [] {}, 1, {}, S(Lang("LoadSSFNoDev")), false},
      {"device there, No", [] {}, 1, {false}, sure, false},
      {"device there, Yes", [] {}, 1, {true}, sure, true},
      // Last: the window still lists what the index held when it opened.
      {"data file gone", [&] { fs::remove(goneSave.dataPath); }, 2, {}, noSave, false},
  };
  for (const Case& c : cases) {
    const bool withDevice = std::string(c.what).rfind("device there", 0) == 0;
    CScanSaveDlg dialog(saves, withDevice ? std::vector<PartInfo>{sdb} : std::vector<PartInfo>{}, {}, {});
    ASSERT_EQ(dialog.List()->topLevelItemCount(), 3) << c.what;
    c.before();
    dialog.List()->setCurrentItem(dialog.List()->topLevelItem(c.row));
    test::Prompt().Queue(c.answers);
    const size_t from = test::Prompt().Questions().size();
    dialog.ResumeButton()->click();
    const auto asked = AskedSince(from);
    ASSERT_EQ(asked.size(), 1u) << c.what;
    EXPECT_EQ(asked[0], c.expected) << c.what;
    EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted) << c.what;
    EXPECT_EQ(dialog.Chosen().has_value(), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(dialog.Chosen()->dataPath, deviceSave.dataPath);
    }
  }

  // Without a chosen row the window says so.
  CScanSaveDlg dialog(saves, {sdb}, {}, {});
  dialog.List()->clearSelection();
  const size_t from = test::Prompt().Questions().size();
  dialog.ResumeButton()->click();
  EXPECT_EQ(AskedSince(from), std::vector<std::string>{S(Lang("SelScanSave"))});
}

TEST_F(ScanSaveDlgTest, ChangeDeviceOffersDevicesOfTwoGibibytesAndMovesTheSave) {
  const auto r = Record(folder, "2024-03-05 07:08:09", "Save_20240305_070809.dat", kModeDeep, kSourceDevice, "/dev/sdb");
  WriteSaves(folder, {r}, {});
  const std::vector<PartInfo> devices = {Device("/dev/sdc", 1 << 21),  // 1 GiB: not offered
                                         Device("/dev/sdd", 0x400000), Device("/dev/sde", 64 << 21)};
  PartInfo volume = Device("/dev/sdf1", 1 << 20);  // small, but not a whole device
  volume.sourceKind = kSourceVolume;
  volume.title = "Photos (/media/photos vfat)";

  CFixSaveDataDlg fix(r, devices, {volume});
  EXPECT_TRUE(fix.Line(0).startsWith(Lang("FixSaveUserDesc")) && fix.Line(0).endsWith("Card (/dev/sdb)"));
  EXPECT_TRUE(fix.Line(1).startsWith(Lang("FixSaveDevDesc")) && fix.Line(1).endsWith(" Card") ==
              Lang("FixSaveDevDesc").endsWith(':'));
  EXPECT_TRUE(fix.Line(2).startsWith(Lang("FixSaveLink")) && fix.Line(2).endsWith("/dev/sdb"));
  EXPECT_EQ(fix.Line(3), Lang("FixSaveCaption"));
  QTreeWidget* list = fix.List();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(Cell(list, 0, 2), "/dev/sdd");
  EXPECT_EQ(Cell(list, 1, 2), "/dev/sde");
  EXPECT_EQ(Cell(list, 2, 2), "/dev/sdf1");
  EXPECT_EQ(list->columnCount(), 5);

  list->clearSelection();
  size_t from = test::Prompt().Questions().size();
  fix.ApplyButton()->click();
  EXPECT_EQ(AskedSince(from), std::vector<std::string>{S(Lang("FixSelDev"))});
  list->setCurrentItem(list->topLevelItem(2));
  test::Prompt().Queue({false});  // Cancel
  fix.ApplyButton()->click();
  EXPECT_FALSE(fix.Chosen());
  test::Prompt().Queue({true});
  fix.ApplyButton()->click();
  ASSERT_TRUE(fix.Chosen());
  EXPECT_EQ(fix.Chosen()->devicePath, "/dev/sdf1");
  EXPECT_EQ(fix.result(), QDialog::Accepted);

  // Back in the saves window the save is moved: a new data file named for
  // the new device, the old one kept, the row showing the new device.
  ScanSaves saves(folder);
  CScanSaveDlg dialog(saves, {}, devices, {volume});
  std::string fixed;
  dialog.SetFixChooser([&](const ScanSaveRecord& chosen) -> std::optional<PartInfo> {
    fixed = chosen.dataPath;
    return volume;
  });
  from = test::Prompt().Questions().size();
  dialog.FixButton()->click();
  EXPECT_EQ(fixed, r.dataPath);
  EXPECT_EQ(AskedSince(from), std::vector<std::string>{S(Lang("FixSaveOK"))});
  const auto listed = saves.ReadIndex();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].devicePath, "/dev/sdf1");
  EXPECT_NE(listed[0].dataPath, r.dataPath);
  EXPECT_TRUE(fs::exists(r.dataPath));
  ASSERT_EQ(dialog.List()->topLevelItemCount(), 1);
  EXPECT_EQ(Cell(dialog.List(), 0, 4), QString::fromStdString(volume.title));

  // A save whose data file is not a whole save cannot be moved.
  std::ofstream(listed[0].dataPath, std::ios::trunc) << "TRD";
  from = test::Prompt().Questions().size();
  dialog.FixButton()->click();
  EXPECT_EQ(AskedSince(from), std::vector<std::string>{S(Lang("FixSaveFailed"))});
}

// Save progress during a scan (running, then paused), then Resume of that
// save from the device page: the new scan continues it in the save's mode.
TEST(ScanSaveFlowTest, SaveProgressThenResumeFromTheDevicePage) {
  // An empty disk image, large enough that the scan is still reading when
  // it is saved.
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string image = dir.path().toStdString() + "/disk.img";
  std::ofstream(image, std::ios::binary).close();
  fs::resize_file(image, 1ull << 30);
  Session& session = UiServices::CurrentSession();
  for (const auto& r : session.saves().ReadIndex()) session.saves().DeleteScanSave(r);
  CKestrunDlg window;
  window.show();
  window.SelectMode(kModeDeep);
  ASSERT_TRUE(window.DevicePage()->AddSourceTile(QString::fromStdString(image)));
  window.Flow()->StartScan(false);
  ScanJob* job = session.engine().CurrentJob();
  ASSERT_NE(job, nullptr);
  CScanProgressDlg* panel = window.BrowserPage()->Panel();

  // Running: Save pauses it, saves, and lets it go on.
  ASSERT_EQ(panel->JobStateNow(), kJobRunning);
  size_t from = test::Prompt().Questions().size();
  EXPECT_TRUE(panel->SaveProgress());
  EXPECT_EQ(AskedSince(from), std::vector<std::string>{S(Lang("SaveScanOK"))});
  EXPECT_EQ(panel->JobStateNow(), kJobRunning);
  EXPECT_EQ(panel->PauseText(), Lang("PauseScan"));
  // Paused by the user: saved, and still paused afterwards.
  ASSERT_TRUE(panel->Pause());
  from = test::Prompt().Questions().size();
  EXPECT_TRUE(panel->SaveProgress());
  EXPECT_EQ(AskedSince(from), std::vector<std::string>{S(Lang("SaveScanOK"))});
  EXPECT_EQ(panel->JobStateNow(), kJobPaused);
  const auto listed = SavesNewestFirst(session.saves());
  ASSERT_EQ(listed.size(), 2u);
  const ScanSaveRecord& save = listed.front();
  EXPECT_EQ(save.sourceKind, static_cast<uint32_t>(kSourceImageFile));
  EXPECT_EQ(save.mode, static_cast<uint32_t>(kModeDeep));

  // Stopped ("No" to going on), then continued from the save in the save's
  // mode, although the page is in another one now.
  test::Prompt().Queue({false});
  ASSERT_TRUE(panel->AskStop());
  ASSERT_TRUE(job->WaitForEnd(std::chrono::minutes(3)));
  window.SelectMode(kModeDeleted);
  window.DevicePage()->UseScanSave(save);
  const std::optional<PartInfo> region = window.DevicePage()->RegionForSave(save);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->scanSavePath, save.dataPath);
  EXPECT_EQ(window.DevicePage()->ScanSaveMode(), kModeDeep);
  QSignalSpy finished(window.Flow(), &ScanFlow::scanFinished);
  window.Flow()->StartScan(false);
  ASSERT_NE(session.engine().CurrentJob(), nullptr);
  EXPECT_EQ(session.engine().CurrentJob()->mode(), kModeDeep);
  ASSERT_TRUE(finished.count() > 0 || finished.wait(300000)) << "the resumed scan did not end";
  EXPECT_EQ(session.ContinuedFrom(), save.dataPath);
}

}  // namespace
}  // namespace kestrun::ui
