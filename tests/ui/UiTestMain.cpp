// The widget tests' main: the offscreen platform, one QApplication, and the
// program's configuration and session as the windows expect them.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "ui/UiTestEnv.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  kestrun::ui::test::InitUiServices();
  return RUN_ALL_TESTS();
}
