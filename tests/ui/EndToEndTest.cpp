// The whole flow through the real windows, as a user walks it: the mode menu,
// the device page with an image tile, the scan, the results, ticking the
// deleted files, Recover into a folder, and every recovered file byte-exact.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <filesystem>
#include <set>

#include "engine/ScanTypes.h"
#include "support/Fixtures.h"
#include "support/TreeCheck.h"
#include "ui/BitMenuDlg.h"
#include "ui/DevSelDlg.h"
#include "ui/FdrexDlg.h"
#include "ui/MainWindow.h"
#include "ui/ScanFlow.h"
#include "ui/UiServices.h"
#include "ui/UiTestEnv.h"

namespace kestrun::ui {
namespace {

namespace fs = std::filesystem;

// Ticks every deleted file below id (and what holds it).
uint32_t TickDeleted(ResultStore& store, uint32_t slot, uint32_t id, bool underDeleted) {
  uint32_t ticked = 0;
  for (uint32_t child : store.ListChildren(slot, id)) {
    const FileNode* n = store.GetStoreNode(slot, child);
    if (!n) continue;
    const bool deleted = underDeleted || !n->InUse();
    if (n->IsDirectory()) {
      ticked += TickDeleted(store, slot, child, deleted);
    } else if (deleted) {
      store.SetCheckState(slot, child, 1, false);
      store.UpdateParentCheckState(slot, child);
      ++ticked;
    }
  }
  return ticked;
}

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

  // Tick the deleted files.
  ResultStore& store = UiServices::CurrentSession().store();
  uint32_t ticked = 0;
  for (uint32_t slot = kFirstPartitionSlot; slot < store.Count(); ++slot) ticked += TickDeleted(store, slot, kRootId, false);
  std::set<std::string> wanted;
  for (const auto& e : kestrun::test::Manifest("demo_card"))
    if (e.state == "deleted") wanted.insert(e.sha256);
  ASSERT_GE(ticked, wanted.size());

  // Recover into a folder; every deleted file of the manifest is there, whole.
  QTemporaryDir to;
  ASSERT_TRUE(window.Flow()->RecoverCheckedTo(&window, to.path()));
  std::set<std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(to.path().toStdString()))
    if (e.is_regular_file()) got.insert(kestrun::test::Sha256(kestrun::test::ReadFileBytes(e.path().string())));
  for (const auto& sha : wanted) EXPECT_TRUE(got.count(sha)) << "missing or damaged: " << sha;
}

}  // namespace
}  // namespace kestrun::ui
