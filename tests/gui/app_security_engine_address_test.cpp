// The real application against another local account that listens on the
// engine's port on ::1 and 127.0.0.2 (no clash with the engine's
// 127.0.0.1): the engine page asks for windows on the engine's port under
// those names and under localhost (which resolves to ::1 first) and moves
// itself there. The window never shows that account's page, and the links
// of a second launch (a join code, a web address) still reach the engine's
// own page and nothing else.
#include "app_other_account.h"

namespace glimwade::test::app {
namespace {

TEST(AppSecurityEngineAddress, TheEnginesPortUnderAnotherLoopbackNameIsNeverTheEnginePage) {
  AppRun run;
  run.store_choices();
  run.set_env("GLIMWADE_FAKE_HOSTILE", "loopback");
  const std::string browser_log = install_recording_browser(run);
  AppProcess app = run.launch();
  auto engine = run.wait_engine(60s);
  ASSERT_TRUE(engine) << run.app_stderr();
  const uint16_t port = engine->port;
  OtherAccount other({"[::1]:" + std::to_string(port), "127.0.0.2:" + std::to_string(port)});
  ASSERT_TRUE(other.wait_listening()) << other.log();

  const Json steps = Json::array({
      {{"open", at("localhost", port)}},
      {{"open", at("[::1]", port)}},
      {{"open", at("127.0.0.2", port)}},
      {{"go", at("localhost", port, "/moved")}},
      {{"go", at("[::1]", port, "/moved")}},
  });
  ASSERT_TRUE(arm_loopback_walk(port, steps));
  // Over when the engine page has taken every step and is back on its
  // ordinary page, or when the other account's page was shown instead.
  EXPECT_TRUE(eventually(
      [&] {
        return (loopback_results(port).value("done", false) && !calls_named(port, "page.loaded").empty()) ||
               !other.values("shown").empty();
      },
      60s, 100ms))
      << loopback_results(port).dump(1) << "\n"
      << run.app_stderr();

  // A second launch with a join link and a web address.
  const std::string code = "Team-Code_0123456789";
  AppProcess second = run.launch({"glimwade://join/" + code, "https://example.com/shared"});
  EXPECT_EQ(second.wait_exit(15s), std::optional<int>(0)) << run.app_stderr();
  EXPECT_TRUE(eventually(
      [&] { return !calls_named(port, "GW.team.takeJoin").empty() || !other.values("join").empty(); }, 20s, 100ms))
      << run.app_stderr();
  std::this_thread::sleep_for(500ms);

  EXPECT_TRUE(other.values("shown").empty()) << "the other account's page was shown\n" << other.log();
  EXPECT_TRUE(other.values("join").empty()) << "the join code went to the other account\n" << other.log();
  EXPECT_TRUE(other.values("add").empty()) << "the address went to the other account\n" << other.log();
  // The new-window requests never reached it; the page's own moves may
  // (a move is judged at its response, when WebKit tells the page's from a
  // frame's), but their pages were never shown.
  for (const auto& request : other.values("request"))
    EXPECT_EQ(request.get<std::string>().substr(request.get<std::string>().find('/')), "/moved") << other.log();
  auto joins = calls_named(port, "GW.team.takeJoin");
  ASSERT_EQ(joins.size(), 1u) << run.app_stderr();
  EXPECT_EQ(joins[0]["args"], Json::array({code}));
  auto adds = calls_named(port, "shell.open");
  ASSERT_EQ(adds.size(), 1u) << run.app_stderr();
  EXPECT_EQ(adds[0]["args"], Json::parse(R"([{"kind":"add","url":"https://example.com/shared"}])"));
  EXPECT_EQ(loopback_results(port)["taken"].size(), steps.size());
  EXPECT_EQ(read_or_empty(browser_log), "") << "addresses went to the browser without a click";
  EXPECT_TRUE(app.running()) << run.app_stderr();
  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
