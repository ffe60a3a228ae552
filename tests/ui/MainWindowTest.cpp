/*
 * Checks the message box, the mode menu, the main window, the unfinished-start counter and the
 * copying of the program folder. Most tests drive an object through its own methods and read the
 * result from its accessors, without real input events. Questions normally go to a shared hook,
 * which is taken out for a moment where the real modal box is wanted. Tests that write files use
 * temporary paths holding the process id, so that parallel runs do not meet. Whatever is replaced
 * in the shared state, the hook or the settings, is put back at the end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "config/Settings.h"
#include "ui/BitMenuDlg.h"
#include "ui/BootMedium.h"
#include "ui/DevSelDlg.h"
#include "ui/MainWindow.h"
#include "ui/MessageDlg.h"
#include "ui/UiServices.h"
#include "ui/UiTestEnv.h"
#include "ui/ckctrl/SkinButton.h"

namespace fs = std::filesystem;

namespace kestrun::ui {
namespace {

// Runs AskUser with the real box; the box's button is pressed by the event loop.
bool AskWithRealBox(const QString& text, const QString& first, const QString& second, bool pressFirst) {
  // An empty hook makes AskUser open the real box. The saved one must return afterwards, or later
  // tests would wait for a click that does not come.
  const AskUserHook saved = CurrentAskUserHook();
  SetAskUserHook({});
  // The press has to be queued before AskUser is called, since that call does not return until the
  // box is answered. The box's own event loop then runs this callback.
  QTimer::singleShot(0, [pressFirst] {
    // AskUser does not hand out its box, so it is found as the active modal widget. A box without
    // a second button gets its first one pressed whatever pressFirst says.
    auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    (pressFirst || !box->SecondButton() ? box->FirstButton() : box->SecondButton())->click();
  });
  const bool answer = AskUser(text, first, second);
  SetAskUserHook(saved);
  return answer;
}

// The pair of characters backslash and n becomes a line break. A text that begins with the pair is
// left wholly as it is, later pairs included.
TEST(MessageBoxTest, BackslashNBreaksTheLineUnlessItOpensTheText) {
  EXPECT_EQ(ApplyLineBreakRule(QStringLiteral("A\\nB")), QStringLiteral("A\nB"));
  EXPECT_EQ(ApplyLineBreakRule(QStringLiteral("A\\nB\\nC")), QStringLiteral("A\nB\nC"));
  EXPECT_EQ(ApplyLineBreakRule(QStringLiteral("\\nA\\nB")), QStringLiteral("\\nA\\nB"));

  // Drawn: two bands of ink, A's above B's.
  CMessageDlg box(ApplyLineBreakRule(QStringLiteral("A\\nB")), {}, {}, false);
  box.resize(box.size());
  const QImage img = box.grab().toImage();
  const QRect r = box.Layout().text;
  std::vector<int> inkRows;
  // One dark pixel is enough to mark a row as ink, so the rest of that row is skipped.
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (qGray(img.pixel(x, y)) < 120) {
        inkRows.push_back(y);
        break;
      }
  ASSERT_FALSE(inkRows.empty());
  // Each gap in the row numbers starts a new band: rows 10, 11, 12, 30, 31 have one gap and so
  // give two bands. Without the line break both letters would share one band.
  int bands = 1;
  for (size_t i = 1; i < inkRows.size(); ++i)
    if (inkRows[i] != inkRows[i - 1] + 1) ++bands;
  EXPECT_EQ(bands, 2);
}

TEST(MessageBoxTest, OneButtonFormShowsOkAndAnswersNo) {
  CMessageDlg box(QStringLiteral("Done"), {}, {}, false);
  EXPECT_EQ(box.FirstButton()->text(), Lang("OK"));
  EXPECT_EQ(box.SecondButton(), nullptr);
  EXPECT_EQ(box.Layout().first.width(), 82);
  // Half of the 82 pixel button is 41, so its centre must lie on the centre of the box.
  EXPECT_EQ(box.Layout().first.left() + 41, box.Layout().width / 2);
  // With a single button the answer is false even when that button is pressed, so callers cannot
  // read it as consent.
  EXPECT_FALSE(AskWithRealBox(QStringLiteral("Done"), {}, {}, true));
  EXPECT_TRUE(AskWithRealBox(QStringLiteral("Go on?"), QStringLiteral("Yes"), QStringLiteral("No"), true));
  EXPECT_FALSE(AskWithRealBox(QStringLiteral("Go on?"), QStringLiteral("Yes"), QStringLiteral("No"), false));
  // The box's height follows the text: its rectangle plus 108.
  EXPECT_EQ(box.height(), box.Layout().text.height() + 108);
}

TEST(MessageBoxTest, WidthFollowsTheText) {
  const QFontMetrics fm(RoleFont("Dialog"));
  // Adds words until the text is wider than asked. The trailing space is trimmed afterwards, so
  // the returned text can be slightly narrower than the width the loop reached.
  auto textOf = [&fm](int atLeast) {
    QString s;
    while (fm.horizontalAdvance(s) <= atLeast) s += QStringLiteral("word ");
    return s.trimmed();
  };
  EXPECT_EQ(LayoutMessage(QStringLiteral("Short"), fm, false).width, 300);
  const QString mid = textOf(300);
  // Up to 570 pixels the box is the text plus 30. Beyond that the width stays at 600 and the text
  // wraps, so the formula below needs this bound.
  ASSERT_LE(fm.horizontalAdvance(mid), 570);
  EXPECT_EQ(LayoutMessage(mid, fm, true).width, fm.horizontalAdvance(mid) + 30);
  const MessageLayout wide = LayoutMessage(textOf(1500), fm, true);
  EXPECT_EQ(wide.width, 600);
  // The buttons stand 15 pixels either side of the centre at 300: the first ends at 285 and the
  // second starts at 315. QRect::right() is the last pixel inside, hence the + 1.
  EXPECT_EQ(wide.first.right() + 1, 600 / 2 - 15);
  EXPECT_EQ(wide.second.left(), 600 / 2 + 15);
  // Wrapped text still fits its rectangle.
  EXPECT_GE(wide.text.height(), fm.boundingRect(QRect(0, 0, 570, 10000), Qt::TextWordWrap, textOf(1500)).height());
  // A button text longer than the button widens the buttons and the box
  // instead of being cut.
  const MessageLayout longButtons = LayoutMessage(QStringLiteral("Short"), fm, true, 150);
  // Two buttons of 150, the gap of 30 between them and a margin of 15 at each side need 360
  // pixels, more than the smallest box of 300.
  EXPECT_EQ(longButtons.first.width(), 150);
  EXPECT_EQ(longButtons.second.width(), 150);
  EXPECT_GE(longButtons.first.left(), 15);
  EXPECT_LE(longButtons.second.right(), longButtons.width - 15);
}

TEST(ModeMenuTest, StartTextFollowsTheImagingMode) {
  CBitMenuDlg menu;
  EXPECT_EQ(menu.SelectedMode(), 1);
  EXPECT_EQ(menu.StartText(), Lang("StartRecovery"));
  // Button ids are not mode numbers: button 1126 selects mode 11. The start button's text changes
  // with the click.
  menu.ClickModeButton(1126);
  EXPECT_EQ(menu.SelectedMode(), 11);
  EXPECT_EQ(menu.StartButton()->text(), Lang("StartImage"));
  menu.ClickModeButton(1121);
  EXPECT_EQ(menu.StartButton()->text(), Lang("StartRecovery"));
  EXPECT_FALSE(menu.ModeButton(1126)->isChecked());
  EXPECT_TRUE(menu.ModeButton(1121)->isChecked());
  // If both texts were missing, the comparisons above could pass on two empty strings.
  EXPECT_FALSE(Lang("StartImage").isEmpty());
}

TEST(ModeMenuTest, EnglishDescriptionsHoldNoChinese) {
  for (int id : {1120, 1121, 1122, 1123, 1124, 1125, 1126, 1129, 1130, 1132}) {
    const auto en = CBitMenuDlg::DescriptionOf(id, true);
    const auto cn = CBitMenuDlg::DescriptionOf(id, false);
    EXPECT_EQ(en.lines.size(), cn.lines.size()) << id;
    QString all = en.title + en.subtitle + CBitMenuDlg::ModeName(id, true);
    for (const QString& l : en.lines) all += l;
    // The CJK blocks begin at U+2E80, while Latin letters and common punctuation such as dashes
    // and bullets lie below it.
    for (QChar c : all) EXPECT_LT(c.unicode(), 0x2E80) << id;
  }
}

TEST(MainWindowTest, StartWithNasDoesNothingAndSelectModeShowsTheDevicePage) {
  CKestrunDlg window;
  window.ShowMenuPage();
  CBitMenuDlg* menu = window.MenuPage();
  QSignalSpy chosen(menu, &CBitMenuDlg::modeChosen);
  menu->ClickModeButton(1132);
  menu->PressStart();
  EXPECT_EQ(chosen.count(), 0);
  // The window is not shown in this test, so isVisible() would be false for any page.
  // isVisibleTo() tells whether the page would appear along with its window.
  EXPECT_FALSE(window.DevicePage()->isVisibleTo(&window));

  menu->ClickModeButton(1122);
  menu->PressStart();
  EXPECT_EQ(chosen.count(), 1);
  EXPECT_EQ(window.Mode(), 3);
  EXPECT_TRUE(window.DevicePage()->isVisibleTo(&window));
}

TEST(MainWindowTest, UsbNoticesWithinASecondRefreshOnce) {
  CKestrunDlg window;
  // Counts are compared with this starting value, so refreshes made while the window is
  // constructed do not matter.
  const int before = window.DeviceRefreshCount();
  for (int i = 0; i < 3; ++i) window.DeviceNotice(true);
  // Flushing handles the pending notices at once, so the test need not wait out the second.
  window.FlushDeviceNotices();
  EXPECT_EQ(window.DeviceRefreshCount(), before + 1);
  window.FlushDeviceNotices();  // nothing pending any more
  EXPECT_EQ(window.DeviceRefreshCount(), before + 1);
  window.DeviceNotice(true);
  window.DeviceNotice(false);  // a removal is its own refresh
  window.FlushDeviceNotices();
  // The arrival and the removal are not merged: they add two to the earlier one, which makes
  // three.
  EXPECT_EQ(window.DeviceRefreshCount(), before + 3);
}

TEST(MainWindowTest, QuitCancelKeepsTheWindowAndTheRunCounter) {
  const fs::path file = fs::temp_directory_path() / ("kestrun_runinfo_" + std::to_string(getpid()));
  auto& app = test::App();
  // The settings are swapped for a private file so that the counter can be checked. The window
  // lives in the inner block, so it is gone before its settings are replaced again.
  auto saved = std::move(app.settings);
  app.settings = std::make_unique<Settings>(file.string());
  app.settings->WriteValue("RunInfo", "3");
  {
    CKestrunDlg window;
    window.show();
    // False declines to quit. The close must then be ignored, and the counter must not be written
    // as it would be for a finished run.
    test::Prompt().Queue({false});
    window.close();
    EXPECT_TRUE(window.isVisible());
    ASSERT_FALSE(test::Prompt().Questions().empty());
    EXPECT_EQ(test::Prompt().Questions().back().text, S(Lang("SureQuit")));
    EXPECT_EQ(app.settings->ReadValue("RunInfo").value_or(""), "3");
  }
  app.settings = std::move(saved);
  fs::remove(file);
}

TEST(MainWindowTest, RunInfoCountsUnfinishedStarts) {
  const fs::path file = fs::temp_directory_path() / ("kestrun_runinfo2_" + std::to_string(getpid()));
  Settings s(file.string());
  struct Step {
    const char* stored;  // nullptr: missing
    bool starting;
    const char* after;
  };
  // A start adds one to the stored digit and stays at 9. A missing value counts as 0, and 12,
  // which is out of range, begins again at 1. A normal end writes 0 whatever was stored.
  for (const Step& st : {Step{nullptr, true, "1"}, Step{"1", true, "2"}, Step{"9", true, "9"}, Step{"12", true, "1"},
                         Step{"5", false, "0"}, Step{nullptr, false, "0"}}) {
    // Removing the file clears the value of the previous step, which the nullptr steps depend on.
    fs::remove(file);
    if (st.stored) s.WriteValue("RunInfo", st.stored);
    EXPECT_EQ(UpdateRunInfo(s, st.starting), st.after);
    EXPECT_EQ(s.ReadValue("RunInfo").value_or(""), st.after);
  }
  fs::remove(file);
  EXPECT_TRUE(RunStateBrand(QStringLiteral("Ostrela")));
  EXPECT_FALSE(RunStateBrand(QStringLiteral("Kelvox")));
}

TEST(BootMediumTest, CopiesTheFolderWithoutLinksOrTheUninstaller) {
  const fs::path root = fs::temp_directory_path() / ("kestrun_boot_" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path src = root / "bin", dst = root / "medium" / "Kestrun", outside = root / "outside";
  fs::create_directories(src / "sub");
  fs::create_directories(outside);
  // Only the parent is created, so the copy has to make the Kestrun folder itself.
  fs::create_directories(dst.parent_path());  // the mount point
  std::ofstream(src / "kestrun") << "program";
  std::ofstream(src / "Base.dat") << "base";
  std::ofstream(src / "sub" / "Recovery.dat") << "data";
  std::ofstream(src / "Uninst.exe") << "no";
  std::ofstream(outside / "secret") << "secret";
  // Both links lead out of the source folder. Following them would bring files from elsewhere onto
  // the medium.
  fs::create_directory_symlink(outside, src / "linkdir");
  fs::create_symlink(outside / "secret", src / "linkfile");
  std::string failed;
  ASSERT_TRUE(CopyProgramFolder(src, dst, nullptr, failed)) << failed;
  EXPECT_TRUE(fs::exists(dst / "kestrun"));
  EXPECT_TRUE(fs::exists(dst / "sub" / "Recovery.dat"));
  EXPECT_FALSE(fs::exists(dst / "Uninst.exe"));
  // symlink_status looks at the link itself. A plain exists() follows it and would miss a copied
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "linkdir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "linkfile")));

  // A link planted in the target is not written through.
  fs::remove(dst / "Base.dat");
  fs::create_symlink(outside / "secret", dst / "Base.dat");
  EXPECT_FALSE(CopyProgramFolder(src, dst, nullptr, failed));
  std::ifstream in(outside / "secret");
  std::string content;
  in >> content;
  EXPECT_EQ(content, "secret");
  // Onto itself, or into itself: refused before anything is written.
  EXPECT_FALSE(CopyProgramFolder(src, src, nullptr, failed));
  // A target inside the source would have the copy walk into its own output, so the folder must
  // not even be created.
  EXPECT_FALSE(CopyProgramFolder(src, src / "sub" / "Kestrun", nullptr, failed));
  EXPECT_FALSE(fs::exists(src / "sub" / "Kestrun"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace kestrun::ui
