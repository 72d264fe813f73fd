// The real application's engine start when another program takes the
// engine's port between the moment the shell found it free and the moment
// the engine binds it: the test's node wrapper has a process in a session
// of its own listen there first (tests/support/misbehaving_engine.mjs).
// Once, the start goes again on a new port and the engine page loads there;
// at every start, the start gives up after four and nothing is left running.
#include "app_test_util.h"
#include "engine_wrapper.h"

namespace glimwade::test::app {
namespace {

size_t start_lines(const std::string& log) {
  size_t n = 0;
  const std::string line = "--- starting GlimWade app server on 127.0.0.1:";
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
  return n;
}

pid_t read_pid(const std::string& path) { return pid_t(std::atoi(read_or_empty(path).c_str())); }

// The application with the node wrapper, whose first `starts` engine starts
// find their port taken (counted in `dir`).
AppProcess launch_with_port_taken(AppRun& run, const TempDir& dir, int starts) {
  run.store_choices();
  run.set_env("GLIMWADE_DESKTOP_NODE", write_engine_wrapper(dir.path()));
  run.set_env("GLIMWADE_TEST_TAKE_PORT", dir.path() + ":" + std::to_string(starts));
  return run.launch();
}

TEST(AppSecurityPortTaken, TheStartGoesAgainOnANewPortAndThePageLoadsThere) {
  AppRun run;
  TempDir dir;
  AppProcess app = launch_with_port_taken(run, dir, 1);
  auto engine = run.wait_engine(90s);
  ASSERT_TRUE(engine) << run.app_stderr();
  EXPECT_TRUE(eventually([&] { return !calls_named(engine->port, "page.loaded").empty(); }, 60s, 100ms))
      << "the engine page did not load\n"
      << run.app_stderr();
  EXPECT_EQ(read_or_empty(dir / "starts"), "2");
  const std::string log = read_or_empty(run.engine_log());
  EXPECT_EQ(start_lines(log), 2u) << log;
  EXPECT_EQ(log.find("--- starting GlimWade app server on 127.0.0.1:" + std::to_string(engine->port) + "\n"),
            log.rfind("--- starting GlimWade app server on 127.0.0.1:"))
      << "the engine does not run on the second start's port\n"
      << log;
  const pid_t taker = read_pid(dir / "thief-1");
  EXPECT_TRUE(eventually([&] { return !process_alive(taker); }, 10s)) << "the port's taker was left running";
  run.end_with_sigterm(app);
}

TEST(AppSecurityPortTaken, APortTakenAtEveryStartEndsTheStartAfterFour) {
  AppRun run;
  TempDir dir;
  AppProcess app = launch_with_port_taken(run, dir, 100);
  ASSERT_TRUE(eventually([&] { return read_or_empty(dir / "starts") == "4"; }, 90s, 100ms)) << run.app_stderr();
  // The fourth start's taker is ended with that start.
  ASSERT_TRUE(eventually([&] { return exists(dir / "thief-4"); }, 10s, 50ms));
  for (int i = 1; i <= 4; ++i) {
    const pid_t taker = read_pid(dir / ("thief-" + std::to_string(i)));
    EXPECT_TRUE(eventually([&] { return !process_alive(taker); }, 20s)) << "taker " << i << " left running";
  }
  EXPECT_FALSE(find_engine(run.project())) << "an engine runs after the start gave up";
  EXPECT_EQ(start_lines(read_or_empty(run.engine_log())), 4u) << run.app_stderr();
  EXPECT_TRUE(app.running());
  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
