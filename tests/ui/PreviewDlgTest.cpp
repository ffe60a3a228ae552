/*
 * Checks the thumbnail grid and the preview window against a real scan of the demo card. Each test
 * builds its own CardPage, which opens the image in the shared current session, builds the results
 * and notes the slot and ids to ask for. Pictures are prepared apart from the calls that request
 * them, so the tests ask first, let the worker or the event loop run, and only then look at the
 * outcome.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <QTreeView>

#include "app/Session.h"
#include "content/FileTypes.h"
#include "support/Fixtures.h"
#include "ui/FdrexDlg.h"
#include "ui/PreviewDlg.h"
#include "ui/PreviewService.h"
#include "ui/ResultModel.h"
#include "ui/UiServices.h"
#include "ui/UiTestEnv.h"
#include "ui/ckctrl/PicListCtrl.h"
#include "ui/ckctrl/SkinButton.h"

namespace kestrun::ui {
namespace {

// The browser page over the demo card, its photo folder shown.
struct CardPage {
  CFdrexDlg page;
  uint32_t slot = 0, folder = 0;
  std::vector<uint32_t> photos;
  uint32_t text = 0;

  CardPage() {
    Session& session = UiServices::CurrentSession();
    std::string error;
    // A constructor cannot use gtest's ASSERT macros, because they return a value-like expression.
    // A failure here is recorded and the constructor goes on, so each test checks photos itself
    // before indexing into it.
    EXPECT_TRUE(session.Open(kestrun::test::FixtureImage("demo_card"), error)) << error;
    std::vector<uint32_t> unreadable;
    const std::vector<PartInfo> parts = session.ReadPartitions(std::nullopt, unreadable);
    EXPECT_GT(session.BuildResults(parts, kModeDeep, Selection::kNone), 0u);
    page.SetPageState(CFdrexDlg::kFinished);
    page.ResultsReady();
    page.resize(1100, 700);
    page.show();
    ResultStore& store = session.store();
    // Stops after the first slot that holds a JPG, so the photos all come from one slot.
    for (uint32_t s = kFirstPartitionSlot; s < store.Count() && photos.empty(); ++s)
      for (uint32_t id = 1; id < store.Slot(s).nodeCount; ++id) {
        const FileNode* n = store.GetStoreNode(s, id);
        if (!n || n->IsDirectory()) continue;
        // The first JPG fixes the folder, and later ones count only if they share its parent. With
        // JPGs in folders 5, 5 and 9, in that order, photos gets the first two.
        if (n->typeId == kTypeJpg && (photos.empty() || n->parentId == folder)) {
          slot = s;
          folder = n->parentId;
          photos.push_back(id);
        }
        // Keeps the first text file met; 0 means none was found.
        if (n->typeId == kTypeTxt && !text) text = id;
      }
  }
};

}  // namespace

TEST(PreviewDlgTest, GridDrawsThumbnailsOfTheFolderShown) {
  CardPage card;
  ASSERT_GE(card.photos.size(), 2u);
  card.page.ShowFolder(card.slot, card.folder);
  card.page.SetIconMode(true);
  EXPECT_TRUE(card.page.PicList()->isVisible());
  EXPECT_FALSE(card.page.FileList()->isVisible());
  PreviewService* previews = card.page.Previews();
  ASSERT_NE(previews, nullptr);
  // Drawing the cells asks for their thumbnails (as the grid's cells do); they arrive.
  QTest::qWait(50);
  // The first call only places the request; the picture is read by asking again below.
  for (uint32_t id : card.photos) previews->ThumbnailFor(card.slot, id, 1.0);
  previews->Worker().WaitIdle();
  // WaitIdle blocks this thread, so events posted to it meanwhile are handled only here.
  QCoreApplication::processEvents();
  for (uint32_t id : card.photos) {
    const PreviewService::Cell cell = previews->ThumbnailFor(card.slot, id, 1.0);
    ASSERT_EQ(cell.state, PreviewWorker::ThumbState::kReady) << id;
    // The longer side is 118 pixels at scale 1, whichever way the photo is turned.
    EXPECT_EQ(std::max(cell.picture.width(), cell.picture.height()), 118);
  }
  // A sharper one for a screen of twice the pixels.
  previews->ThumbnailFor(card.slot, card.photos[0], 2.0);
  previews->Worker().WaitIdle();
  const PreviewService::Cell sharp = previews->ThumbnailFor(card.slot, card.photos[0], 2.0);
  ASSERT_EQ(sharp.state, PreviewWorker::ThumbState::kReady);
  // 118 at scale 2 gives 236 real pixels. With the ratio of 2 set on the picture, it still covers
  // 118 logical pixels.
  EXPECT_EQ(std::max(sharp.picture.width(), sharp.picture.height()), 236);
  EXPECT_EQ(sharp.picture.devicePixelRatio(), 2.0);
  // Folders are drawn with their icon: nothing is asked for them.
  EXPECT_EQ(previews->ThumbnailFor(card.slot, card.folder, 1.0).state, PreviewWorker::ThumbState::kMissing);
  card.page.SetIconMode(false);
  EXPECT_TRUE(card.page.FileList()->isVisible());
}

TEST(PreviewDlgTest, PreviewWindowShowsThePictureAfterTheWaitingPage) {
  CardPage card;
  ASSERT_FALSE(card.photos.empty());
  card.page.OpenPreview(card.slot, card.photos[0]);
  CPreviewDlg* dlg = card.page.PreviewWindow();
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(dlg->isVisible());
  // No event loop has run since OpenPreview, so the waiting page must still be up.
  EXPECT_TRUE(dlg->Waiting());
  const FileNode* n = UiServices::CurrentSession().store().GetStoreNode(card.slot, card.photos[0]);
  EXPECT_TRUE(dlg->WaitingText().contains(Q(n->name)));
  // Runs the event loop for up to 20 seconds. The assert ends the test on a timeout, since the
  // checks below need the finished content.
  ASSERT_TRUE(QTest::qWaitFor([dlg] { return !dlg->Waiting(); }, 20000));
  EXPECT_TRUE(dlg->Content()->PictureShown());
  dlg->Content()->HexButton()->click();
  EXPECT_TRUE(dlg->Content()->EditText().startsWith("Offset  0  1"));
  // FF D8 is the marker that starts a JPEG, so the dump shows the file's own bytes from offset 0.
  EXPECT_TRUE(dlg->Content()->EditText().contains("000000 FF D8"));
  dlg->Content()->MainButton()->click();
  EXPECT_TRUE(dlg->Content()->PictureShown());
  dlg->Content()->CloseButton()->click();
  // The pointer is used after the close, so closing must hide the window and not destroy it at
  // once.
  EXPECT_FALSE(dlg->isVisible());
}

TEST(PreviewDlgTest, ANewPreviewReplacesOneStillBeingPrepared) {
  CardPage card;
  ASSERT_GE(card.photos.size(), 2u);
  ASSERT_NE(card.text, 0u);
  card.page.OpenPreview(card.slot, card.photos[0]);
  // No events are processed between the two calls, so the second one arrives while the window is
  // still waiting for the photo.
  card.page.OpenPreview(card.slot, card.text);
  CPreviewDlg* dlg = card.page.PreviewWindow();
  ASSERT_TRUE(QTest::qWaitFor([dlg] { return !dlg->Waiting(); }, 20000));
  // The text file's preview, never the photo's that was asked for first.
  EXPECT_EQ(dlg->CurrentId(), card.text);
  EXPECT_FALSE(dlg->Content()->PictureShown());
  EXPECT_TRUE(dlg->Content()->EditText().startsWith(Lang("ClickBelowRecoverButton")));
  // Results rebuilt: the window goes, nothing waits for the old file.
  card.page.ResultsBuilding();
  EXPECT_FALSE(dlg->isVisible());
  EXPECT_FALSE(dlg->Waiting());
}

}  // namespace kestrun::ui
