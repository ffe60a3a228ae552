// The thumbnail grid with a folder of 2,000 photos: run by
// bench/thumbnail_grid.sh (KESTRUN_BENCH_PHOTOS names a FAT32 image whose
// /DCIM/100PHOTO holds them); skipped in the test runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <cstdio>
#include <cstdlib>

#include "app/Session.h"
#include "ui/FdrexDlg.h"
#include "ui/PreviewService.h"
#include "ui/ResultModel.h"
#include "ui/UiServices.h"
#include "ui/ckctrl/PicListCtrl.h"

namespace kestrun::ui {
namespace {

// The rows whose cells the grid shows now.
std::vector<int> VisibleRows(CPicListCtrl* grid) {
  // Goes through every row in ascending order; a cell that is only partly inside the viewport
  // counts as visible.
  std::vector<int> rows;
  const QRect area = grid->viewport()->rect();
  for (int row = 0; row < grid->model()->rowCount(); ++row)
    if (grid->visualRect(grid->model()->index(row, 0)).intersects(area)) rows.push_back(row);
  return rows;
}

}  // namespace

// Times three things in turn: filling the first screen of cells, scrolling to the end, and filling
// the cells there. The timings are only printed, so a slow machine does not fail the test.
TEST(ThumbnailGridBench, FolderOf2000Photos) {
  const char* image = std::getenv("KESTRUN_BENCH_PHOTOS");
  if (!image) GTEST_SKIP() << "run by bench/thumbnail_grid.sh";
  Session& session = UiServices::CurrentSession();
  std::string why;
  ASSERT_TRUE(session.Open(image, why)) << why;
  std::vector<uint32_t> unreadable;
  const std::vector<PartInfo> parts = session.ReadPartitions(std::nullopt, unreadable);
  ASSERT_FALSE(parts.empty());
  CFdrexDlg page;
  page.resize(1124, 655);
  page.show();
  // The page goes through the states of a scan around BuildResults: it is told that results are
  // being built before the store changes, and that they are ready afterwards.
  page.SetPageState(CFdrexDlg::kScanning);
  page.ResultsBuilding();
  session.BuildResults(parts, kModeDeep, Selection::kNone);
  page.SetPageState(CFdrexDlg::kFinished);
  page.ResultsReady();
  // The folder of photos.
  ResultStore& store = session.store();
  // A folder of 0 means not found, and it also keeps the slot loop going. Each child of DCIM
  // overwrites the one before, so the last is used; the image should hold just the photo folder
  // there.
  uint32_t slot = 0, folder = 0;
  for (uint32_t s = kFirstPartitionSlot; s < store.Count() && !folder; ++s)
    for (uint32_t id : store.ListChildren(s, kRootId))
      if (const FileNode* n = store.GetStoreNode(s, id); n && n->IsDirectory() && n->name == "DCIM")
        for (uint32_t sub : store.ListChildren(s, id)) slot = s, folder = sub;
  ASSERT_NE(folder, 0u);
  page.ShowFolder(slot, folder);
  FileListModel* list = page.ListModel();
  CPicListCtrl* grid = page.PicList();
  PreviewService* previews = page.Previews();
  ASSERT_NE(previews, nullptr);

  // Started before the switch to icon mode, so the cost of the switch is part of the fill time.
  QElapsedTimer t;
  t.start();
  page.SetIconMode(true);
  std::vector<int> visible;
  bool filled = false;
  while (t.elapsed() < 30000 && !filled) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    // Read again on each turn, because the layout can change while events are processed. An empty
    // list does not count as filled.
    visible = VisibleRows(grid);
    filled = !visible.empty();
    // Only cells not yet asked for or still pending hold up the wait; a cell in another state
    // counts as settled.
    for (int row : visible)
      if (previews->Worker().Lookup(list->Slot(), list->IdAt(row)) == PreviewWorker::ThumbState::kPending ||
          previews->Worker().Lookup(list->Slot(), list->IdAt(row)) == PreviewWorker::ThumbState::kNone)
        filled = false;
  }
  const double fillMs = t.nsecsElapsed() / 1e6;

  // Scrolling to the end without waiting: the queue stays within its cap.
  QScrollBar* bar = grid->verticalScrollBar();
  constexpr int kSteps = 100;
  t.start();
  for (int i = 1; i <= kSteps; ++i) {
    // At step 50 of 100 the bar stands at half its maximum, and the last step lands exactly on the
    // end.
    bar->setValue(bar->maximum() * i / kSteps);
    // repaint draws at once, where update could merge several steps into one; so each step really
    // draws its cells.
    grid->viewport()->repaint();
    QApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  const double scrollMs = t.nsecsElapsed() / 1e6;
  // Then the cells at the end fill in.
  t.start();
  filled = false;
  // Stricter than the first wait: only ready cells count. If one never gets there, the loop ends
  // after 30 seconds and the printed time shows it.
  while (t.elapsed() < 30000 && !filled) {
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    filled = true;
    for (int row : VisibleRows(grid))
      if (previews->Worker().Lookup(list->Slot(), list->IdAt(row)) != PreviewWorker::ThumbState::kReady) filled = false;
  }
  const double endMs = t.nsecsElapsed() / 1e6;
  std::printf("photos in the folder        : %d\n", list->rowCount());
  // This is the count from the first screen, not from the end of the scroll.
  std::printf("visible cells               : %zu\n", visible.size());
  std::printf("visible cells filled        : %.1f ms (target <= 1000 ms)\n", fillMs);
  std::printf("scroll to the end (%d steps): %.1f ms\n", kSteps, scrollMs);
  std::printf("cells at the end filled     : %.1f ms after the scroll\n", endMs);
  std::printf("most requests ever queued   : %zu (cap %zu)\n", previews->Worker().MostQueued(), PreviewQueue::kCap);
  // MostQueued is the peak over the whole run, so a brief overshoot during the scroll would fail
  // here even if the queue has emptied since.
  EXPECT_LE(previews->Worker().MostQueued(), PreviewQueue::kCap);
}

}  // namespace kestrun::ui
