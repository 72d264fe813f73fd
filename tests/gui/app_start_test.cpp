// The real application from a user's first start: the setup page in the
// main window, its privacy and project cards answered with Return, the
// engine started with its launch arguments, the engine's page in the main
// window with the title from its kit, and a screenshot of what the user
// sees.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

class AppStart : public ::testing::Test {};

TEST_F(AppStart, SetupPageStartsTheEngineAndTheMainWindowShowsTheEnginePage) {
  AppRun run;
  // Runs of white space and a control character in the kit: the title
  // shows it cleaned, multi-byte letters intact.
  run.set_env("GLIMWADE_FAKE_KIT", "  Acme\tKit \n \x01\xC3\x9C" "ber ");
  AppProcess app = run.launch();
  XDisplay x;

  auto win = x.wait_app_window(app.pid());
  ASSERT_TRUE(win) << run.app_stderr();
  EXPECT_EQ(x.title(*win), "GlimWade");
  EXPECT_FALSE(find_engine(run.project())) << "setup must not start the engine";

  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const EngineInfo& engine = started->engine;

  // The launch: <node> <sidecar>/launch.mjs <root> <port> <project> --person-key-stdin.
  const std::string resources = app_dir() + "/resources";
  ASSERT_EQ(engine.args.size(), 6u) << ::testing::PrintToString(engine.args);
  EXPECT_EQ(engine.args[0], app_dir() + "/glimwade-node");
  EXPECT_EQ(engine.args[1], resources + "/sidecar/launch.mjs");
  EXPECT_EQ(engine.args[2], resources + "/glimwade-app");
  EXPECT_GT(engine.port, 1023);
  EXPECT_EQ(engine.args[4], run.project());
  EXPECT_EQ(engine.args[5], "--person-key-stdin");
  EXPECT_EQ(engine.pgid, engine.pid) << "the engine leads its own process group";
  EXPECT_TRUE(std::filesystem::is_directory(run.project())) << "the default project folder is created";

  auto state = local_http_get(engine.port, "/api/state");
  ASSERT_TRUE(state.ok());
  auto st = Json::parse(state->body);
  EXPECT_EQ(st["cwd"], resources + "/glimwade-app");
  EXPECT_EQ(st["env"]["GLIMWADE_TOKEN_STORE"], glimwade_exe());
  EXPECT_EQ(st["env"]["NO_COLOR"], "1");
  EXPECT_EQ(st["personKeyLength"].get<int>() > 0, true) << "the person key arrives on standard input";

  EXPECT_NE(read_or_empty(run.engine_log()).find("--- starting GlimWade app server on 127.0.0.1:" +
                                                 std::to_string(engine.port)),
            std::string::npos)
      << read_or_empty(run.engine_log());

  // The engine page reported its kit through mode_changed: the window title.
  EXPECT_TRUE(eventually([&] { return x.title(started->window) == "Acme Kit \xC3\x9C" "ber"; }, 10s))
      << "title: " << x.title(started->window);
  EXPECT_TRUE(x.viewable(started->window));

  // What the user sees: the engine's page, not the setup page.
  std::optional<Picture> pic;
  bool painted = eventually(
      [&] {
        pic = x.capture(started->window);
        // The engine's page is painted on white; the setup page (also while
        // it says "Starting…" with its button faded) on its warm background.
        return pic && !find_region(*pic, is_cobalt) && colour_count(*pic) > 2 &&
               is_white(pic->at(pic->w / 2, pic->h - 10));
      },
      10s, 100ms);
  ASSERT_TRUE(pic);
  const std::string shot = artifacts_dir() + "/main-window.png";
  EXPECT_TRUE(save_png(*pic, shot)) << shot;
  EXPECT_TRUE(painted) << "the main window still shows the setup page or nothing; see " << shot;

  run.end_with_sigterm(app);
  EXPECT_FALSE(group_alive(engine.pgid));
}

}  // namespace
}  // namespace glimwade::test::app
