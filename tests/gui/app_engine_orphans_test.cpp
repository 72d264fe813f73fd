// The real application and what its engine starts in a session of its own
// (`setsid sleep 1000`, from the test's node wrapper): it ends when the
// application quits.
#include "app_test_util.h"
#include "engine_wrapper.h"

namespace glimwade::test::app {
namespace {

TEST(AppEngineOrphans, NothingTheEngineStartedRunsAfterTheAppQuit) {
  AppRun run;
  run.store_choices();
  TempDir dir;
  run.set_env("GLIMWADE_DESKTOP_NODE", write_engine_wrapper(dir.path()));
  run.set_env("GLIMWADE_TEST_ORPHAN", dir / "orphan.pid");
  AppProcess app = run.launch();
  auto engine = run.wait_engine(90s);
  ASSERT_TRUE(engine) << run.app_stderr();
  ASSERT_TRUE(eventually([&] { return !read_or_empty(dir / "orphan.pid").empty(); }, 10s, 50ms));
  const pid_t orphan = pid_t(std::atoi(read_or_empty(dir / "orphan.pid").c_str()));
  ASSERT_TRUE(process_alive(orphan));
  run.end_with_sigterm(app);
  const bool gone = !process_alive(orphan);
  if (!gone) ::kill(orphan, SIGKILL);
  EXPECT_TRUE(gone) << "the engine's setsid process outlived the app";
}

}  // namespace
}  // namespace glimwade::test::app
