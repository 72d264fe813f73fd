// SIGTERM to the running application (logout, `kill`): it exits with code 0
// within the engine's stop deadline and leaves no engine, no process of the
// engine's group and no helper of its own running, also when the engine or
// a process it started ignores SIGTERM.
#include "app_test_util.h"

#include "util/timings.h"

namespace glimwade::test::app {
namespace {

struct ExitCase {
  const char* name;
  const char* fake_mode;  // GLIMWADE_FAKE_MODE of the stand-in engine
};

class AppExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(AppExit, SigtermStopsTheEngineAndExitsWithZero) {
  AppRun run;
  run.store_choices();
  if (*GetParam().fake_mode) run.set_env("GLIMWADE_FAKE_MODE", GetParam().fake_mode);
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const EngineInfo engine = started->engine;

  std::optional<pid_t> grandchild;
  if (auto st = local_http_get(engine.port, "/api/state"); st.ok()) {
    auto j = Json::parse(st->body, nullptr, false);
    if (!j.is_discarded() && j["grandchild"].is_number_integer()) grandchild = j["grandchild"].get<pid_t>();
  }
  if (std::string(GetParam().fake_mode) == "grandchild-traps-term") {
    ASSERT_TRUE(grandchild);
    auto info = proc_info(*grandchild);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pgid, engine.pgid);
  }

  const auto sent = Clock::now();
  app.signal(SIGTERM);
  // The engine gets its stop deadline, then SIGKILL; the app then exits.
  const auto limit = Timings{}.engine_stop_deadline + Timings{}.child_groups_deadline + 3s;
  auto code = app.wait_exit(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  ASSERT_TRUE(code) << "still running " << took.count() << " ms after SIGTERM\n" << run.app_stderr();
  EXPECT_EQ(*code, 0) << run.app_stderr();

  EXPECT_FALSE(group_alive(engine.pgid)) << "a process of the engine's group outlived the app";
  if (grandchild) {
    auto info = proc_info(*grandchild);
    EXPECT_TRUE(!info || info->state == 'Z') << "the engine's child outlived the app";
  }
  EXPECT_FALSE(port_answers(engine.port));
  EXPECT_FALSE(find_engine(run.project()));
  // The web view's helper processes end with the app.
  EXPECT_TRUE(eventually([&] { return !group_alive(app.pid()); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Modes, AppExit,
                         ::testing::Values(ExitCase{"EngineEndsOnSigterm", ""},
                                           ExitCase{"EngineIgnoresSigterm", "ignore-sigterm"},
                                           ExitCase{"GrandchildTrapsSigterm", "grandchild-traps-term"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace glimwade::test::app
