// The process entry of the real executable: a command line that is not the
// token-store call starts the desktop application (which keeps running,
// where the token store would have ended at once) and SIGTERM ends it with 0.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

struct EntryCase {
  const char* name;
  std::vector<std::string> args;
};

class AppEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(AppEntry, CommandLineStartsTheApplication) {
  AppRun run;
  AppProcess app = run.launch(GetParam().args);
  XDisplay x;
  auto win = x.wait_app_window(app.pid());
  EXPECT_TRUE(win) << "no main window\n" << run.app_stderr();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(app.running()) << "ended with " << app.wait_exit(0ms).value_or(-1) << "\n" << run.app_stderr();
  if (win) {
    EXPECT_TRUE(x.viewable(*win));
    EXPECT_EQ(x.title(*win), "GlimWade");
  }
  EXPECT_FALSE(find_engine(run.project())) << "the start alone must not start the engine";

  run.end_with_sigterm(app);
  EXPECT_TRUE(eventually([&] { return !group_alive(app.pid()); }, 5s));
}

TEST(AppEntryService, ASecondLaunchAfterTheServiceSwitchEndsAndBringsTheWindowForward) {
  AppRun run;
  AppProcess first = run.launch({"--gapplication-service"});
  XDisplay x;
  auto win = x.wait_app_window(first.pid());
  ASSERT_TRUE(win) << "no main window\n" << run.app_stderr();
  AppProcess second = run.launch();
  EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << "the second launch hangs\n" << run.app_stderr();
  EXPECT_TRUE(first.running());
  run.end_with_sigterm(first);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, AppEntry,
    ::testing::Values(EntryCase{"NoArguments", {}},
                      // The flag with a suffix is not the flag.
                      EntryCase{"FlagWithSuffix", {"--glimwade-token-storex", "get", "abc"}},
                      // Token-store words without the flag.
                      EntryCase{"OperationWithoutFlag", {"get", "abc"}},
                      // The flag in second place is not looked at.
                      EntryCase{"FlagNotFirst", {"get", "--glimwade-token-store", "abc"}},
                      // GLib's own service switch makes no window-less service.
                      EntryCase{"GLibServiceSwitch", {"--gapplication-service"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace glimwade::test::app
