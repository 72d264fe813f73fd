// The Settings window of the real application: opened from the menu's
// accelerator while the engine page shows, its minimum size, a privacy
// switch changed with the keyboard (saved at once), and Escape closing the
// window. Like a preferences window of the desktop it has no menu bar, and
// the application's shortcuts still work in it.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

// The app with the engine's page shown, both first-start choices stored.
class AppSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    run.store_choices();
    app.emplace(run.launch());
    started = start_engine_from_setup_page(x, run, *app);
    ASSERT_TRUE(started);
  }

  AppRun run;
  std::optional<AppProcess> app;
  XDisplay x;
  std::optional<Started> started;
};

TEST_F(AppSettings, OpensFromTheMenuSavesASwitchAndEscapeClosesIt) {
  auto settings = open_settings(x, app->pid(), started->window);
  ASSERT_TRUE(settings) << "Ctrl+, did not open the Settings window\n" << run.app_stderr();

  // The switches are enabled once the page has read the choice: the track
  // of the updates switch then shows in cobalt.
  ASSERT_TRUE(wait_primary_button(x, *settings, 60s)) << "the Settings page never showed its switches";
  if (auto pic = x.capture(*settings)) save_png(*pic, artifacts_dir() + "/settings-window.png");
  // The window keeps the size at which its page cuts no control (its web
  // view's own minimum).
  auto least = x.min_size(*settings);
  ASSERT_TRUE(least) << "the Settings window asks for no minimum size";
  EXPECT_GE(least->first, 640);
  EXPECT_GE(least->second, 480);
  x.focus(*settings);
  // The Privacy tab has the focus; Tab reaches the updates switch, Space flips it.
  auto saved_off = [&] { return read_or_empty(run.privacy_json()).find("\"updates\":false") != std::string::npos; };
  x.key(XK_Tab);
  x.key(XK_space);
  EXPECT_TRUE(eventually(saved_off, 10s)) << "the switch was not saved: " << read_or_empty(run.privacy_json());

  x.key(XK_Escape);
  EXPECT_TRUE(eventually([&] { return !settings_window(x, app->pid()); }, 10s)) << "Escape did not close Settings";
  EXPECT_TRUE(x.viewable(started->window)) << "the main window stays";
  run.end_with_sigterm(*app);
}


bool is_side_list(const uint8_t* px) {
  return std::abs(px[0] - 0xe9) < 3 && std::abs(px[1] - 0xe3) < 3 && std::abs(px[2] - 0xd3) < 3;
}

TEST_F(AppSettings, HasNoMenuBarAndCtrlWClosesItAndCtrlQQuitsFromIt) {
  auto settings = open_settings(x, app->pid(), started->window);
  ASSERT_TRUE(settings) << "Ctrl+, did not open the Settings window\n" << run.app_stderr();
  // The page's side list reaches the window's top edge: no menu bar above it.
  auto side = wait_steady_region(x, *settings, is_side_list, 60s, 20000, "settings-no-menu-bar.png");
  ASSERT_TRUE(side) << "the Settings page never showed its side list";
  EXPECT_EQ(side->y, 0) << "something sits above the page (a menu bar?); see settings-no-menu-bar.png";
  EXPECT_EQ(side->x, 0);

  // Ctrl+W closes it; the main window stays.
  x.focus(*settings);
  x.key(XK_w, {XK_Control_L});
  EXPECT_TRUE(eventually([&] { return !settings_window(x, app->pid()); }, 10s)) << "Ctrl+W did not close Settings";
  EXPECT_TRUE(x.viewable(started->window)) << "the main window stays";

  // Ctrl+Q in Settings quits the application (no job runs: at once).
  settings = open_settings(x, app->pid(), started->window);
  ASSERT_TRUE(settings) << "Settings did not open again\n" << run.app_stderr();
  ASSERT_TRUE(wait_steady_region(x, *settings, is_side_list, 60s, 20000));
  x.focus(*settings);
  x.key(XK_q, {XK_Control_L});
  auto code = app->wait_exit(15s);
  ASSERT_TRUE(code) << "Ctrl+Q in Settings did not quit\n" << run.app_stderr();
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(eventually([&] { return !group_alive(started->engine.pgid); }, 10s)) << "the engine outlived the app";
}

}  // namespace
}  // namespace glimwade::test::app
