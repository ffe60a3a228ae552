#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTest>
#include <chrono>
#include <thread>

#include "engine/ScanProgress.h"
#include "ui/ScanProgressDlg.h"
#include "ui/UiServices.h"
#include "ui/UiTestEnv.h"

namespace kestrun::ui {

namespace {

ScanProgress Record(int kind, uint64_t done = 0, uint64_t total = 0) {
  ScanProgress r;
  r.kind = kind;
  r.DoneSectors = done;
  r.TotalSectors = total;
  return r;
}

bool HasChinese(const QString& s) { return s.contains(QRegularExpression(QStringLiteral("[\\x{4e00}-\\x{9fff}]"))); }

}  // namespace

TEST(ScanProgressDlgTest, PanelShowsEachKind) {
  CScanProgressDlg panel;
  panel.ResetPanel(kModeDeep);

  panel.ShowRecord(Record(kProgressScan, 2048, 4096 * 2));
  EXPECT_EQ(panel.BarValue(), 25);
  EXPECT_TRUE(panel.Line1() == Lang("RecoverImmediately") || panel.Line1() == Lang("RecoverWait"));
  EXPECT_TRUE(panel.Line2().startsWith(Lang("ScanRange") + ": 1(MB)/4(MB)")) << S(panel.Line2());
  // A total of 2048 sectors or less leaves the bar where it was.
  panel.ShowRecord(Record(kProgressScan, 999, 1000));
  EXPECT_EQ(panel.BarValue(), 25);
  // Processed sectors beyond the total count as the total.
  panel.ShowRecord(Record(kProgressScan, 9000, 8192));
  EXPECT_EQ(panel.BarValue(), 100);

  panel.ShowRecord(Record(7, 3, 4));
  EXPECT_EQ(panel.Line1(), Lang("ReadSectorInfo"));
  EXPECT_EQ(panel.Line2(), Lang("SectorInfo") + ": 3 / 4");
  EXPECT_EQ(panel.BarValue(), 75);

  ScanProgress sorting = Record(10);
  sorting.totalFiles = 9;
  sorting.filesDone = 4;
  panel.ShowRecord(sorting);
  EXPECT_EQ(panel.Line1(), Lang("WaitSortFile"));
  EXPECT_EQ(panel.BarValue(), 75);  // unchanged

  panel.ShowRecord(MakeStatusRecord("Title", "Text", ""));
  EXPECT_EQ(panel.Line1(), "Title");
  EXPECT_EQ(panel.Line2(), "Text");

  // The video and imaging literals: Chinese only in the Chinese interface.
  for (int kind : {12, 13, 14}) {
    ScanProgress r = Record(kind, 10, 40960);
    r.totalFiles = 8;
    r.filesDone = 2;
    panel.ShowRecord(r);
    EXPECT_FALSE(panel.Line1().isEmpty() && kind != 14) << kind;
    EXPECT_EQ(HasChinese(panel.Line1() + panel.Line2()), !EnglishInterface()) << kind;
  }
  EXPECT_EQ(panel.BarValue(), 0);  // kind 14: 10 of 40960 chunks
  // Imaging: the bar counts what was tried, the rate what of it was read.
  ScanProgress imaging;
  imaging.kind = kProgressImaging;
  imaging.ImageBytesTotal = 100 << 20;
  imaging.ImageBytesOk = 30 << 20;
  imaging.ImageBytesFailed = 10 << 20;
  panel.ShowRecord(imaging);
  EXPECT_EQ(panel.BarValue(), 40);
  EXPECT_TRUE(panel.Line2().contains(QStringLiteral("75%"))) << panel.Line2().toStdString();
  EXPECT_TRUE(panel.Line1().contains(QStringLiteral("100.00(MB)"))) << panel.Line1().toStdString();
}

TEST(ScanProgressDlgTest, PauseContinueStopAndAnimation) {
  CScanProgressDlg panel;
  panel.ResetPanel(kModeDeep);
  EXPECT_TRUE(panel.SaveShown());
  EXPECT_FALSE(panel.StopShown());
  EXPECT_EQ(panel.PauseText(), Lang("PauseScan"));
  EXPECT_TRUE(panel.Pause());
  EXPECT_FALSE(panel.Pause());  // already paused
  EXPECT_EQ(panel.PauseText(), Lang("ContinueScan"));
  panel.Continue();
  EXPECT_EQ(panel.PauseText(), Lang("PauseScan"));
  EXPECT_EQ(panel.JobStateNow(), kJobRunning);

  // The animation runs 0 ... 31, 0 while the scan runs.
  for (int i = 0; i < 31; ++i) panel.Tick();
  EXPECT_EQ(panel.AnimationFrame(), 31);
  panel.Tick();
  EXPECT_EQ(panel.AnimationFrame(), 0);

  // "Yes" keeps the scan going, "No" stops it.
  auto& prompt = test::Prompt();
  prompt.Queue({true});
  EXPECT_FALSE(panel.AskStop());
  EXPECT_EQ(panel.JobStateNow(), kJobRunning);
  EXPECT_EQ(prompt.Questions().back().first, S(Lang("Yes")));
  prompt.Queue({false});
  EXPECT_TRUE(panel.AskStop());
  EXPECT_EQ(panel.JobStateNow(), kJobStop);
  const size_t asked = prompt.Questions().size();
  EXPECT_TRUE(panel.AskStop());  // nothing left to stop: no question
  EXPECT_EQ(prompt.Questions().size(), asked);
  panel.Tick();
  EXPECT_EQ(panel.AnimationFrame(), 0);  // no refresh once stopped

  // Imaging: Stop instead of Save, its own texts, and "Yes" stops.
  panel.ResetPanel(kModeImaging);
  EXPECT_FALSE(panel.SaveShown());
  EXPECT_TRUE(panel.StopShown());
  EXPECT_EQ(panel.PauseText(), Lang("Pause"));
  panel.Pause();
  EXPECT_EQ(panel.PauseText(), Lang("Continue"));
  panel.Continue();
  prompt.Queue({true});
  EXPECT_TRUE(panel.AskStop());
  EXPECT_EQ(panel.JobStateNow(), kJobStop);
}

TEST(ScanProgressDlgTest, ModalWindowLayoutAndEnd) {
  ProgressChannel channel;
  std::atomic<int> state{0};
  {
    CProgressDlg window(nullptr, channel, state);
    ScanProgress parse = Record(kProgressParse);
    parse.filesFound = 7;
    parse.dirsFound = 2;
    window.ShowRecord(parse);
    EXPECT_FALSE(window.BarShown());
    EXPECT_EQ(window.Line(0), Lang("FindFileNum") + ":  7     " + Lang("DirFind") + ":  2");

    ScanProgress copy = Record(kProgressRecover);
    copy.currentName = "a.jpg";
    copy.totalBytes = 8 << 20;
    copy.bytesWritten = 2 << 20;
    copy.totalFiles = 3;
    copy.filesDone = 1;
    window.ShowRecord(copy);
    EXPECT_TRUE(window.BarShown());
    EXPECT_EQ(window.BarValue(), 25);
    EXPECT_EQ(window.Line(0), "a.jpg");
    EXPECT_EQ(window.Line(2), Lang("NumberOfFiles") + ":  1 / 3");

    // Exit (or Escape) asks the operation to stop.
    window.reject();
    EXPECT_EQ(state.load(), kJobStop);
  }

  // Closes by itself after the end, though no record ever came.
  state = 0;
  CProgressDlg window(nullptr, channel, state);
  window.show();
  state = kJobFinished;
  QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 3000);

  // The worker's thread has ended when RunWithProgress returns.
  std::atomic<bool> ran{false};
  EXPECT_EQ(RunWithProgress(nullptr, channel, [&](std::atomic<int>& s) {
              std::this_thread::sleep_for(std::chrono::milliseconds(450));
              ran = true;
              s = kJobFinished;
            }),
            kJobFinished);
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(CProgressDlg::Current(), nullptr);
}

}  // namespace kestrun::ui
