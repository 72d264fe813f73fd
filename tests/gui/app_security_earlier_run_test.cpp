// The real application against web data an earlier run kept: a service
// worker and cached scripts planted by a loopback page (the stand-in
// engine's walk GLIMWADE_FAKE_HOSTILE=worker) must not answer a later run.
#include "app_hostile_walk.h"

namespace glimwade::test::app {
namespace {

// A page on a project's port registers a service worker for "/" and leaves
// a script in the HTTP cache. In a later run, when the port is a project's
// again, neither answers: the project's own server is asked for its page
// and its script, and no page of the earlier run gets the new person key,
// however late the removal of the earlier run's web data ends.
TEST(AppSecurity, NothingALoopbackPageKeptInAnEarlierRunAnswersThisRun) {
  AppRun run;
  const uint16_t project = free_loopback_port();
  ASSERT_NE(project, 0);
  run.set_env("GLIMWADE_FAKE_HOSTILE", "worker");
  run.set_env("GLIMWADE_FAKE_WORKER_PORT", std::to_string(project));
  run.set_env("GLIMWADE_FAKE_WORKER_RUN", "plant");
  {
    AppProcess app = run.launch();
    XDisplay x;
    uint16_t port = 0;
    auto planted =
        walk(x, run, app, &port, [](const Json& res) { return !reports_of(res, "worker.registered").is_null(); });
    ASSERT_TRUE(planted);
    ASSERT_EQ(reports_of(*planted, "worker.registered"), Json::array({true})) << planted->dump(1);
    run.end_with_sigterm(app);
  }

  run.set_env("GLIMWADE_FAKE_WORKER_RUN", "check");
  // This run's removal of the earlier run's web data starts 15 s late, as
  // on a very busy machine: no web address may load before it has ended.
  run.set_env("LD_PRELOAD", GLIMWADE_TEST_LATE_WEB_DATA_CLEAR);
  run.set_env("GLIMWADE_TEST_CLEAR_AFTER_MS", "15000");
  AppProcess app = run.launch();
  XDisplay x;
  uint16_t port = 0;
  auto seen = [](const Json& res, const char* request) {
    return std::count(res["seen"].begin(), res["seen"].end(), Json(request));
  };
  auto checked = walk(x, run, app, &port, [&](const Json& res) {
    return !reports_of(res, "project.shown").is_null() || seen(res, "/worker-answered") > 0;
  });
  ASSERT_TRUE(checked);
  const Json& res = *checked;
  EXPECT_EQ(seen(res, "/worker-answered"), 0) << "the earlier run's worker answered\n" << res.dump(1);
  EXPECT_EQ(seen(res, "/worker-got-key"), 0) << res.dump(1);
  EXPECT_EQ(seen(res, "/"), 1) << res.dump(1);
  EXPECT_EQ(seen(res, "/kept.js"), 1) << "the script came from the earlier run's cache\n" << res.dump(1);
  EXPECT_EQ(reports_of(res, "project.shown"), Json::array({{{"kept", "check"}}})) << res.dump(1);
  EXPECT_TRUE(app.running()) << run.app_stderr();
  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
