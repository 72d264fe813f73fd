// Closing the main window of the real application while the engine runs
// goes through the quit guard: with no job it exits at once; with a running
// job it asks the engine page, which may keep the app open.
#include "app_test_util.h"

#include "util/timings.h"

namespace glimwade::test::app {
namespace {

struct CloseCase {
  const char* name;
  const char* jobs;  // GLIMWADE_FAKE_JOBS
  bool asks;         // the page's confirmQuit is called (and answers "stay")
};

class AppClose : public ::testing::TestWithParam<CloseCase> {};

TEST_P(AppClose, ClosingTheMainWindowQuitsThroughTheGuard) {
  const CloseCase& c = GetParam();
  AppRun run;
  if (*c.jobs) run.set_env("GLIMWADE_FAKE_JOBS", c.jobs);
  run.set_env("GLIMWADE_FAKE_QUIT", "stay");
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const uint16_t port = started->engine.port;
  const auto fallback = Timings{}.quit_fallback;

  x.send_delete(started->window);
  if (!c.asks) {
    auto code = app.wait_exit(fallback - 500ms);
    ASSERT_TRUE(code) << "closing the window did not quit before the fallback time\n" << run.app_stderr();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(eventually([&] { return !group_alive(started->engine.pgid) && !port_answers(port); }, 5s));
    return;
  }

  expect_quit_question_about_job_j1(run, port);
  if (HasFatalFailure()) return;
  // The page said "stay": past the fallback time the app and its window remain.
  std::this_thread::sleep_for(fallback + 1s);
  EXPECT_TRUE(app.running()) << "the app quit although the page kept it open\n" << run.app_stderr();
  EXPECT_TRUE(x.viewable(started->window));

  run.end_with_sigterm(app);
}

INSTANTIATE_TEST_SUITE_P(Cases, AppClose,
                         ::testing::Values(CloseCase{"NoJobExitsAtOnce", "", false},
                                           CloseCase{"JobAndPageSaysStay", "j1:100000", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace glimwade::test::app
