// The real application against another local account on the ports of the
// user's projects. The engine lists three project ports: J, where only the
// other account listens (the project's server has stopped); K, served by
// the user on 127.0.0.1 while the other account listens on [::1]:K; and L,
// served by the user on ::1 only. The engine page asks for windows on
// localhost:L, 127.0.0.1:J and localhost:K, then moves itself to
// 127.0.0.1:J. Only L is loaded from the new-window requests; the other
// account's page at J, which the engine page's own move shows, gets the
// refusals of a port nobody lists.
#include "app_other_account.h"
#include "loopback_server.h"

namespace glimwade::test::app {
namespace {

// Ports found closed here can be taken by another program before the
// engine or the other account listens on them; such a run proves nothing
// and is tried again with other ports.
enum class Walk { Done, PortTaken };

Walk walk_with_fresh_ports() {
  uint16_t j = closed_loopback_port(), k = closed_loopback_port(), l = closed_loopback_port();
  while (k == j) k = closed_loopback_port();
  while (l == j || l == k) l = closed_loopback_port();
  const std::string js = std::to_string(j), ks = std::to_string(k), ls = std::to_string(l);
  AppRun run;
  run.store_choices();
  run.set_env("GLIMWADE_FAKE_HOSTILE", "loopback");
  run.set_env("GLIMWADE_FAKE_CHILD_PORTS", js + "," + ks + "," + ls);
  run.set_env("GLIMWADE_FAKE_OWN_PROJECTS", "v4:" + ks + ",v6:" + ls);
  write_projects(run, {j, k, l});
  const std::string browser_log = install_recording_browser(run);
  AppProcess app = run.launch();
  auto engine = run.wait_engine(60s);
  EXPECT_TRUE(engine) << run.app_stderr();
  if (!engine) return Walk::Done;
  const uint16_t port = engine->port;
  if (!loopback_results(port)["unavailable"].empty()) return Walk::PortTaken;
  OtherAccount other({"127.0.0.1:" + js, "[::1]:" + ks});
  if (!other.wait_listening()) {
    EXPECT_FALSE(other.values("error").empty()) << "the other account never listened\n" << other.log();
    return Walk::PortTaken;
  }

  const Json steps = Json::array({
      {{"open", at("localhost", l)}},
      {{"open", at("127.0.0.1", j)}},
      {{"open", at("localhost", k)}},
      {{"go", at("127.0.0.1", j)}},
  });
  EXPECT_TRUE(arm_loopback_walk(port, steps));
  // Over once the other account's page has asked three times.
  EXPECT_TRUE(eventually([&] { return other.values("person_key").size() >= 3; }, 60s, 100ms))
      << loopback_results(port).dump(1) << "\n"
      << other.log() << "\n"
      << run.app_stderr();

  // The user's own project on ::1 was shown through localhost.
  const Json res = loopback_results(port);
  EXPECT_EQ(res["shown"], Json::array({"http://localhost:" + ls})) << res.dump(1);
  // The other account's page was shown once, from the engine page's own
  // move; the new-window requests never loaded it.
  EXPECT_EQ(other.values("request"), std::vector<Json>{Json("127.0.0.1:" + js + "/")}) << other.log();
  EXPECT_EQ(res["taken"].size(), steps.size()) << res.dump(1);
  // And it got the refusals of a port nobody lists.
  for (const auto& answer : other.values("person_key"))
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", "this page may not have the person key"}})) << other.log();
  for (const auto& answer : other.values("status"))
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", "this page may not call status"}})) << other.log();
  for (const auto& answer : other.values("listen"))
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", "this page may not call plugin:event|listen"}})) << other.log();
  EXPECT_EQ(read_or_empty(browser_log), "") << "addresses went to the browser without a click";
  EXPECT_TRUE(app.running()) << run.app_stderr();
  run.end_with_sigterm(app);
  return Walk::Done;
}

TEST(AppSecurityProjectPort, APageOnAProjectPortHasRightsOnlyWhileTheUserHoldsThePort) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (walk_with_fresh_ports() == Walk::Done) return;
  ADD_FAILURE() << "the chosen ports were taken by other programs three times";
}

}  // namespace
}  // namespace glimwade::test::app
