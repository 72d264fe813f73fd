// The real application and the stand-in engine's page: the page prepares
// the screenshot browser, follows "browser-status" and "chromium-progress",
// sees checking, downloading and ready, then starts a second download and
// cancels it; nothing of the browser script is left running.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

struct PageCall {
  std::string hook;
  Json args;
};

std::vector<PageCall> page_calls(uint16_t port) {
  std::vector<PageCall> out;
  for (const auto& c : engine_calls(port)) out.push_back({c.value("hook", ""), c.value("args", Json::array())});
  return out;
}

std::optional<PageCall> last_named(uint16_t port, const std::string& hook) {
  std::optional<PageCall> found;
  for (auto& c : page_calls(port))
    if (c.hook == hook) found = c;
  return found;
}

void tell_page(uint16_t port, const std::string& hook) {
  auto r = local_http_post(port, "/api/test/record", Json{{"hook", hook}, {"args", Json::array()}}.dump());
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST(AppBrowser, PagePreparesTheBrowserAndCancelsASecondDownload) {
  AppRun run;
  TempDir files;
  const std::string runs_log = files / "runs.log";
  const std::string outcome = files / "outcome";
  run.set_env("GLIMWADE_FAKE_PAGE_BROWSER", "1");
  run.set_env("GLIMWADE_FAKE_BROWSER", "missing");
  run.set_env("GLIMWADE_FAKE_BROWSER_DIR", files / "marker");
  run.set_env("GLIMWADE_FAKE_BROWSER_LOG", runs_log);
  run.set_env("GLIMWADE_FAKE_BROWSER_INSTALL_FILE", outcome);
  // Until the test says otherwise every download fails, so whatever
  // prepared the browser before the page looked ends in "failed".
  run.set_env("GLIMWADE_FAKE_BROWSER_INSTALL", "enotfound");
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const uint16_t port = started->engine.port;

  ASSERT_TRUE(eventually([&] { return last_named(port, "browser.settled").has_value(); }, 30s))
      << run.app_stderr() << Json(engine_calls(port)).dump();
  EXPECT_EQ(last_named(port, "browser.settled")->args[0]["phase"], "failed");

  // The page prepares: checking, downloading with progress lines, ready.
  write_text(outcome, "ok");
  tell_page(port, "test.prepare");
  auto phases_after = [&](const std::string& marker_hook) {
    std::vector<std::string> phases;
    bool after = false;
    for (const auto& c : page_calls(port)) {
      if (c.hook == marker_hook) after = true;
      if (after && c.hook == "event:browser-status") phases.push_back(c.args[0]["phase"]);
    }
    return phases;
  };
  ASSERT_TRUE(eventually([&] {
    auto p = phases_after("test.prepare");
    return !p.empty() && p.back() == "ready";
  }, 30s)) << Json(engine_calls(port)).dump();
  EXPECT_EQ(phases_after("test.prepare"), (std::vector<std::string>{"checking", "downloading", "ready"}));
  auto prepared = last_named(port, "browser_prepare");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->args[0]["value"]["phase"], "checking");
  bool progress_seen = false;
  for (const auto& c : page_calls(port))
    if (c.hook == "event:chromium-progress" && c.args[0] == "Chromium 131.0.6778.33 downloaded") progress_seen = true;
  EXPECT_TRUE(progress_seen) << "the install's lines reach the page";

  // A second download, cancelled by the page at its first line.
  write_text(outcome, "slow");
  tell_page(port, "test.install");
  // The install answers when its script has ended, the cancel once the
  // group is gone: either may come first.
  ASSERT_TRUE(eventually([&] {
    return last_named(port, "install_chromium").has_value() && last_named(port, "cancel_browser_download").has_value();
  }, 30s))
      << Json(engine_calls(port)).dump();
  auto canceled = last_named(port, "cancel_browser_download");
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->args[0]["value"], true);
  auto installed = last_named(port, "install_chromium");
  EXPECT_EQ(installed->args[0]["ok"], false);
  EXPECT_EQ(installed->args[0]["error"], "The browser download was canceled.");

  // Every run of the script has ended, its process group too.
  std::istringstream lines(read_or_empty(runs_log));
  std::string what;
  pid_t pid = 0;
  size_t installs = 0;
  while (lines >> what >> pid) {
    installs += what == "install";
    EXPECT_FALSE(group_alive(pid)) << what << " " << pid << " left running";
  }
  EXPECT_GE(installs, 3u);

  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
