// Quit (Ctrl+Q) in the real application while the engine runs: with no job
// it exits at once; with a running job it asks the engine page, which may
// keep the app open ("stay", or a question it shows and never answers), let
// it quit, or lack the hook (quit).
#include "app_test_util.h"

#include "util/timings.h"

namespace glimwade::test::app {
namespace {

struct QuitCase {
  const char* name;
  const char* jobs;        // GLIMWADE_FAKE_JOBS
  const char* page_quit;   // GLIMWADE_FAKE_QUIT: how the page answers
  bool asks;               // the page's confirmQuit is called
  bool exits;              // the app exits on the first Quit
};

class AppQuit : public ::testing::TestWithParam<QuitCase> {};

void press_quit(XDisplay& x, Window win) {
  x.focus(win);
  std::this_thread::sleep_for(200ms);
  x.key(XK_q, {XK_Control_L});
}

TEST_P(AppQuit, QuitAsksThePageOnlyWhileJobsRun) {
  const QuitCase& c = GetParam();
  AppRun run;
  run.store_choices();
  if (*c.jobs) run.set_env("GLIMWADE_FAKE_JOBS", c.jobs);
  run.set_env("GLIMWADE_FAKE_QUIT", c.page_quit);
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const uint16_t port = started->engine.port;
  const auto fallback = Timings{}.quit_fallback;

  const auto pressed = Clock::now();
  press_quit(x, started->window);

  if (c.exits) {
    // Well before the fallback timer: the decision came from the jobs or
    // from the page.
    auto code = app.wait_exit(fallback - 500ms);
    ASSERT_TRUE(code) << "no exit within "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed).count()
                      << " ms of Quit\n"
                      << run.app_stderr();
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(eventually([&] { return !group_alive(started->engine.pgid) && !port_answers(port); }, 5s));
    return;
  }

  expect_quit_question_about_job_j1(run, port);
  if (HasFatalFailure()) return;

  // Past the fallback time the app still runs: the page kept it open.
  std::this_thread::sleep_for(fallback + 1s - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   Clock::now() - pressed));
  EXPECT_TRUE(app.running()) << "the app quit although the page kept it open\n" << run.app_stderr();
  EXPECT_TRUE(x.viewable(started->window));

  // A later Quit is a new request and asks again.
  press_quit(x, started->window);
  EXPECT_TRUE(eventually([&] { return calls_named(port, "shell.confirmQuit").size() == 2; }, 10s, 100ms))
      << "a second Quit did not ask again";
  EXPECT_TRUE(app.running());

  run.end_with_sigterm(app);
}

// The job runs for many polls: the job watcher polls too while the test runs.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppQuit,
    ::testing::Values(QuitCase{"NoJobExitsAtOnce", "", "stay", false, true},
                      QuitCase{"JobAndPageSaysStay", "j1:100000", "stay", true, false},
                      QuitCase{"JobAndPageShowsItsQuestion", "j1:100000", "shown", true, false},
                      QuitCase{"JobAndPageSaysQuit", "j1:100000", "quit", true, true},
                      QuitCase{"JobAndPageWithoutHook", "j1:100000", "missing", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace glimwade::test::app
