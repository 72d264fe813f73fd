// The main window of the real application: closing it quits, a second
// launch hands over to the first (with its links), and its size is
// kept in window.json when it loses the focus and used at the next start.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

class AppWindow : public ::testing::Test {};

TEST_F(AppWindow, ASecondLaunchHandsOverAndClosingTheWindowQuits) {
  AppRun run;
  AppProcess app = run.launch();
  XDisplay x;
  auto win = x.wait_app_window(app.pid());
  ASSERT_TRUE(win) << run.app_stderr();

  AppProcess second = run.launch();
  EXPECT_EQ(second.wait_exit(15s), std::optional<int>(0)) << run.app_stderr();
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(x.viewable(*win));

  // No engine, so no job to ask about: the close quits at once.
  x.send_delete(*win);
  auto code = app.wait_exit(10s);
  ASSERT_TRUE(code) << "closing the main window did not end the application\n" << run.app_stderr();
  EXPECT_EQ(*code, 0) << run.app_stderr();
  EXPECT_TRUE(std::filesystem::exists(run.window_json())) << "a close request saves the geometry";
  EXPECT_TRUE(eventually([&] { return !group_alive(app.pid()); }, 5s)) << "a helper outlived the application";
}

struct JoinCase {
  const char* name;
  bool engine_first;  // the engine page is up before the link arrives
};

class AppJoinLink : public ::testing::TestWithParam<JoinCase> {};

// A join link opened while the app runs reaches the engine page's join
// hook: at once when the page is up, after the start when it is not.
TEST_P(AppJoinLink, SecondLaunchWithAJoinLinkReachesTheEnginePage) {
  const std::string code = "Team-Code_0123456789";
  AppRun run;
  AppProcess app = run.launch();
  XDisplay x;
  std::optional<Started> started;
  if (GetParam().engine_first) {
    started = start_engine_from_setup_page(x, run, app);
    ASSERT_TRUE(started);
  } else {
    ASSERT_TRUE(x.wait_app_window(app.pid())) << run.app_stderr();
  }

  AppProcess second = run.launch({"glimwade://join/" + code});
  EXPECT_EQ(second.wait_exit(15s), std::optional<int>(0)) << run.app_stderr();

  if (!GetParam().engine_first) {
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(find_engine(run.project())) << "a join link must not start the engine";
    started = start_engine_from_setup_page(x, run, app);
    ASSERT_TRUE(started);
  }
  std::vector<Json> joins;
  EXPECT_TRUE(eventually(
      [&] {
        joins = calls_named(started->engine.port, "GW.team.takeJoin");
        return !joins.empty();
      },
      15s, 100ms))
      << "the join hook was not called\n"
      << run.app_stderr();
  if (!joins.empty()) {
    EXPECT_EQ(joins[0]["args"], Json::array({code}));
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(calls_named(started->engine.port, "GW.team.takeJoin").size(), 1u) << "the link was handed over twice";

  run.end_with_sigterm(app);
}

INSTANTIATE_TEST_SUITE_P(When, AppJoinLink,
                         ::testing::Values(JoinCase{"EnginePageShown", true}, JoinCase{"BeforeTheEngineStarts", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppWindow, SizeIsSavedWhenTheWindowLosesFocusAndUsedAtTheNextStart) {
  AppRun run;
  {
    AppProcess app = run.launch();
    XDisplay x;
    auto win = x.wait_app_window(app.pid());
    ASSERT_TRUE(win) << run.app_stderr();
    x.focus(*win);
    std::this_thread::sleep_for(300ms);
    x.resize(*win, 1000, 700);
    ASSERT_TRUE(eventually([&] {
      Rect r = x.rect(*win);
      return r.w == 1000 && r.h == 700;
    }));
    std::this_thread::sleep_for(300ms);
    Window other = x.make_other_window();
    x.focus(other);

    Json saved;
    EXPECT_TRUE(eventually(
        [&] {
          saved = Json::parse(read_or_empty(run.window_json()), nullptr, false);
          return !saved.is_discarded() && saved.value("w", 0.0) == 1000.0;
        },
        10s))
        << "window.json: " << read_or_empty(run.window_json()) << "\n"
        << run.app_stderr();
    EXPECT_EQ(saved.value("h", 0.0), 700.0);
    EXPECT_EQ(saved.value("maximized", true), false);
    Rect r = x.rect(*win);
    EXPECT_EQ(saved.value("x", -1.0), double(r.x));
    EXPECT_EQ(saved.value("y", -1.0), double(r.y));
    EXPECT_TRUE(app.running());

    app.signal(SIGTERM);
    ASSERT_EQ(app.wait_exit(10s), std::optional<int>(0)) << run.app_stderr();
  }
  // Nothing is saved at exit; the next start opens at the saved size.
  const std::string kept = read_or_empty(run.window_json());
  AppProcess again = run.launch();
  XDisplay x;
  auto win = x.wait_app_window(again.pid());
  ASSERT_TRUE(win) << run.app_stderr();
  EXPECT_TRUE(eventually([&] {
    Rect r = x.rect(*win);
    return r.w == 1000 && r.h == 700;
  }, 5s)) << "size at the next start: " << x.rect(*win).w << "x" << x.rect(*win).h;
  run.end_with_sigterm(again);
  EXPECT_EQ(read_or_empty(run.window_json()), kept);
}

}  // namespace
}  // namespace glimwade::test::app
