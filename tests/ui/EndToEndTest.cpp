// The whole flow through the real windows, as a user walks it: the mode menu,
// the device page with an image tile, the scan, the results, ticking the
// deleted files, Recover into a folder, and every recovered file byte-exact.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <filesystem>
#include <set>

#include "engine/ScanJob.h"
#include "engine/ScanTypes.h"
#include "ui/ScanProgressDlg.h"
#include "support/Fixtures.h"
#include "support/TreeCheck.h"
#include "ui/BitMenuDlg.h"
#include "ui/DevSelDlg.h"
#include "ui/FdrexDlg.h"
#include "ui/MainWindow.h"
#include "ui/ResultModel.h"
#include "ui/ckctrl/SkinButton.h"
#include "ui/ScanFlow.h"
#include "ui/UiServices.h"
#include "ui/UiTestEnv.h"

namespace kestrun::ui {
namespace {

namespace fs = std::filesystem;

TEST(EndToEndTest, DeletedFilesFromTheDemoCardComeBackByteExact) {
  const std::string image = kestrun::test::FixtureImage("demo_card");
  ASSERT_FALSE(image.empty());
  test::Prompt().Queue({});
  CKestrunDlg window;
  window.show();

  // Mode menu: "deleted files", Start.
  window.MenuPage()->ClickModeButton(1121);
  ASSERT_EQ(window.MenuPage()->SelectedMode(), kModeDeleted);
  window.SelectMode(window.MenuPage()->SelectedMode());
  ASSERT_TRUE(window.DevicePage()->isVisible());

  // The image as a tile, and Scan.
  ASSERT_TRUE(window.DevicePage()->AddSourceTile(QString::fromStdString(image)));
  QSignalSpy finished(window.Flow(), &ScanFlow::scanFinished);
  window.Flow()->StartScan(false);
  ASSERT_TRUE(finished.count() > 0 || finished.wait(180000)) << "the scan did not end";
  EXPECT_TRUE(window.BrowserPage()->isVisible());
  EXPECT_EQ(window.BrowserPage()->PageStateNow(), CFdrexDlg::kFinished);

  // Tick the deleted files: the check box of the volume's "deleted files"
  // root in the folder tree, as a user does.
  ResultStore& store = UiServices::CurrentSession().store();
  FolderTreeModel* tree = window.BrowserPage()->TreeModel();
  bool ticked = false;
  for (int row = 0; row < tree->rowCount(); ++row) {
    const QModelIndex root = tree->index(row, 0);
    uint32_t slot = 0, id = 0;
    if (!tree->NodeAt(root, slot, id) || store.Slot(slot).viewKind != kViewDeleted) continue;
    ASSERT_TRUE(tree->setData(root, Qt::Checked, Qt::CheckStateRole));
    ticked = true;
  }
  ASSERT_TRUE(ticked) << "no deleted files in the results";
  std::set<std::string> wanted;
  for (const auto& e : kestrun::test::Manifest("demo_card"))
    if (e.state == "deleted") wanted.insert(e.sha256);
  uint32_t files = 0;
  uint64_t bytes = 0;
  UiServices::CurrentSession().writer().CountSelected(files, bytes);
  EXPECT_GE(files, wanted.size());

  // Recover, into the folder the user picks; every deleted file of the
  // manifest is there, whole.
  QTemporaryDir to;
  window.Flow()->SetFolderChooser([&to](QWidget*) { return to.path(); });
  QSignalSpy recovered(window.Flow(), &ScanFlow::recoveryFinished);
  window.BrowserPage()->RecoverButton()->click();
  ASSERT_EQ(recovered.count(), 1);
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(to.path().toStdString()))
    if (e.is_regular_file()) got.insert(kestrun::test::Sha256(kestrun::test::ReadFileBytes(e.path().string())));
  for (const auto& sha : wanted) EXPECT_TRUE(got.count(sha)) << "missing or damaged: " << sha;
}

}  // namespace
}  // namespace kestrun::ui

namespace kestrun::ui {
namespace {

// Starts a deep scan of the demo card in a fresh window.
ScanJob* StartDemoScan(CKestrunDlg& window) {
  window.SelectMode(kModeDeep);
  if (!window.DevicePage()->AddSourceTile(QString::fromStdString(kestrun::test::FixtureImage("demo_card"))))
    return nullptr;
  window.Flow()->StartScan(false);
  return UiServices::CurrentSession().engine().CurrentJob();
}

TEST(ScanFlowTest, DeviceLostAndCancelledLeavesTheJobWaitingForTheDevice) {
  CKestrunDlg window;
  window.show();
  ScanJob* job = StartDemoScan(window);
  ASSERT_NE(job, nullptr);
  test::Prompt().Queue({false});  // Cancel
  EXPECT_FALSE(window.Flow()->DeviceLost(*job));
  // The engine looks for the device again by itself, whatever kind of disk it is.
  EXPECT_TRUE(job->WaitingForDevice());
  EXPECT_TRUE(window.BrowserPage()->Panel()->WaitingForDevice());
  window.Flow()->StopForExit();
}

TEST(ScanFlowTest, QuitWhileScanningStopsTheScanAndAnswersNoQuestions) {
  CKestrunDlg window;
  window.show();
  ScanJob* job = StartDemoScan(window);
  ASSERT_NE(job, nullptr);
  window.Flow()->StopForExit();
  EXPECT_EQ(UiServices::CurrentSession().engine().CurrentJob(), nullptr);
  EXPECT_FALSE(window.Flow()->Scanning());
}

}  // namespace
}  // namespace kestrun::ui
