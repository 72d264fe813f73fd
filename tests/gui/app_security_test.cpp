// The real application against hostile pages: the stand-in engine's hostile
// walk (GLIMWADE_FAKE_HOSTILE) shows the engine page, a page of a project the
// engine lists, and an attack page on a loopback port nobody lists. The
// engine page and the project page keep their rights; the attack page gets
// no answer from any command or host command, cannot send an oversized call
// or flood the shell, and never receives the person key while it has the
// window move to the engine's address.
#include "app_hostile_walk.h"

namespace glimwade::test::app {
namespace {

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

TEST(AppSecurity, FramesLoadInPlaceAndOnlyThePageItselfMovesTheWindow) {
  AppRun run;
  run.set_env("GLIMWADE_FAKE_HOSTILE", "frames");
  const std::string browser_log = install_recording_browser(run);
  AppProcess app = run.launch();
  XDisplay x;
  uint16_t port = 0;
  // The walk (over once the engine's ordinary page has loaded, which the
  // start waits for): the frames try their moves one after another, then the
  // engine page asks for a window on its project's port, whose page moves
  // on to the attack port and comes back. A frame's move that is shown ends
  // the walk there.
  const char* frame_pages[] = {"shown/top",
                               "shown/top-quiet",
                               "shown/from-frame",
                               "shown/from-popup",
                               "shown/from-quiet-open",
                               "shown/from-quiet-localhost",
                               "shown/project/from-quiet",
                               "shown/from-quiet-click",
                               "shown/from-quiet-form"};
  auto walked = walk(x, run, app, &port, [&](const Json& res) {
    if (!reports_of(res, "shown/own").is_null()) return true;
    return std::any_of(std::begin(frame_pages), std::end(frame_pages),
                       [&](const char* kind) { return !reports_of(res, kind).is_null(); });
  });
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
  // Frames that send no referrer are another origin's all the same: their
  // windows (on the engine's address, its localhost form, a project's port)
  // are never asked for, and their script's click on a link to "_top" and
  // their form sent to "_top" never show.
  for (const char* kind : {"quiet.open-engine.tried", "quiet.open-localhost.tried", "quiet.open-project.tried",
                           "quiet.click.tried", "quiet.form.tried"})
    EXPECT_EQ(reports_of(res, kind).size(), 1u) << kind << "\n" << res.dump(1);
  for (const char* request : {"engine /from-quiet-open", "engine /from-quiet-localhost", "project /from-quiet"})
    EXPECT_EQ(std::count(res["seen"].begin(), res["seen"].end(), Json(request)), 0) << request << "\n" << res.dump(1);
  for (const char* kind : frame_pages)
    EXPECT_TRUE(reports_of(res, kind).is_null()) << kind << " replaced the engine page\n" << res.dump(1);
  // The page's own moves are kept: a window it asks for on its project's
  // port, and that page's move on.
  EXPECT_EQ(reports_of(res, "shown/own-open"), Json::array({true})) << res.dump(1);
  EXPECT_EQ(reports_of(res, "shown/own"), Json::array({true})) << res.dump(1);
  EXPECT_TRUE(app.running()) << run.app_stderr();
  EXPECT_EQ(read_or_empty(browser_log), "") << "addresses went to the browser without a click";
  run.end_with_sigterm(app);
}

// A project page that holds the page API's rights misuses them: command
// names with a NUL character are refused like any name outside the table
// (never answered as the name before the NUL), and of a flood of folder
// dialogs one is shown while every other call answers null at once, so the
// window's other calls are still answered.
TEST(AppSecurity, ARightfulPageGetsNoCommandWithANulAndOneFolderDialogAtATime) {
  AppRun run;
  run.set_env("GLIMWADE_FAKE_HOSTILE", "calls");
  AppProcess app = run.launch();
  XDisplay x;
  uint16_t port = 0;
  // The walk is over once the project page has gone back to the engine's
  // ordinary page, its dialog left open.
  auto walked = walk(x, run, app, &port, [](const Json& res) { return !reports_of(res, "dialog.open").is_null(); });
  ASSERT_TRUE(walked);
  const Json& res = *walked;
  EXPECT_EQ(reports_of(res, "nul.status"),
            Json::array({{{"ok", false}, {"error", std::string("Command status") + '\0' + " not allowed by ACL"}}}))
      << res.dump(1);
  EXPECT_EQ(reports_of(res, "nul.person_key"),
            Json::array({{{"ok", false},
                          {"error", std::string("Command person_key") + '\0' + "anything not allowed by ACL"}}}))
      << res.dump(1);
  // All 40 calls after the first answered null at once, and the window's
  // next call was answered.
  EXPECT_EQ(reports_of(res, "dialog.more"),
            Json::array({{{"answered", 40}, {"nulls", 40}, {"errors", Json::array()}}}))
      << res.dump(1);
  EXPECT_EQ(reports_of(res, "dialog.status"), Json::array({{{"ok", true}}})) << res.dump(1);

  // One dialog is open, and it closes as a user would close it.
  const std::string title = "Project dialog";
  std::vector<Window> dialogs;
  auto find_dialogs = [&] {
    dialogs.clear();
    for (Window w : x.app_windows(app.pid()))
      if (x.title(w) == title) dialogs.push_back(w);
    return !dialogs.empty();
  };
  ASSERT_TRUE(eventually(find_dialogs, 20s)) << "no dialog titled " << title;
  std::this_thread::sleep_for(500ms);  // any further dialog has had time to show
  find_dialogs();
  EXPECT_EQ(dialogs.size(), 1u);
  for (Window w : dialogs) x.send_delete(w);
  EXPECT_TRUE(eventually([&] { return !find_dialogs(); }, 20s));
  EXPECT_TRUE(app.running()) << run.app_stderr();
  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
