#include "Application.h"

#include <gtest/gtest.h>

#include <string>

// One application object for all tests of the program, the program's own
// TApplication, so that the tests run under its error handler. Without a
// display the tests (and CTest's listing of them) run on the offscreen
// platform.
int main(int argc, char **argv)
{
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string ExeName = argc > 0 ? argv[0] : "ketra_ui_tests";
  TApplication App(argc, argv, ExeName);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
