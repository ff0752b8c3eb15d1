#include "Application.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// A home of the test process's own, HOME and XDG_CONFIG_HOME both inside it,
// made before the application reads either: nothing that the user or an
// earlier run left in their settings (Qt's file dialog keeps its sort order,
// view and history in QtProject.conf) can change a result, and the tests write
// into no one's settings. Removed with everything in it when the process ends.
class TOwnHome {
public:
  TOwnHome()
  {
    std::error_code Error;
    std::string Template = (std::filesystem::temp_directory_path(Error) / "ketra-ui-home-XXXXXX").string();
    if (Error || ::mkdtemp(Template.data()) == nullptr) {
      std::perror("ketra_ui_tests: cannot make a home of its own");
      std::exit(2);
    }
    FHome = Template;
    std::filesystem::create_directory(FHome / ".config", Error);
    ::setenv("HOME", FHome.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (FHome / ".config").c_str(), 1);
  }
  TOwnHome(const TOwnHome &) = delete;
  TOwnHome &operator=(const TOwnHome &) = delete;
  ~TOwnHome()
  {
    std::error_code Ignored;
    std::filesystem::remove_all(FHome, Ignored);
  }

private:
  std::filesystem::path FHome;
};

} // namespace

// One application object for all tests of the program, the program's own
// TApplication, so that the tests run under its error handler. Without a
// display the tests (and CTest's listing of them) run on the offscreen
// platform.
int main(int argc, char **argv)
{
  const TOwnHome Home;
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const std::string ExeName = argc > 0 ? argv[0] : "ketra_ui_tests";
  int Status = 0;
  {
    TApplication App(argc, argv, ExeName);
    testing::InitGoogleTest(&argc, argv);
    Status = RUN_ALL_TESTS();
  }
  return Status;
}
