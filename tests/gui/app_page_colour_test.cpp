// The real application's windows before their pages paint: from the moment
// the main window and the Settings window are drawn, the page's area shows
// the shell's pages' own background, light or dark as the page will be
// (the GTK theme decides), never the toolkit's grey while the web process
// starts. Each window is pictured over and over from its mapping until its
// page has painted.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

struct SchemeCase {
  const char* name;
  const char* gtk_theme;  // GTK_THEME of the run
  uint8_t surface[3];     // the pages' background in that scheme
  uint8_t nav[3];         // the Settings window's side list in that scheme
};

class AppPageColour : public ::testing::TestWithParam<SchemeCase> {};

// What shows where a window of the app has not been drawn yet: the X
// server's black, or the test's own cover (below).
constexpr uint8_t kCover[3] = {0xff, 0x00, 0xff};

// A patch of 4×4 pixels at (x, y): its colour when every pixel has it, none
// while the toolkit has not drawn the window yet (the X server's pattern,
// its black or the test's cover shows through).
std::optional<std::array<uint8_t, 3>> uniform_patch(const Picture& p, int x, int y) {
  const uint8_t* first = p.at(x, y);
  for (int dy = 0; dy < 4; ++dy)
    for (int dx = 0; dx < 4; ++dx)
      if (std::memcmp(p.at(x + dx, y + dy), first, 3) != 0) return std::nullopt;
  if ((first[0] == 0 && first[1] == 0 && first[2] == 0) || std::memcmp(first, kCover, 3) == 0) return std::nullopt;
  return std::array<uint8_t, 3>{first[0], first[1], first[2]};
}

std::string hex(const std::array<uint8_t, 3>& c) {
  char out[8];
  std::snprintf(out, sizeof out, "#%02x%02x%02x", c[0], c[1], c[2]);
  return out;
}

// Pictures `win` until `painted` says its page shows: every drawn picture's
// patch at the corner (`right`: bottom right, else bottom left) must be the
// surface. The first drawn picture is kept as `shot`. Answers whether the
// page painted in time.
bool watch_until_painted(XDisplay& x, Window win, const SchemeCase& c, bool right, const std::string& shot,
                         const std::function<bool(const Picture&)>& painted) {
  const std::array<uint8_t, 3> surface{c.surface[0], c.surface[1], c.surface[2]};
  bool saved = false;
  std::set<std::string> wrong;
  const bool done = eventually(
      [&] {
        auto pic = x.capture(win);
        if (!pic || pic->w < 40 || pic->h < 40) return false;
        auto patch = uniform_patch(*pic, right ? pic->w - 10 : 6, pic->h - 10);
        if (!patch) return false;
        if (!saved) saved = save_png(*pic, artifacts_dir() + "/" + shot);
        const bool same = std::abs(int((*patch)[0]) - surface[0]) <= 2 && std::abs(int((*patch)[1]) - surface[1]) <= 2 &&
                          std::abs(int((*patch)[2]) - surface[2]) <= 2;
        if (!same && wrong.insert(hex(*patch)).second)
          save_png(*pic, artifacts_dir() + "/wrong-" + shot);
        return painted(*pic);
      },
      60s, 1ms);
  EXPECT_TRUE(wrong.empty()) << "the page's area showed " << testing::PrintToString(wrong) << " before its page, not "
                             << hex(surface) << "; see " << shot;
  return done;
}

TEST_P(AppPageColour, EachWindowShowsItsPagesBackgroundBeforeThePagePaints) {
  const SchemeCase& c = GetParam();
  AppRun run;
  run.set_env("GTK_THEME", c.gtk_theme);
  AppProcess app = run.launch();
  XDisplay x;
  auto win = x.wait_app_window(app.pid());
  ASSERT_TRUE(win) << run.app_stderr();
  // The setup page has painted once its primary button shows.
  EXPECT_TRUE(watch_until_painted(x, *win, c, false, std::string("first-main-") + c.name + ".png",
                                  [](const Picture& p) { return find_region(p, is_cobalt).has_value(); }))
      << run.app_stderr();

  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  // Settings opens over the main window, whose page would show through it
  // until it is drawn: a window of the test's own, in a colour no page
  // has, covers the screen instead (the main window keeps the keyboard).
  Display* d = x.raw();
  const Window cover = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1600, 1000, 0, 0, 0xff00ff);
  XMapRaised(d, cover);
  XSync(d, False);
  ASSERT_TRUE(eventually([&] { return x.viewable(cover); }, 5s));
  auto settings = open_settings(x, app.pid(), started->window);
  ASSERT_TRUE(settings) << "Ctrl+, did not open the Settings window\n" << run.app_stderr();
  // Settings has painted once its side list shows.
  auto is_nav = [&c](const uint8_t* px) {
    return std::abs(px[0] - c.nav[0]) < 3 && std::abs(px[1] - c.nav[1]) < 3 && std::abs(px[2] - c.nav[2]) < 3;
  };
  EXPECT_TRUE(watch_until_painted(x, *settings, c, true, std::string("first-settings-") + c.name + ".png",
                                  [&](const Picture& p) { return find_region(p, is_nav, 20000).has_value(); }))
      << run.app_stderr();
  XDestroyWindow(d, cover);
  XSync(d, False);
  run.end_with_sigterm(app);
}

INSTANTIATE_TEST_SUITE_P(Schemes, AppPageColour,
                         ::testing::Values(SchemeCase{"light", "Adwaita", {0xf2, 0xed, 0xdf}, {0xe9, 0xe3, 0xd3}},
                                           SchemeCase{"dark", "Adwaita:dark", {0x0b, 0x0b, 0x0b}, {0x15, 0x15, 0x15}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace glimwade::test::app
