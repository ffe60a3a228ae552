// The widget tests' main: the offscreen platform, one QApplication, and the
// program's configuration and session as the windows expect them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>

#include "ui/UiTestEnv.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  // Saved scans and whatever else goes to the data folder stay in the run's own.
  QTemporaryDir data;
  if (!data.isValid()) return 1;
  setenv("XDG_DATA_HOME", data.path().toLocal8Bit().constData(), 1);
  kestrun::ui::test::InitUiServices();
  return RUN_ALL_TESTS();
}
