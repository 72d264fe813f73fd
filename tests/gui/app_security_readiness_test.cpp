// The real application's engine start against another local account that
// listens on the engine's port on the other loopback addresses (127.0.0.2
// and ::1) as soon as the engine's command line shows the port: a
// connection to 127.0.0.1 never reaches those sockets, so the start goes
// through and the engine page loads.
#include "app_other_account.h"
#include "platform/tcp_listeners.h"

namespace glimwade::test::app {
namespace {

TEST(AppSecurityReadiness, ListenersOnOtherLoopbackAddressesDoNotStopTheStart) {
  AppRun run;
  run.store_choices();
  // The engine listens late, so the other account is there first.
  run.set_env("GLIMWADE_FAKE_MODE", "slow-start");
  run.set_env("GLIMWADE_FAKE_DELAY_MS", "8000");
  AppProcess app = run.launch();
  std::optional<EngineInfo> engine;
  ASSERT_TRUE(eventually([&] { return (engine = find_engine(run.project())).has_value(); }, 60s, 20ms))
      << run.app_stderr();
  const uint16_t port = engine->port;
  OtherAccount other({"127.0.0.2:" + std::to_string(port), "[::1]:" + std::to_string(port)});
  ASSERT_TRUE(other.wait_listening()) << other.log();
  auto listeners = platform::tcp_listeners(port);
  ASSERT_TRUE(listeners.ok()) << listeners.error();
  ASSERT_EQ(listeners->size(), 2u) << "the engine listened before the other account: the test proves nothing";

  EXPECT_TRUE(eventually([&] { return !calls_named(port, "page.loaded").empty(); }, 60s, 100ms))
      << "the engine page did not load\n"
      << run.app_stderr();
  EXPECT_EQ(run.app_stderr().find("another program is listening"), std::string::npos) << run.app_stderr();
  EXPECT_TRUE(other.values("request").empty()) << other.log();
  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
