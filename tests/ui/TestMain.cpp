#include <QApplication>

#include <gtest/gtest.h>

// One QApplication for all tests of the program. Without a display the tests
// (and CTest's listing of them) run on the offscreen platform.
int main(int argc, char **argv)
{
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication App(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
