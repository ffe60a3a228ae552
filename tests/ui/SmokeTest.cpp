/*
 * Checks the main window's full-size rectangle on three screen sizes.
 */
#include <gtest/gtest.h>

#include "ui/MainWindow.h"

namespace kestrun::ui {

TEST(MainWindowTest, FullSizePlacement) {
  EXPECT_EQ(CKestrunDlg::FullSizePlacement({1024, 768}), QRect(0, 0, 1024, 728));
  // Centred both ways: (1920 - 1130) / 2 = 395, (1080 - 820) / 2 = 130.
  EXPECT_EQ(CKestrunDlg::FullSizePlacement({1920, 1080}), QRect(395, 130, 1130, 820));
  EXPECT_EQ(CKestrunDlg::FullSizePlacement({1920, 860}), QRect(395, 0, 1130, 820));
}

}  // namespace kestrun::ui
