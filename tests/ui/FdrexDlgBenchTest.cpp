// The browser's timing with a folder of 100,000 files: run by
// bench/browser_list.sh (KESTRUN_BENCH=1); skipped in the test runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTreeView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Session.h"
#include "base/StrFormat.h"
#include "results/PackedTime.h"
#include "ui/FdrexDlg.h"
#include "ui/ResultModel.h"
#include "ui/UiServices.h"

namespace kestrun::ui {

namespace {

// Repaint times of the list while it is scrolled to its end in equal steps.
struct ScrollTimes {
  // Number of equal scroll steps, also the divisor of the mean.
  static constexpr int kSteps = 200;
  double meanMs = 0, worstMs = 0;
};
// Each step moves the bar and grabs the viewport at once. The grab paints synchronously, so the
// measured time holds the real drawing work and not just a queued update.
ScrollTimes ScrollToTheEnd(CFdrexDlg& page) {
  QScrollBar* bar = page.FileList()->verticalScrollBar();
  ScrollTimes out;
  double total = 0;
  QElapsedTimer t;
  for (int i = 1; i <= ScrollTimes::kSteps; ++i) {
    t.start();
    // The maximum is read again at each step in case the layout changes it. With a maximum of
    // 99,000 the first step goes to 495 and step 200 lands exactly on 99,000. The product is an
    // int, so the maximum must stay below about 10.7 million.
    bar->setValue(bar->maximum() * i / ScrollTimes::kSteps);
    page.FileList()->viewport()->grab();
    const double ms = t.nsecsElapsed() / 1e6;
    out.worstMs = std::max(out.worstMs, ms);
    total += ms;
  }
  out.meanMs = total / ScrollTimes::kSteps;
  return out;
}

}  // namespace

TEST(FdrexDlgBench, FolderOf100000Files) {
  if (!std::getenv("KESTRUN_BENCH")) GTEST_SKIP() << "run by bench/browser_list.sh";
  constexpr uint32_t kFiles = 100000;
  CFdrexDlg page;
  page.resize(1124, 655);
  page.show();
  // The page goes through its scanning state and hears ResultsBuilding before the store is
  // changed. ResultsReady follows once the store is full.
  page.SetPageState(CFdrexDlg::kScanning);
  page.ResultsBuilding();

  // One volume whose root holds every file, as a flat card of photos would.
  ResultStore& store = UiServices::CurrentSession().store();
  store.Clear();
  for (int i = 0; i < 3; ++i) store.AddPartition(PartInfo{}, false);
  PartInfo part;
  part.fsType = kFsFat32;
  part.label = "BENCH";
  AddRootAndLost(part, "Lost files");
  for (uint32_t i = 0; i < kFiles; ++i) {
    FileNode n;
    n.parentId = kRootId;
    // 7919 shares no factor with 100,000, so the names are all different but out of order: i = 1
    // gives IMG_007919.JPG and i = 13 gives IMG_002947.JPG. The sort by name below therefore has
    // real work to do.
    n.name = StrFormat("IMG_%06u.JPG", (i * 7919u) % kFiles);
    n.size = 1000 + (i * 37u) % 5000000;
    // Days stop at 28 so that each month accepts them. The three remainders repeat together after
    // 420 files, which spreads the files over 420 dates for the date grouping.
    n.created = n.modified = PackTime(2020 + static_cast<int>(i % 5), 1 + static_cast<int>(i % 12), 1 + static_cast<int>(i % 28), 12, 0, 0);
    // Files 0, 3, 6 and so on lack the in-use flag, about a third of the folder.
    n.flags = (i % 3) ? kNodeInUse : 0;
    AddNode(part, std::move(n), true);
  }
  // The count is set by hand, and before the move below, after which part no longer holds the
  // volume.
  part.fileCount = kFiles;
  store.AddPartition(std::move(part), false);

  QElapsedTimer t;
  t.start();
  page.SetPageState(CFdrexDlg::kFinished);
  page.ResultsReady();
  page.grab();  // paints every part of the page
  const double openMs = t.nsecsElapsed() / 1e6;
  // With fewer rows than files the timings below would measure less work than they claim.
  ASSERT_GE(page.ListModel()->rowCount(), static_cast<int>(kFiles));

  const ScrollTimes scroll = ScrollToTheEnd(page);
  t.restart();
  page.ListModel()->sort(FileListModel::kName, Qt::AscendingOrder);
  page.FileList()->viewport()->grab();
  const double sortMs = t.nsecsElapsed() / 1e6;
  t.restart();
  // Filling the row list is part of the tick time, since the timer has already been restarted.
  std::vector<int> all(page.ListModel()->rowCount());
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
  page.ListModel()->SetChecks(all, true);
  page.FileList()->viewport()->grab();
  const double tickMs = t.nsecsElapsed() / 1e6;
  t.restart();
  page.SelectGrouping(kByCreated);
  page.grab();
  const double groupMs = t.nsecsElapsed() / 1e6;

  std::printf("rows in the folder          : %d\n", page.ListModel()->rowCount() ? static_cast<int>(kFiles) : 0);
  std::printf("results ready to first paint: %.1f ms\n", openMs);
  std::printf("scroll frame (%d steps)     : mean %.2f ms, worst %.2f ms\n", ScrollTimes::kSteps, scroll.meanMs, scroll.worstMs);
  std::printf("sort 100,000 rows by name   : %.1f ms\n", sortMs);
  std::printf("tick all 100,000 rows       : %.1f ms\n", tickMs);
  std::printf("switch to the date grouping : %.1f ms\n", groupMs);
}

// The same with the volume of a real image (KESTRUN_BENCH_IMAGE, the NTFS
// image of 100,000 files): its tables read, the results built as the window
// builds them, and the biggest folder of any grouping opened.
TEST(FdrexDlgBench, BiggestFolderOfAnImage) {
  const char* image = std::getenv("KESTRUN_BENCH_IMAGE");
  if (!image) GTEST_SKIP() << "run by bench/browser_list.sh";
  Session& session = UiServices::CurrentSession();
  std::string why;
  ASSERT_TRUE(session.Open(image, why)) << why;
  std::vector<uint32_t> unreadable;
  const std::vector<PartInfo> parts = session.ReadPartitions(std::nullopt, unreadable);
  ASSERT_FALSE(parts.empty());
  CFdrexDlg page;  // makes the groupings as the window does
  page.resize(1124, 655);
  page.show();
  page.SetPageState(CFdrexDlg::kScanning);
  page.ResultsBuilding();
  QElapsedTimer build;
  build.start();
  // The build runs on the test's own thread and is timed apart from the page, which is told of the
  // results only later.
  session.BuildResults(parts, kModeDeep, Selection::kNone);
  const double buildMs = build.nsecsElapsed() / 1e6;

  // The folder with the most children, in any grouping.
  ResultStore& store = session.store();
  uint32_t bestSlot = 0, bestId = 0;
  size_t best = 0;
  std::vector<uint32_t> where;
  // Groupings are addressed by their number with kViewSlotBit set, partitions by their plain slot
  // number. The search below treats both alike.
  for (uint32_t v = 0; v < kFirstPartitionSlot; ++v) where.push_back(v | kViewSlotBit);  // the groupings
  for (uint32_t slot = kFirstPartitionSlot; slot < store.Count(); ++slot) where.push_back(slot);
  for (uint32_t slot : where) {
    // An explicit stack walks the folders, so a deep tree does not deepen the call stack. Only
    // directories are pushed, and a child whose node is missing is passed over.
    std::vector<uint32_t> stack{kRootId};
    while (!stack.empty()) {
      const uint32_t id = stack.back();
      stack.pop_back();
      const std::vector<uint32_t> children = store.ListChildren(slot, id);
      // The strict comparison keeps the first folder found among equals, so a grouping wins over a
      // partition of the same size.
      if (children.size() > best) {
        best = children.size();
        bestSlot = slot;
        bestId = id;
      }
      for (uint32_t c : children)
        if (const FileNode* n = store.GetStoreNode(slot, c); n && n->IsDirectory()) stack.push_back(c);
    }
  }
  // Stops when no folder has a child, as bestSlot and bestId would still be their initial zeros.
  ASSERT_GT(best, 0u);

  QElapsedTimer t;
  t.start();
  page.SetPageState(CFdrexDlg::kFinished);
  page.ResultsReady();
  // Opening the chosen folder counts towards the time to first paint.
  page.ShowFolder(bestSlot, bestId);
  page.grab();
  const double openMs = t.nsecsElapsed() / 1e6;
  const ScrollTimes scroll = ScrollToTheEnd(page);
  std::printf("image folder rows           : %zu\n", best);
  std::printf("results built (worker side) : %.1f ms\n", buildMs);
  std::printf("results ready to first paint: %.1f ms (image)\n", openMs);
  std::printf("scroll frame (image)        : mean %.2f ms, worst %.2f ms\n", scroll.meanMs, scroll.worstMs);
}

}  // namespace kestrun::ui
