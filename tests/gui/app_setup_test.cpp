// The setup page in the real application with the stand-in engine: a fresh
// home goes through the privacy and project cards by keyboard alone and
// stores both choices; the next start goes straight to the engine page; an
// engine that ends on its own brings the stopped card, whose primary button
// (Return) starts a new engine.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

class AppSetup : public ::testing::Test {};

TEST_F(AppSetup, FreshHomeByKeyboardThenTheNextStartNeedsNoInput) {
  AppRun run;
  {
    AppProcess app = run.launch();
    XDisplay x;
    auto started = start_engine_from_setup_page(x, run, app);
    ASSERT_TRUE(started);
    // The window carries the application's picture (its first, 16-pixel size).
    EXPECT_EQ(x.cardinal(started->window, "_NET_WM_ICON"), std::optional<long>(16));
    EXPECT_EQ(read_or_empty(run.privacy_json()), "{\"v\":1,\"chosen\":true,\"updates\":true,\"usage\":true}\n")
        << "Return on Continue saves both switches as they start: on";
    auto project = Json::parse(read_or_empty(run.project_json()), nullptr, false);
    EXPECT_EQ(project, (Json{{"path", run.project()}})) << "Return on \"Use this folder\" takes the default folder";
    EXPECT_EQ(started->engine.args.at(4), run.project());
    run.end_with_sigterm(app);
  }

  // The second start: both choices stored, nothing pressed.
  AppProcess again = run.launch();
  XDisplay x;
  auto win = x.wait_app_window(again.pid());
  ASSERT_TRUE(win) << run.app_stderr();
  auto engine = run.wait_engine(45s);
  ASSERT_TRUE(engine) << "the page did not start the engine by itself\n" << run.app_stderr();
  EXPECT_TRUE(eventually([&] { return !calls_named(engine->port, "page.loaded").empty(); }, 45s, 100ms))
      << "the main window did not show the engine page";
  run.end_with_sigterm(again);
}

TEST_F(AppSetup, AnEngineThatEndsOnItsOwnBringsTheStoppedCard) {
  AppRun run;
  run.store_choices();
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const pid_t first = started->engine.pid;

  ASSERT_EQ(killpg(started->engine.pgid, SIGKILL), 0);
  // The engine page has no cobalt; the stopped card's "Start GlimWade
  // again" is the page's one primary button, focused on arrival.
  auto button = wait_primary_button(x, started->window, 30s);
  if (auto pic = x.capture(started->window)) save_png(*pic, artifacts_dir() + "/setup-stopped-card.png");
  ASSERT_TRUE(button) << "no stopped card after the engine ended\n" << run.app_stderr();
  x.focus(started->window);
  std::optional<EngineInfo> second;
  for (int i = 0; i < 3 && !second; ++i) {
    x.key(XK_Return);
    eventually(
        [&] {
          auto e = find_engine(run.project());
          if (e && e->pid != first && port_answers(e->port)) second = e;
          return second.has_value();
        },
        10s, 100ms);
  }
  ASSERT_TRUE(second) << "Return on the stopped card did not start a new engine\n" << run.app_stderr();
  guard_group(second->pgid);
  EXPECT_TRUE(eventually([&] { return !calls_named(second->port, "page.loaded").empty(); }, 45s, 100ms));
  run.end_with_sigterm(app);
  EXPECT_FALSE(group_alive(second->pgid));
}

}  // namespace
}  // namespace glimwade::test::app
