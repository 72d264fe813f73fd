// The real application and what only a user's click may do: the stand-in
// engine's user-action page (GLIMWADE_FAKE_USER_ACTIONS) shows a block link
// to an address outside the shell and block links to a download, direct and
// through a redirect. Clicked by the user, the first opens the default
// browser (a recording handler of the test's own desktop) and leaves the
// window on the engine page; a download asks where to save, saves there when
// confirmed and writes nothing when cancelled; the browsers the desktop
// started leave no zombie behind. The same address reached by the page's own scripts opens
// nothing, and downloads the page starts by itself or in a frame are
// cancelled without a dialog and leave no file behind.
#include "app_test_util.h"
#include "x11_windows.h"

namespace glimwade::test::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSaveTitle = "Save File";
constexpr const char* kOfferedName = "glimwade-report.txt";
constexpr const char* kOfferedBody = "the report the user asked for\n";

Json results(uint16_t port) {
  auto r = local_http_get(port, "/user-actions/results");
  if (!r || r->status != 200) return Json::object();
  auto j = Json::parse(r->body, nullptr, false);
  return j.is_object() ? j : Json::object();
}

bool is_outside_block(const uint8_t* px) { return near_colour(px, 0xe6, 0x00, 0x7e); }
bool is_download_block(const uint8_t* px) { return near_colour(px, 0x00, 0xa6, 0x51); }
bool is_redirected_block(const uint8_t* px) { return near_colour(px, 0xff, 0x8c, 0x00); }
bool is_frame_link_block(const uint8_t* px) { return near_colour(px, 0x7a, 0x00, 0xff); }

// Where a block of the page is on the screen, once it has stayed in place
// for a moment.
std::optional<Rect> wait_block(XDisplay& x, Window win, bool (*match)(const uint8_t*), const std::string& shot) {
  auto block = wait_steady_region(x, win, match, 30s, 2000, shot);
  if (!block) return std::nullopt;
  Rect w = x.rect(win);
  return Rect{w.x + block->x, w.y + block->y, block->w, block->h};
}

void click_middle(XDisplay& x, const Rect& r) { x.click(r.x + r.w / 2, r.y + r.h / 2); }

// Types printable ASCII text into the focused window, with Shift where the
// keyboard map needs it.
void type_text(XDisplay& x, const std::string& text) {
  for (char c : text) {
    KeySym sym = KeySym(static_cast<unsigned char>(c));
    KeyCode code = XKeysymToKeycode(x.raw(), sym);
    ASSERT_NE(code, 0) << "no key for " << c;
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(x.raw(), code, 1, &per_code);
    const bool shifted = syms && per_code > 0 && syms[0] != sym;
    if (syms) XFree(syms);
    if (shifted)
      x.key(sym, {XK_Shift_L});
    else
      x.key(sym);
  }
}

// Files anywhere under `dir` whose names a download would have.
std::vector<std::string> downloaded_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find("unasked") != std::string::npos || name.find(kOfferedName) != std::string::npos ||
        name.ends_with(".wkdownload"))
      out.push_back(it->path().string());
  }
  return out;
}

TEST(AppUserActions, OnlyAUsersClickOpensTheBrowserOrAsksWhereToSaveADownload) {
  AppRun run;
  run.store_choices();
  run.set_env("GLIMWADE_FAKE_USER_ACTIONS", "1");
  const std::string browser_log = install_recording_browser(run);
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const uint16_t port = started->engine.port;
  const Window win = started->window;

  // The page's own attempts come first and are settled before any click:
  // both downloads it started were cancelled (their connections closed).
  Json res;
  bool settled = eventually(
      [&] {
        res = results(port);
        return res["reports"].contains("attempts.done");
      },
      60s, 200ms);
  ASSERT_TRUE(settled) << res.dump(1) << "\nsave dialog shown: " << (find_x_window(kSaveTitle) != 0) << "\n"
                       << run.app_stderr();
  const std::string outside = res.value("outside", "");
  ASSERT_FALSE(outside.empty());
  EXPECT_EQ(res["aborted"], Json({{"unasked-script.txt", true}, {"unasked-frame.txt", true}})) << res.dump(1);
  EXPECT_EQ(find_x_window(kSaveTitle), 0u) << "a download nobody asked for showed a save dialog";
  EXPECT_TRUE(lines_of(browser_log).empty()) << "the page's own scripts opened the browser";

  // The user's click on the outside address: the browser gets exactly that
  // address, and the window stays on the engine page.
  auto outside_block = wait_block(x, win, is_outside_block, "user-actions-page.png");
  ASSERT_TRUE(outside_block) << "the outside link was not shown\n" << run.app_stderr();
  click_middle(x, *outside_block);
  ASSERT_TRUE(eventually([&] { return !lines_of(browser_log).empty(); }, 30s))
      << "the click did not open the browser\n" << run.app_stderr();
  EXPECT_EQ(lines_of(browser_log), std::vector<std::string>{outside});

  // A click in a frame of another origin on a link that sends the window's
  // page to the outside address: the user's, so the browser gets it too,
  // and the window stays.
  const std::string outside_from_frame = res.value("outsideFromFrame", "");
  auto frame_block = wait_block(x, win, is_frame_link_block, "user-actions-frame-link.png");
  ASSERT_TRUE(frame_block) << "the frame's link was not shown\n" << run.app_stderr();
  click_middle(x, *frame_block);
  ASSERT_TRUE(eventually([&] { return lines_of(browser_log).size() >= 2; }, 30s))
      << "the click in the frame did not open the browser\n" << run.app_stderr();
  EXPECT_EQ(lines_of(browser_log), (std::vector<std::string>{outside, outside_from_frame}));
  // The browser the desktop started for each came to the shell when GIO's
  // launcher left it, and has ended: nothing of it stays a zombie.
  EXPECT_TRUE(eventually([&] { return zombie_children_of(app.pid()).empty(); }, 20s))
      << zombie_children_of(app.pid()).size() << " zombie children of the app";

  // The user's download: a save dialog; the file lands where the user said.
  auto download_block = wait_block(x, win, is_download_block, "user-actions-after-outside.png");
  ASSERT_TRUE(download_block) << "the page is no longer shown after the outside click";
  TempDir chosen;
  const std::string target = chosen / "saved-by-user.txt";
  click_middle(x, *download_block);
  unsigned long dialog = 0;
  ASSERT_TRUE(eventually([&] { return (dialog = find_x_window(kSaveTitle)) != 0; }, 40s))
      << "the user's download asked nothing\n" << results(port).dump(1) << "\n" << run.app_stderr();
  ASSERT_TRUE(eventually([&] { return x.viewable(Window(dialog)); }, 20s));
  x.focus(Window(dialog));
  EXPECT_TRUE(eventually([&] { return x.focused() == Window(dialog); }, 10s));
  x.key(XK_a, {XK_Control_L});
  type_text(x, target);
  // The dialog draws its own frame with a shadow: the screen shows it as
  // the user sees it.
  if (auto pic = x.capture(DefaultRootWindow(x.raw())))
    save_png(*pic, artifacts_dir() + "/user-actions-save-dialog.png");
  x.key(XK_Return);
  EXPECT_TRUE(eventually([&] { return read_or_empty(target) == kOfferedBody; }, 30s))
      << "the download was not saved where the user said\n" << run.app_stderr();
  EXPECT_TRUE(eventually([&] { return find_x_window(kSaveTitle) == 0; }, 20s));

  // A download the server sends through a redirect is still the user's:
  // asked again, and cancelled, it writes nothing.
  auto redirected_block = wait_block(x, win, is_redirected_block, "user-actions-after-save.png");
  ASSERT_TRUE(redirected_block) << "the page is no longer shown after the download";
  click_middle(x, *redirected_block);
  ASSERT_TRUE(eventually([&] { return (dialog = find_x_window(kSaveTitle)) != 0; }, 40s))
      << "the redirected download asked nothing\n" << results(port).dump(1) << "\n" << run.app_stderr();
  ASSERT_TRUE(eventually([&] { return x.viewable(Window(dialog)); }, 20s));
  x.focus(Window(dialog));
  EXPECT_TRUE(eventually([&] { return x.focused() == Window(dialog); }, 10s));
  x.key(XK_Escape);
  EXPECT_TRUE(eventually([&] { return find_x_window(kSaveTitle) == 0; }, 20s)) << "Escape did not close the dialog";

  res = results(port);
  EXPECT_EQ(res["served"].value(kOfferedName, 0), 2) << res.dump(1);
  // No page was left: the outside page never showed in the window (its
  // server may have been asked by the page's own attempt, but what it
  // answered was dropped), and the downloads did not replace the engine page.
  EXPECT_FALSE(res["reports"].contains("outside.shown")) << res.dump(1);
  EXPECT_EQ(res.value("engineVisits", 0), 1) << res.dump(1);
  EXPECT_FALSE(res["reports"].contains("page.left")) << res.dump(1);
  // Only the two clicks reached the browser; the chosen folder holds only the
  // saved file, and no download wrote anything into the run's home or XDG
  // folders (the download folder among them).
  EXPECT_EQ(lines_of(browser_log), (std::vector<std::string>{outside, outside_from_frame}));
  std::vector<std::string> in_chosen;
  for (const auto& e : fs::directory_iterator(chosen.path())) in_chosen.push_back(e.path().string());
  EXPECT_EQ(in_chosen, std::vector<std::string>{target});
  EXPECT_EQ(downloaded_files(fs::path(run.home()).parent_path().string()), std::vector<std::string>{});

  EXPECT_TRUE(app.running()) << run.app_stderr();
  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
