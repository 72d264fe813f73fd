// The stand-in engine's console in the real application, used as a person
// uses it: after the setup page the window shows what the shell's `status`
// answers; a click on Connect and then on Disconnect of Codex edits its
// settings file and restores it, and the page follows each state; a click
// on the outside address opens the desktop's browser and leaves the page in
// place; a click on the project page opens that page in the window.
#include "app_test_util.h"

namespace glimwade::test::app {
namespace {

const std::string kCodexSettings = "model = \"o3\"\n";

// The argument of the last record named `hook`.
std::optional<Json> last(uint16_t port, const std::string& hook) {
  auto calls = calls_named(port, hook);
  if (calls.empty() || !calls.back()["args"].is_array() || calls.back()["args"].empty()) return std::nullopt;
  return calls.back()["args"][0];
}

std::vector<Json> answers_to(uint16_t port, const std::string& command) {
  std::vector<Json> out;
  for (const auto& c : calls_named(port, "console.answer"))
    if (c["args"][0].value("command", "") == command) out.push_back(c["args"][0]);
  return out;
}

std::optional<Json> codex_in(const Json& status) {
  for (const auto& m : status["mcp"])
    if (m.value("client", "") == "codex") return m;
  return std::nullopt;
}

// A click in the middle of the page's element `id`, as the page last
// reported where it is. The web view fills the window below the menu bar.
bool click_element(XDisplay& x, Window win, uint16_t port, const std::string& id) {
  auto layout = last(port, "console.layout");
  if (!layout || !(*layout)["rects"].contains(id)) return false;
  const auto& r = (*layout)["rects"][id];
  const Rect w = x.rect(win);
  const int left = w.x + w.w - (*layout)["inner"][0].get<int>();
  const int top = w.y + w.h - (*layout)["inner"][1].get<int>();
  x.click(left + r[0].get<int>() + r[2].get<int>() / 2, top + r[1].get<int>() + r[3].get<int>() / 2);
  return true;
}

bool near(const uint8_t* px, int r, int g, int b) {
  return std::abs(px[0] - r) < 12 && std::abs(px[1] - g) < 12 && std::abs(px[2] - b) < 12;
}
// The stand-in's band (the warm paper of the shell's pages) on the page's
// white, and a client's state in green once one is connected.
bool is_band(const uint8_t* px) { return near(px, 0xf2, 0xed, 0xdf); }
bool is_connected_green(const uint8_t* px) { return near(px, 0x1e, 0x7a, 0x3c); }

// Keeps the window's picture once it shows what `shows` looks for: the web
// process paints on its own time, after the page has answered.
bool shoot_when(XDisplay& x, Window win, const std::string& name, const std::function<bool(const Picture&)>& shows) {
  std::optional<Picture> pic;
  bool seen = eventually([&] { return (pic = x.capture(win)) && shows(*pic); }, 20s, 150ms);
  if (pic) save_png(*pic, artifacts_dir() + "/" + name);
  return seen;
}

bool console_painted(const Picture& p) {
  return is_white(p.at(p.w / 2, p.h - 10)) && find_region(p, is_band, 2000).has_value();
}

TEST(AppConsole, StatusClientsAndLinksByClick) {
  AppRun run;
  run.store_choices();
  const std::string codex = run.home() + "/.codex";
  std::filesystem::create_directories(codex);
  write_text(codex + "/config.toml", kCodexSettings);
  run.set_env("CODEX_HOME", codex);
  const std::string browser_log = install_recording_browser(run);
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const uint16_t port = started->engine.port;
  const Window win = started->window;

  // What status answers, as the page shows it.
  std::optional<Json> status;
  ASSERT_TRUE(eventually([&] { return (status = last(port, "console.status")).has_value(); }, 20s, 100ms))
      << run.app_stderr();
  EXPECT_FALSE(status->value("version", "").empty()) << status->dump();
  EXPECT_EQ((*status)["engine"]["running"], true) << status->dump();
  EXPECT_EQ((*status)["engine"]["url"], "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ((*status)["appRoot"], app_dir() + "/resources/glimwade-app");
  auto before = codex_in(*status);
  ASSERT_TRUE(before) << status->dump();
  EXPECT_EQ((*before)["ours"], false);
  ASSERT_TRUE(eventually(
      [&] {
        auto layout = last(port, "console.layout");
        return layout && (*layout)["rects"].contains("connect-codex");
      },
      20s, 100ms))
      << "the page never reported where its buttons are";
  EXPECT_TRUE(shoot_when(x, win, "console.png", console_painted)) << "the console was not painted";
  ASSERT_TRUE(click_element(x, win, port, "connect-codex"));

  // Connect: the file gets our entry, the page's next status says so.
  std::vector<Json> connected;
  ASSERT_TRUE(eventually([&] { return !(connected = answers_to(port, "mcp_connect")).empty(); }, 20s, 100ms))
      << "the click on Connect reached nothing\n" << run.app_stderr();
  EXPECT_EQ(connected[0]["ok"], codex + "/config.toml") << connected[0].dump();
  EXPECT_NE(read_or_empty(codex + "/config.toml").find("[mcp_servers.glimwade]"), std::string::npos);
  EXPECT_TRUE(eventually(
      [&] {
        auto s = last(port, "console.status");
        auto c = s ? codex_in(*s) : std::nullopt;
        return c && (*c)["ours"] == true;
      },
      10s, 100ms))
      << "the page did not show codex connected";
  EXPECT_TRUE(shoot_when(x, win, "console-connected.png",
                         [](const Picture& p) { return find_region(p, is_connected_green, 20).has_value(); }))
      << "no client is shown connected";

  // Disconnect: the file is as before, the page says so.
  ASSERT_TRUE(click_element(x, win, port, "disconnect-codex"));
  std::vector<Json> disconnected;
  ASSERT_TRUE(eventually([&] { return !(disconnected = answers_to(port, "mcp_disconnect")).empty(); }, 20s, 100ms))
      << run.app_stderr();
  EXPECT_EQ(disconnected[0]["ok"], true) << disconnected[0].dump();
  EXPECT_EQ(read_or_empty(codex + "/config.toml"), kCodexSettings);
  EXPECT_TRUE(eventually(
      [&] {
        auto s = last(port, "console.status");
        auto c = s ? codex_in(*s) : std::nullopt;
        return c && (*c)["ours"] == false;
      },
      10s, 100ms));

  // The outside address goes to the browser; the window keeps the console.
  ASSERT_TRUE(click_element(x, win, port, "link-outside"));
  ASSERT_TRUE(eventually([&] { return !read_or_empty(browser_log).empty(); }, 20s))
      << "the click did not open the browser\n" << run.app_stderr();
  EXPECT_EQ(read_or_empty(browser_log), "https://glimwade.app/\n");
  EXPECT_EQ(calls_named(port, "page.loaded").size(), 1u) << "the window left the console";

  // The project page opens in the window, and the shell answers it there.
  ASSERT_TRUE(click_element(x, win, port, "link-project"));
  std::optional<Json> project;
  ASSERT_TRUE(eventually([&] { return (project = last(port, "project.loaded")).has_value(); }, 20s, 100ms))
      << "the project page did not open in the window\n" << run.app_stderr();
  auto children = local_http_get(port, "/api/projects/children");
  ASSERT_TRUE(children.ok());
  const auto project_port = Json::parse(children->body)["ports"].back().get<int>();
  EXPECT_EQ(*project, "http://127.0.0.1:" + std::to_string(project_port) + "/");
  EXPECT_TRUE(shoot_when(x, win, "console-project-page.png", console_painted));
  EXPECT_EQ(read_or_empty(browser_log), "https://glimwade.app/\n") << "the project page went to the browser";

  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
