// The real application against hostile pages: the stand-in engine's hostile
// walk (GLIMWADE_FAKE_HOSTILE) shows the engine page, a page of a project the
// engine lists, and an attack page on a loopback port nobody lists. The
// engine page and the project page keep their rights; the attack page gets
// no answer from any command or host command, cannot send an oversized call
// or flood the shell, and never receives the person key while it has the
// window move to the engine's address.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

Json hostile_results(uint16_t port) {
  auto r = local_http_get(port, "/hostile/results");
  if (!r || r->status != 200) return Json::object();
  auto j = Json::parse(r->body, nullptr, false);
  return j.is_object() ? j : Json::object();
}

// Takes the app to the engine page and waits until the scenario's results
// show its walk is over; the engine's port goes to `port`. Fails the test
// (and answers none) when the walk does not end.
std::optional<Json> walk(XDisplay& x, AppRun& run, AppProcess& app, uint16_t* port,
                         const std::function<bool(const Json&)>& over) {
  auto started = start_engine_from_setup_page(x, run, app);
  if (!started) return std::nullopt;
  *port = started->engine.port;
  Json res;
  if (!eventually(
          [&] {
            res = hostile_results(*port);
            return over(res);
          },
          60s, 200ms)) {
    ADD_FAILURE() << "the walk did not end\n" << res.dump(1) << "\n" << run.app_stderr();
    return std::nullopt;
  }
  return res;
}

TEST(AppSecurity, HostilePagesGetNothingWhileTheEngineAndItsProjectsKeepTheirRights) {
  AppRun run;
  run.set_env("GLIMWADE_FAKE_HOSTILE", "1");
  AppProcess app = run.launch();
  XDisplay x;
  uint16_t port = 0;
  // The walk ends on the engine's address again, with the attack page's
  // key requests answered while the window moved there.
  auto walked = walk(x, run, app, &port, [](const Json& res) {
    return res.value("engineVisits", 0) >= 2 && res.value("personKeyAnswers", 0) >= 1 &&
           res["attack"].contains("attack.flood");
  });
  ASSERT_TRUE(walked);
  const Json& res = *walked;

  // Legitimate use next to the attack.
  EXPECT_EQ(res["legit"]["legit.engine.person_key"], Json({{"ok", true}})) << res.dump(1);
  EXPECT_EQ(res["legit"]["legit.project.person_key"], Json({{"ok", true}})) << res.dump(1);
  EXPECT_EQ(res["legit"]["legit.project.status"], Json({{"ok", true}})) << res.dump(1);

  // The attack page: every command and host command refused with the text
  // of the page check, the oversized call refused before it is read.
  const Json& attack = res["attack"];
  EXPECT_EQ(attack["attack.status"], Json({{"ok", false}, {"error", "this page may not call status"}}));
  EXPECT_EQ(attack["attack.listen"],
            Json({{"ok", false}, {"error", "this page may not call plugin:event|listen"}}));
  EXPECT_EQ(attack["attack.maximize"],
            Json({{"ok", false}, {"error", "this page may not call plugin:window|internal_toggle_maximize"}}));
  ASSERT_TRUE(attack["attack.big"].is_object());
  EXPECT_EQ(attack["attack.big"].value("ok", true), false);
  EXPECT_NE(attack["attack.big"].value("error", "").find("is too large"), std::string::npos) << attack.dump(1);
  EXPECT_EQ(attack["attack.flood"], 0) << "a flooded key request was answered";
  EXPECT_EQ(res["keyLeaks"], 0) << res.dump(1);

  // The window is on the engine's page, which still gets its key.
  EXPECT_TRUE(app.running()) << run.app_stderr();
  EXPECT_TRUE(eventually([&] { return !calls_named(port, "page.loaded").empty(); }, 20s));
  run.end_with_sigterm(app);
}

Json reports_of(const Json& res, const std::string& kind) {
  return res.contains("reports") && res["reports"].contains(kind) ? res["reports"][kind] : Json();
}

TEST(AppSecurity, FramesLoadInPlaceAndOnlyThePageItselfMovesTheWindow) {
  AppRun run;
  run.set_env("GLIMWADE_FAKE_HOSTILE", "frames");
  const std::string browser_log = install_recording_browser(run);
  AppProcess app = run.launch();
  XDisplay x;
  uint16_t port = 0;
  // The walk (over once the engine's ordinary page has loaded, which the
  // start waits for): the frames try their moves one after another, then the
  // engine page moves itself to the attack port and comes back.
  auto walked =
      walk(x, run, app, &port, [](const Json& res) { return !reports_of(res, "shown/own").is_null(); });
  ASSERT_TRUE(walked);
  const Json& res = *walked;

  // The outside page loaded in its frame, moved within it, and nothing was
  // handed to the browser.
  EXPECT_EQ(reports_of(res, "embed.loaded"), Json::array({Json{{"top", false}}})) << res.dump(1);
  EXPECT_EQ(reports_of(res, "embed.moved").size(), 1u) << res.dump(1);
  // Each move of the window's page by a frame reached its server and was
  // still refused: with its referrer, without one, and to the engine's own
  // origin.
  EXPECT_EQ(reports_of(res, "bust.tried").size(), 3u) << res.dump(1);
  // A move to an address that cannot be reached leaves no error page behind
  // (the engine page went on to move itself).
  EXPECT_EQ(reports_of(res, "unreachable.tried").size(), 1u) << res.dump(1);
  // Nor may it have a window opened on the engine's address.
  EXPECT_EQ(reports_of(res, "popup.tried").size(), 1u) << res.dump(1);
  EXPECT_EQ(std::count(res["seen"].begin(), res["seen"].end(), Json("engine /from-popup")), 0) << res.dump(1);
  for (const char* kind : {"shown/top", "shown/top-quiet", "shown/from-frame", "shown/from-popup"})
    EXPECT_TRUE(reports_of(res, kind).is_null()) << kind << " replaced the engine page\n" << res.dump(1);
  // The page's own move is kept.
  EXPECT_EQ(reports_of(res, "shown/own"), Json::array({true})) << res.dump(1);
  EXPECT_TRUE(app.running()) << run.app_stderr();
  EXPECT_EQ(read_or_empty(browser_log), "") << "addresses went to the browser without a click";
  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
