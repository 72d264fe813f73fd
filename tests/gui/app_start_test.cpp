// The real application from a user's first start: the setup page in the
// main window, its privacy and project cards answered with Return, the
// engine started with its launch arguments, the engine's page in the main
// window with the title from its kit, and a screenshot of what the user
// sees. A saved project folder that cannot be used brings the project card
// back, where the folder dialog gives another one.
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

// Types `text` into the focused window, one key at a time.
void type_text(XDisplay& x, const std::string& text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') x.key(XK_a + (c - 'A'), {XK_Shift_L});
    else if (c >= 'a' && c <= 'z') x.key(XK_a + (c - 'a'));
    else if (c >= '0' && c <= '9') x.key(XK_0 + (c - '0'));
    else if (c == '/') x.key(XK_slash);
    else if (c == '-') x.key(XK_minus);
    else if (c == '.') x.key(XK_period);
    else if (c == '_') x.key(XK_minus, {XK_Shift_L});
    else ADD_FAILURE() << "no key for " << c;
  }
}

TEST_F(AppStart, ASavedProjectFolderThatCannotBeUsedBringsTheProjectCardBack) {
  struct Case {
    const char* name;
    std::function<std::string(AppRun&)> make;  // the saved folder
  };
  const Case cases[] = {
      {"file",
       [](AppRun& r) {
         std::ofstream(r.home() + "/notes.txt") << "notes\n";
         return r.home() + "/notes.txt";
       }},
      {"name-too-long", [](AppRun& r) { return r.home() + "/" + std::string(300, 'a'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppRun run;
    run.store_choices();
    const std::string saved = c.make(run);
    std::ofstream(run.project_json()) << Json{{"path", saved}}.dump();
    const std::string other = run.home() + "/sites/shop";
    std::filesystem::create_directories(other);

    AppProcess app = run.launch();
    XDisplay x;
    auto win = x.wait_app_window(app.pid());
    ASSERT_TRUE(win) << run.app_stderr();
    // The card comes back with its primary button; the focus is on
    // "Choose another folder…", so Return opens the folder dialog (on the
    // failure card it would try the same start again).
    ASSERT_TRUE(wait_steady_region(x, *win, is_cobalt, 60s, 200, std::string("setup-project-unusable-") + c.name + ".png"))
        << run.app_stderr();
    std::optional<Window> dialog;
    for (int i = 0; i < 3 && !dialog; ++i) {
      x.focus(*win);
      x.key(XK_Return);
      eventually(
          [&] {
            for (Window w : x.app_windows(app.pid()))
              if (x.title(w) == "Choose your project folder" && x.viewable(w)) dialog = w;
            return dialog.has_value();
          },
          15s, 100ms);
    }
    ASSERT_TRUE(dialog) << "Return on the card opened no folder dialog: the project card did not come back\n"
                        << run.app_stderr();
    // GTK's own dialog (no portal on the test bus) opens on its recent
    // files, where a typed path chooses nothing: Alt+Home goes to the home
    // folder first, then the path goes into its location entry.
    x.focus(*dialog);
    std::this_thread::sleep_for(500ms);
    x.key(XK_Home, {XK_Alt_L});
    std::this_thread::sleep_for(500ms);
    x.key(XK_l, {XK_Control_L});
    std::this_thread::sleep_for(300ms);
    type_text(x, other);
    std::this_thread::sleep_for(300ms);
    if (auto pic = x.capture(*dialog)) save_png(*pic, artifacts_dir() + "/setup-project-dialog-" + c.name + ".png");
    for (int i = 0; i < 3 && x.viewable(*dialog); ++i) {
      x.focus(*dialog);
      x.key(XK_Return);
      eventually([&] { return !x.viewable(*dialog); }, 5s, 100ms);
    }
    if (x.viewable(*dialog))
      if (auto pic = x.capture(*dialog)) save_png(*pic, artifacts_dir() + "/setup-project-dialog-open.png");
    ASSERT_FALSE(x.viewable(*dialog)) << "the dialog stayed open";
    x.focus(*win);
    std::optional<EngineInfo> engine;
    for (int i = 0; i < 3 && !engine; ++i) {
      x.key(XK_Return);
      eventually(
          [&] {
            engine = find_engine(other);
            return engine && port_answers(engine->port);
          },
          15s, 100ms);
    }
    ASSERT_TRUE(engine) << "no engine on the folder chosen in the dialog\n" << run.app_stderr();
    guard_group(engine->pgid);
    EXPECT_EQ(engine->args.at(4), other);
    EXPECT_EQ(Json::parse(read_or_empty(run.project_json()), nullptr, false), (Json{{"path", other}}));
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(15s), std::optional<int>(0)) << run.app_stderr();
    EXPECT_FALSE(group_alive(engine->pgid));
  }
}

}  // namespace
}  // namespace glimwade::test::app
