/*
 * Builds results from fixture images without running a scan, then checks how the results page, its
 * models and the search dialog behave. Data goes from the image into the current session, and from
 * there through the folder tree and the file list that the page shows. The session, its recovery
 * writer, the last used file filter and the prompt queue are reached through global accessors, so
 * a test can meet what an earlier one in the same process left there. Answers for the prompt are
 * queued before the call that asks, and the results are built before the page is told that they
 * are ready.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateEdit>
#include <QTreeView>
#include <QtTest/QTest>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "app/Session.h"
#include "base/StrFormat.h"
#include "base/TextFormat.h"
#include "support/Fixtures.h"
#include "ui/FdrexDlg.h"
#include "ui/FileFilterSetDlg.h"
#include "ui/ScanProgressDlg.h"
#include "ui/ResultModel.h"
#include "ui/ScanFlow.h"
#include "ui/UiServices.h"
#include "ui/UiTestEnv.h"
#include "ui/ckctrl/SkinControls.h"

namespace kestrun::ui {

namespace {

// The page over the results of a fixture image, built as the command line
// builds them (the volumes from the image's tables).
void BuildFixtureResults(const std::string& fixture) {
  // A failed ASSERT returns from this helper only, so a caller that must stop too wraps the call
  // in ASSERT_NO_FATAL_FAILURE. The results stay in the current session, where the page finds them
  // without being handed anything.
  Session& session = UiServices::CurrentSession();
  std::string error;
  ASSERT_TRUE(session.Open(kestrun::test::FixtureImage(fixture), error)) << error;
  std::vector<uint32_t> unreadable;
  const std::vector<PartInfo> parts = session.ReadPartitions(std::nullopt, unreadable);
  ASSERT_FALSE(parts.empty());
  ASSERT_GT(session.BuildResults(parts, kModeDeep, Selection::kNone), 0u);
}

// The list row whose node is named name, -1 when none.
int RowNamed(const CFdrexDlg& page, const std::string& name) {
  // Searches only the folder the list shows now, and compares the node's own name, because the
  // text of a folder's cell also carries a count. A row number holds until the list is sorted or
  // shows another folder; keep the id from IdAt for longer use.
  FileListModel* list = page.ListModel();
  for (int r = 0; r < list->rowCount(); ++r) {
    const FileNode* n = page.Access()->Node(list->Slot(), list->IdAt(r));
    if (n && n->name == name) return r;
  }
  return -1;
}

// The row of `name` in the folder reached by `path` (names) from the root of `slot`.
int ShowPath(CFdrexDlg& page, uint32_t slot, const std::vector<std::string>& path, const std::string& name) {
  // Walks the way a user would, one list at a time: for {"DCIM", "100CARD"} it shows the root,
  // finds DCIM, shows it, finds 100CARD, shows that and looks for name there. The page is left on
  // the last folder reached, so the returned row is valid for the list as it stands after the
  // call.
  page.ShowFolder(slot, kRootId);
  for (const std::string& folder : path) {
    const int row = RowNamed(page, folder);
    if (row < 0) return -1;
    page.ShowFolder(slot, page.ListModel()->IdAt(row));
  }
  return RowNamed(page, name);
}

// Gives the latest question, or an empty string when none was asked. Reading it does not remove
// it, so a check proves something new only if the expected text differs from that of the question
// before.
QString LastQuestion() {
  const auto asked = test::Prompt().Questions();
  return asked.empty() ? QString() : Q(asked.back().text);
}

}  // namespace

TEST(FdrexDlgTest, SizeCells) {
  // Any size above zero shows at least 1 KB, and beyond that a remainder of 500 bytes or more
  // rounds up: 1523 is 1024 + 499 and stays 1, 1524 is 1024 + 500 and becomes 2. Numbers are
  // padded to seven characters, and the eight digits of 19531250 simply run wider.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "      0 KB"},    {1, "      1 KB"},    {1000, "      1 KB"},   {1023, "      1 KB"},
      {1024, "      1 KB"}, {1523, "      1 KB"}, {1524, "      2 KB"},   {2000, "      2 KB"},
      {1000000000, " 976563 KB"}, {20000000000ull, "19531250 KB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeCellText(bytes), QString(text)) << bytes;
}

TEST(FdrexDlgTest, SortWaitMessageFrom110000Rows) {
  // One minute for each 10000 rows, with a cut-off below 110000: 109999 rows give 0 rather than
  // 10, and 0 minutes means an empty message.
  EXPECT_EQ(SortWaitMinutes(120000), 12u);
  EXPECT_EQ(SortWaitMinutes(110000), 11u);
  EXPECT_EQ(SortWaitMinutes(109999), 0u);
  EXPECT_TRUE(SortWaitMessage(109999).isEmpty());
  EXPECT_EQ(SortWaitMessage(120000), Q(FormatText(S(Lang("WaitSortMinute")), {uint64_t{12}})));
  EXPECT_TRUE(SortWaitMessage(120000).contains("12"));
}

TEST(FdrexDlgTest, SearchDialogLabelsAndErrors) {
  // The input is in KB, and the unit changes only above 1024 of the smaller one: 1024 stays in KB,
  // while 1025 / 1024 = 1.0009 shows as 1.00(MB). An empty field gives an empty label, not the
  // error text.
  const std::pair<const char*, const char*> labels[] = {
      {"2048", "2.00(MB)"}, {"1024", "1024(KB)"}, {"1025", "1.00(MB)"}, {"1048576", "1024.00(MB)"},
      {"1048577", "1.00(GB)"}, {"0", "0(KB)"}, {"", ""},
  };
  for (const auto& [text, label] : labels) EXPECT_EQ(SizeFilterLabel(text), QString(label)) << text;
  EXPECT_EQ(SizeFilterLabel("12a"), Lang("InputFileSizeErr"));
  EXPECT_EQ(SizeFilterLabel("-5"), Lang("InputFileSizeErr"));

  CFileFilterSetDlg dlg;
  dlg.MinEdit()->setText("2048");
  EXPECT_EQ(dlg.MinLabel(), "2.00(MB)");
  dlg.MaxEdit()->setText("1048577");
  EXPECT_EQ(dlg.MaxLabel(), "1.00(GB)");

  // A minimum above the maximum keeps the dialog open with the reason.
  dlg.show();
  dlg.MinEdit()->setText("10");
  dlg.MaxEdit()->setText("5");
  EXPECT_FALSE(dlg.TryAccept());
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(LastQuestion(), Lang("FileSizeErr"));
  // The size range has to be valid from here on, so that the next refusal can only come from the
  // dates.
  dlg.MaxEdit()->setText("50");
  dlg.CreatedOn()->setChecked(true);
  dlg.CreatedFrom()->setDate(QDate(2024, 5, 2));
  dlg.CreatedTo()->setDate(QDate(2024, 5, 1));
  EXPECT_FALSE(dlg.TryAccept());
  EXPECT_EQ(LastQuestion(), Lang("FileCreateTimeErr"));
  dlg.CreatedTo()->setDate(QDate(2024, 5, 2));  // one day is a valid range
  EXPECT_TRUE(dlg.TryAccept());
  EXPECT_EQ(CurrentFileFilter().minKb, "10");
  // Accepting the dialog stored its values in a filter that outlives it, so it is reset for the
  // tests that follow.
  CurrentFileFilter() = FileFilter{};
}

TEST(FdrexDlgTest, BrowsesChecksAndSearchesRealResults) {
  CFdrexDlg page;
  page.resize(1000, 700);
  page.SetPageState(CFdrexDlg::kScanning);
  page.ResultsBuilding();
  ASSERT_NO_FATAL_FAILURE(BuildFixtureResults("fat32_basic"));
  page.ResultsReady();
  page.SetPageState(CFdrexDlg::kFinished);
  EXPECT_EQ(page.SummaryText(), Lang("NoSelFile"));

  // By path: the volume's files in use and its deleted files.
  FolderTreeModel* tree = page.TreeModel();
  ASSERT_EQ(tree->rowCount(), 2);
  uint32_t slot = 0, id = 0;
  ASSERT_TRUE(tree->NodeAt(tree->index(1, 0), slot, id));
  EXPECT_TRUE(tree->data(tree->index(1, 0), Qt::DisplayRole).toString().startsWith("01 "));
  page.ShowFolder(slot, kRootId);
  FileListModel* list = page.ListModel();
  const int oldRow = RowNamed(page, "Old");
  const int aloneRow = RowNamed(page, "deleted-alone.jpg");
  ASSERT_GE(oldRow, 0);
  ASSERT_GE(aloneRow, 0);
  EXPECT_LT(oldRow, aloneRow);  // folders first
  EXPECT_EQ(list->data(list->index(aloneRow, FileListModel::kSize), Qt::DisplayRole).toString(), "     15 KB");
  EXPECT_TRUE(list->data(list->index(oldRow, 0), Qt::DisplayRole).toString().startsWith("Old     (2 "));
  EXPECT_NE(list->data(list->index(aloneRow, 0), kRowColorRole).toUInt(), 256u);  // deleted

  // Ticking one of two files: the folder is partly ticked, the summary counts it.
  const uint32_t oldId = list->IdAt(oldRow);
  page.ShowFolder(slot, oldId);
  ASSERT_EQ(list->rowCount(), 2);
  // Deleting a FAT entry overwrites the first byte of its short name, and the tree puts '!' in its
  // place.
  const int notes = RowNamed(page, "!otes.txt");
  ASSERT_GE(notes, 0);
  ASSERT_TRUE(list->setData(list->index(notes, 0), Qt::Checked, Qt::CheckStateRole));
  const QModelIndex oldInTree = tree->IndexOf(slot, oldId);
  EXPECT_EQ(tree->data(oldInTree, Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
  EXPECT_EQ(page.SummaryText(), Q(FormatText(S(Lang("SelFileCount")), {uint64_t{1}, SizeText(2000)})));
  // With exactly two rows, 1 - notes is the other one, whichever way they are ordered.
  ASSERT_TRUE(list->setData(list->index(1 - notes, 0), Qt::Checked, Qt::CheckStateRole));
  EXPECT_EQ(tree->data(oldInTree, Qt::CheckStateRole).toInt(), Qt::Checked);
  ASSERT_TRUE(tree->setData(oldInTree, Qt::Unchecked, Qt::CheckStateRole));
  EXPECT_EQ(page.SummaryText(), Lang("SelAndSave"));
  list->SetChecks({0, 1}, true);  // Space over a selection of rows
  EXPECT_EQ(tree->data(oldInTree, Qt::CheckStateRole).toInt(), Qt::Checked);
  list->SetChecks({0, 1}, false);
  EXPECT_EQ(tree->data(oldInTree, Qt::CheckStateRole).toInt(), Qt::Unchecked);

  // Sorting by size, then the other way.
  page.ShowFolder(slot, kRootId);
  list->sort(FileListModel::kSize, Qt::DescendingOrder);
  EXPECT_EQ(RowNamed(page, "Old"), 0);  // folders stay on top
  EXPECT_TRUE(page.HintText().isEmpty());  // no wait message for a few rows

  // Grouped by type: ticking the view's root ticks the typed files in their partitions.
  page.SelectGrouping(kByType);
  ASSERT_EQ(tree->rowCount(), 1);
  EXPECT_TRUE(tree->data(tree->index(0, 0), Qt::DisplayRole).toString().contains(Lang("SortByFileType")));
  ASSERT_TRUE(tree->setData(tree->index(0, 0), Qt::Checked, Qt::CheckStateRole));
  uint32_t files = 0;
  uint64_t bytes = 0;
  // The writer counts what would be recovered, so this shows that ticks made in the type view
  // reach the files themselves and not just the view. The second count below has to come back as
  // 0, so the call sets its two outputs and does not add to them.
  UiServices::CurrentSession().writer().CountSelected(files, bytes);
  EXPECT_GE(files, 4u);  // the .txt, .jpg and .doc files at least
  EXPECT_EQ(tree->data(tree->index(0, 0), Qt::CheckStateRole).toInt(), Qt::Checked);
  ASSERT_TRUE(tree->setData(tree->index(0, 0), Qt::Unchecked, Qt::CheckStateRole));
  UiServices::CurrentSession().writer().CountSelected(files, bytes);
  EXPECT_EQ(files, 0u);

  // Search: a keyword keeps the matching files and their folders.
  FileFilter f;
  // Semicolons separate the keywords. The first matches "!otes.txt" as a part of the name in any
  // letter case, the second matches deleted-alone.jpg as a wildcard.
  f.keywords = "OTES.TXT;*.jpg";
  EXPECT_TRUE(page.ApplySearch(f));
  EXPECT_EQ(page.Grouping(), kByPath);
  ASSERT_EQ(tree->rowCount(), 2);
  // The search was applied from the type view and brought the tree back to the path view, so the
  // slot is read again instead of reusing the earlier one.
  ASSERT_TRUE(tree->NodeAt(tree->index(1, 0), slot, id));
  page.ShowFolder(slot, kRootId);
  EXPECT_EQ(list->rowCount(), 2);  // Old (for !otes.txt) and deleted-alone.jpg
  f.keywords = "no such name";
  EXPECT_FALSE(page.ApplySearch(f));
  EXPECT_EQ(LastQuestion(), Lang("NoFileFilter"));
  EXPECT_EQ(UiServices::CurrentSession().store().filter, 0);  // the last search still shows
  // An empty filter ends the search: the store's filter is 0 while one is applied and -1 when
  // there is none.
  EXPECT_TRUE(page.ApplySearch(FileFilter{}));
  EXPECT_EQ(UiServices::CurrentSession().store().filter, -1);

  // Rename: refused names are told, a good one is taken.
  page.ShowFolder(slot, kRootId);
  const uint32_t alone = list->IdAt(RowNamed(page, "deleted-alone.jpg"));
  EXPECT_FALSE(page.RenameTo(slot, alone, "a/b.jpg"));
  EXPECT_EQ(LastQuestion(), Lang("RenameFailed"));
  EXPECT_FALSE(page.RenameTo(slot, alone, ""));
  EXPECT_FALSE(page.RenameTo(slot, kRootId, "volume"));
  EXPECT_TRUE(page.RenameTo(slot, alone, "sunset.jpg"));
  EXPECT_EQ(LastQuestion(), Lang("RenameOK"));
  EXPECT_GE(RowNamed(page, "sunset.jpg"), 0);
}

// Before recovering, the list tells which photos still hold their own
// bytes: a deleted photo whose data was overwritten since shows it.
TEST(FdrexDlgTest, StateColumnShowsOverwrittenPhotos) {
  namespace fs = std::filesystem;
  // The test writes into the image, so it works on a copy: the unpacked fixture is shared and is
  // not unpacked again while it is newer than its archive. The process id keeps parallel runs
  // apart.
  const fs::path copy = fs::temp_directory_path() / ("kestrun-state-" + std::to_string(getpid()) + ".img");
  fs::copy_file(kestrun::test::FixtureImage("demo_card"), copy, fs::copy_options::overwrite_existing);
  CFdrexDlg page;
  page.resize(1000, 700);
  Session& session = UiServices::CurrentSession();
  std::string error;
  ASSERT_TRUE(session.Open(copy.string(), error)) << error;
  std::vector<uint32_t> unreadable;
  ASSERT_GT(session.BuildResults(session.ReadPartitions(std::nullopt, unreadable), kModeDeep, Selection::kNone), 0u);
  page.ResultsReady();
  page.SetPageState(CFdrexDlg::kFinished);
  FolderTreeModel* tree = page.TreeModel();
  uint32_t live = 0, deleted = 0, id = 0;
  for (int r = 0; r < tree->rowCount(); ++r) {
    const QString text = tree->data(tree->index(r, 0), Qt::DisplayRole).toString();
    if (text.contains("Existing")) tree->NodeAt(tree->index(r, 0), live, id);
    if (text.contains("Deleted")) tree->NodeAt(tree->index(r, 0), deleted, id);
  }
  // A quarter of the deleted photo, from its second sector on, overwritten by zeros.
  int row = ShowPath(page, deleted, {"DCIM", "100CARD"}, "IMG_0002.JPG");
  ASSERT_GE(row, 0);
  const FileNode* photo = page.Access()->Node(deleted, page.ListModel()->IdAt(row));
  ASSERT_NE(photo, nullptr);
  {
    const int fd = ::open(copy.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<char> zeros(photo->size / 4, 0);
    // The offset skips the photo's first sector, so its header survives and only the content is
    // wrong. With firstLba 100 the zeros would start at byte 100 * 512 + 512 = 51712.
    EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(photo->firstLba * 512 + 512)),
              static_cast<ssize_t>(zeros.size()));
    ::fsync(fd);
    ::close(fd);
  }
  FileListModel* list = page.ListModel();
  // Asks the model anew on each call, which lets the waits below poll it, and always refers to the
  // folder the list shows at that moment.
  const auto state = [&](int r) { return list->data(list->index(r, FileListModel::kState), Qt::DisplayRole).toString(); };
  EXPECT_EQ(list->headerData(FileListModel::kState, Qt::Horizontal, Qt::DisplayRole).toString(), Lang("FileState"));
  // The check may or may not have finished by the first reading, so both texts are accepted. The
  // value is kept because a second reading for the failure message could already differ.
  const QString first = state(row);
  EXPECT_TRUE(first == Lang("FileStateChecking") || first == Lang("FileStateMismatch")) << first.toStdString();
  QTRY_COMPARE_WITH_TIMEOUT(state(row), Lang("FileStateMismatch"), 10000);
  EXPECT_EQ(list->data(list->index(row, FileListModel::kState), Qt::ToolTipRole).toString(), Lang("FileStateMismatchTip"));

  // Recovered, it is written but reported damaged, and the end report says so.
  {
    RecoveryWriter& writer = session.writer();
    const fs::path out = fs::temp_directory_path() / ("kestrun-state-out-" + std::to_string(getpid()));
    ASSERT_TRUE(writer.RecoverItem(deleted, page.ListModel()->IdAt(row), out.string(), kKeepWrittenPart));
    // The report is read only after Wait has returned, when the writer has finished with the item.
    ASSERT_TRUE(writer.Wait());
    EXPECT_EQ(writer.Report().damaged, 1u);
    const QString text = RecoveryEndText(writer);
    EXPECT_TRUE(text.contains(Q(FormatText(S(Lang("RecoverVerdictInfo")), {uint64_t{0}, uint64_t{1}, uint64_t{0}}))))
        << text.toStdString();
    EXPECT_TRUE(text.contains(Q(FormatText(S(Lang("RecoverDamagedItem")), {std::string("IMG_0002.JPG")}))))
        << text.toStdString();
    fs::remove_all(out);
  }

  // The counterpart: an untouched photo from the volume's files in use must come out whole, so the
  // mismatch above is not what each photo gets.
  row = ShowPath(page, live, {"DCIM", "100CARD"}, "IMG_0001.JPG");
  ASSERT_GE(row, 0);
  QTRY_COMPARE_WITH_TIMEOUT(state(row), Lang("FileStateWhole"), 10000);
  row = ShowPath(page, live, {"Documents"}, "notes.txt");
  ASSERT_GE(row, 0);
  EXPECT_TRUE(state(row).isEmpty());  // no check for plain text
  fs::remove(copy);
}

TEST(FdrexDlgTest, BackWhileScanningAsksFirst) {
  CFdrexDlg page;
  page.Panel()->ResetPanel(kModeDeep);
  page.SetPageState(CFdrexDlg::kScanning);
  EXPECT_FALSE(page.ResultsShown());
  EXPECT_EQ(page.PlaceholderText(), Lang("ResultsAfterScan"));
  page.LiveResultsChanged();
  EXPECT_TRUE(page.PlaceholderText().contains(Q(FormatText(S(Lang("LiveVolumesFound")), {uint64_t{1}}))));
  int back = 0;
  // The lambda runs directly inside GoBack on the same thread, so the counter can be checked right
  // after the call without running an event loop.
  QObject::connect(&page, &CFdrexDlg::backRequested, [&] { ++back; });
  test::Prompt().Queue({true});  // keep scanning
  page.GoBack();
  EXPECT_EQ(back, 0);
  test::Prompt().Queue({false});  // stop
  page.GoBack();
  EXPECT_EQ(back, 1);
}

}  // namespace kestrun::ui
