// Start-up on the fake host: what register_app and setup_app wire together
// (menu bar, main window and its placement, saved geometry, deep links,
// second launches, the window-event hook) and the exit path.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/app_state.h"
#include "fake_host.h"
#include "app/startup.h"
#include "links/deep_links.h"
#include "loopback_server.h"
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "engine/engine_page.h"
#include "shell/pages.h"
#include "shell/placement.h"
#include "platform/launch_links.h"
#include "platform/open_external.h"
#include "shell/quit.h"
#include "test_env.h"
#include "util/files.h"
#include "util/log.h"
#include "util/timings.h"
#include "shell/window_state.h"

namespace glimwade {
namespace {

using platform::Monitor;
using test::FakeHost;

Monitor monitor(double x, double y, double w, double h, double scale = 1.0) {
  Monitor m;
  m.name = "m";
  m.position = {x, y};
  m.size = {w, h};
  m.work_position = {x, y};
  m.work_size = {w, h};
  m.scale_factor = scale;
  return m;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // setup_app starts the job watcher, which runs for the life of the
    // process and is never joined: its first pass comes after one interval,
    // long after this test binary has ended. The hosts are never destroyed
    // for the same reason (the watcher holds a reference to its host).
    Timings t;
    t.job_watch_interval = std::chrono::hours(24);
    set_timings(t);
    auto& links = pending_links();
    links.take_add();
    links.take_join();
    links.take_pack();
    set_stderr_sink([this](const std::string& line) { lines.push_back(line); });
  }
  void TearDown() override { set_stderr_sink(nullptr); }

  // A new host whose folders lie under a fresh folder; window.json (when
  // given) is put into its configuration folder first.
  FakeHost& new_host(const std::optional<std::string>& window_json = std::nullopt) {
    dirs.push_back(std::make_unique<test::TempDir>());
    auto* host = new FakeHost(dirs.back()->path());  // never destroyed, see SetUp
    if (window_json) {
      EXPECT_TRUE(create_dir_all(*host->app_config_dir()).ok());
      test::write_text(*host->app_config_dir() + "/window.json", *window_json);
    }
    return *host;
  }

  FakeHost& started(const std::optional<std::string>& window_json = std::nullopt) {
    FakeHost& host = new_host(window_json);
    register_app(host);
    Status ok = setup_app(host);
    EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());
    return host;
  }

  test::ScopedEnv no_config_home{"GLIMWADE_DESKTOP_CONFIG_HOME", nullptr};
  std::vector<std::unique_ptr<test::TempDir>> dirs;
  std::vector<std::string> lines;
};

TEST_F(Startup, BuildsTheMenuBarAndTheMainWindowOnTheSetupPage) {
  FakeHost& host = started();

  // The menu bar, with Open Recent holding its placeholder and registered.
  std::vector<std::string> titles;
  for (const auto& menu : host.fake_menu().bar()) titles.push_back(menu.text);
  EXPECT_EQ(titles, (std::vector<std::string>{"GlimWade", "File", "Edit", "View", "Window", "Help"}));
  auto recent_items = host.menu().items(kRecentSubmenu);
  ASSERT_TRUE(recent_items.ok());
  ASSERT_EQ(recent_items->size(), 1u);
  EXPECT_EQ((*recent_items)[0].id, "recent.none");
  EXPECT_FALSE((*recent_items)[0].enabled);
  auto recent = host.state<menu::Recent>();
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->state.lock()->submenu, std::optional<std::string>(kRecentSubmenu));
  EXPECT_FALSE(recent->state.lock()->shown);

  // The main window.
  ASSERT_TRUE(host.has_window("main"));
  const auto w = host.window("main");
  EXPECT_TRUE(w.spec.url.app);
  EXPECT_EQ(w.spec.url.value, "index.html");
  EXPECT_EQ(w.spec.title, "GlimWade");
  ASSERT_TRUE(w.spec.min_inner_size);
  EXPECT_EQ(w.spec.min_inner_size->width, 390);
  EXPECT_EQ(w.spec.min_inner_size->height, 540);
  EXPECT_TRUE(w.spec.on_navigation && w.spec.on_new_window && w.spec.on_page_load);
  EXPECT_TRUE(w.scripts.empty());
  EXPECT_TRUE(w.navigations.empty());

  // The shared records.
  EXPECT_TRUE(host.state<AppState>());
  EXPECT_TRUE(host.state<quit::Guard>());
  auto geometry = host.state<WindowGeometry>();
  ASSERT_TRUE(geometry);
  EXPECT_TRUE(geometry->frame.lock()->has_value());  // captured once after creation

  // The window's rules are the main window's: an outside address is refused.
  platform::set_open_with_system_hook([](const std::string&) {});
  EXPECT_FALSE(w.spec.on_navigation("https://example.com/"));
  EXPECT_TRUE(w.spec.on_navigation("http://127.0.0.1:4000/"));
  EXPECT_EQ(w.spec.on_new_window("glimwade-app://localhost/index.html"), platform::NewWindowResponse::Deny);
  platform::set_open_with_system_hook(nullptr);

  // The page-load handler switches the engine-dependent items.
  host.load_page("main", "glimwade-app://localhost/index.html");
  EXPECT_FALSE(engine_page_shown());
  {
    std::lock_guard<std::mutex> l(host.fake_menu().mutex());
    ASSERT_TRUE(host.fake_menu().node("settings"));
    EXPECT_FALSE(host.fake_menu().node("settings")->enabled);
  }

  // The menu-event handler is registered: Settings opens its window.
  host.fake_menu().click("settings");
  EXPECT_TRUE(host.has_window("settings"));
  EXPECT_TRUE(lines.empty());
}

TEST_F(Startup, PlacementComesFromWindowJsonAndTheMonitors) {
  const Monitor wide = monitor(0, 0, 1600, 1000);
  struct Case {
    const char* what;
    std::optional<std::string> window_json;
    std::vector<Monitor> monitors;
    double w, h;
    std::optional<platform::Position> position;
    bool maximized;
  };
  const Monitor laptop = [] {
    Monitor m = monitor(0, 0, 1440, 925);
    m.work_position = {0, 25};
    m.work_size = {1440, 900};
    return m;
  }();
  const std::vector<Case> cases = {
      {"first start", std::nullopt, {wide}, 1360, 900, std::nullopt, false},
      {"first start on a small work area (logical units)", std::nullopt, {monitor(0, 0, 2560, 1600, 2.0)}, 1280, 800,
       std::nullopt, false},
      {"saved frame on an attached monitor", R"({"x":100,"y":100,"w":800,"h":600,"maximized":false})", {laptop}, 800,
       600, platform::Position{100, 100}, false},
      {"saved frame, keys in another order and an extra key",
       R"({"maximized":false,"z":1,"h":600.0,"w":800.5,"y":100,"x":100})", {laptop}, 800.5, 600,
       platform::Position{100, 100}, false},
      {"saved maximized", R"({"x":100,"y":100,"w":800,"h":600,"maximized":true})", {laptop}, 800, 600,
       platform::Position{100, 100}, true},
      {"monitor gone: centred, size capped", R"({"x":5000,"y":100,"w":2000,"h":1200,"maximized":false})", {wide},
       1600, 1000, std::nullopt, false},
      {"too small: raised to the minimum", R"({"x":100,"y":100,"w":200,"h":300,"maximized":false})", {wide}, 390, 540,
       platform::Position{100, 100}, false},
      {"unusable size: defaults, maximized ignored", R"({"x":100,"y":100,"w":0,"h":600,"maximized":true})", {wide},
       1360, 900, std::nullopt, false},
      {"maximized as text: no saved geometry", R"({"x":100,"y":100,"w":800,"h":600,"maximized":"true"})", {wide},
       1360, 900, std::nullopt, false},
      {"not JSON", "{x:1", {wide}, 1360, 900, std::nullopt, false},
      {"no monitors: centred, uncapped", R"({"x":100,"y":100,"w":3000,"h":2000,"maximized":false})", {}, 3000, 2000,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost& host = new_host(c.window_json);
    host.monitors = c.monitors;
    host.primary = c.monitors.empty() ? std::nullopt : std::optional<Monitor>(c.monitors[0]);
    register_app(host);
    ASSERT_TRUE(setup_app(host).ok());
    const auto w = host.window("main");
    EXPECT_EQ(w.spec.inner_size.width, c.w);
    EXPECT_EQ(w.spec.inner_size.height, c.h);
    ASSERT_EQ(w.spec.position.has_value(), c.position.has_value());
    if (c.position) {
      EXPECT_EQ(w.spec.position->x, c.position->x);
      EXPECT_EQ(w.spec.position->y, c.position->y);
    }
    EXPECT_EQ(w.maximized, c.maximized);
    // The geometry is captured before the window is maximized, so it holds
    // the normal frame the window was created with.
    auto frame = *host.state<WindowGeometry>()->frame.lock();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->w, c.w);
    EXPECT_EQ(frame->h, c.h);
  }
}

TEST_F(Startup, FailedQueriesGiveTheDefaults) {
  FakeHost& host = new_host(std::string(R"({"x":100,"y":100,"w":800,"h":600,"maximized":true})"));
  host.fail_queries = true;  // monitors, primary monitor and the window queries
  register_app(host);
  ASSERT_TRUE(setup_app(host).ok());
  const auto w = host.window("main");
  EXPECT_EQ(w.spec.inner_size.width, 800);
  EXPECT_EQ(w.spec.inner_size.height, 600);
  EXPECT_FALSE(w.spec.position);  // no monitor to test the position against
  EXPECT_TRUE(w.maximized);
  EXPECT_FALSE(host.state<WindowGeometry>()->frame.lock()->has_value());
}

TEST_F(Startup, AWindowThatCannotBeMadeEndsSetupWithItsError) {
  FakeHost& host = new_host();
  platform::WindowSpec taken;
  taken.label = "main";
  ASSERT_TRUE(host.create_window(taken).ok());
  register_app(host);
  Status st = setup_app(host);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("main"), std::string::npos) << st.error();
  EXPECT_FALSE(host.window("main").spec.on_page_load);  // the old window, untouched
}

TEST_F(Startup, DeepLinksReachTheHandlerAndWaitForTheEnginePage) {
  FakeHost& host = started();
  const std::string code = "abcdefghijklmnop";
  host.launch_links(test::parse_urls({"https://a.example/page", "glimwade://join/" + code}));
  // The setup page is shown: both wait.
  EXPECT_TRUE(host.window("main").scripts.empty());

  // The engine's own page loads: the page-load handler hands them over.
  const uint16_t port = test::closed_loopback_port();
  {
    EngineProcess engine;
    engine.port = port;
    engine.disown();
    host.state<AppState>()->engine.lock()->emplace(std::move(engine));
  }
  host.load_page("main", "http://127.0.0.1:" + std::to_string(port) + "/");
  auto scripts = host.window("main").scripts;
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], shell_open_add_script(std::string("https://a.example/page")));
  EXPECT_EQ(scripts[1], join_link_script(code));

  // While the engine page is shown a link goes straight to it.
  host.launch_links(test::parse_urls({"glimwade://join/" + code}));
  EXPECT_EQ(host.window("main").scripts.size(), 3u);
  // The host also sends the links to pages as the deep-link event; the
  // shell does not take them a second time from there.
  host.emit_event(platform::kDeepLinkEvent, nlohmann::json::array({"glimwade://join/" + code}));
  EXPECT_EQ(host.window("main").scripts.size(), 3u);
  host.state<AppState>()->engine.lock()->reset();
}

TEST_F(Startup, PageLoadsAndFocusRefreshOpenRecent) {
  FakeHost& host = started();
  auto use_engine = [&](uint16_t port) {
    EngineProcess engine;
    engine.port = port;
    engine.disown();
    *host.state<AppState>()->engine.lock() = std::move(engine);
  };
  auto engine_listing = [](const std::string& name) {
    const std::string body =
        nlohmann::json{{"projects", nlohmann::json::array({{{"root", "/p/" + name}, {"name", name}}})}}.dump();
    return test::LoopbackServer::reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\n\r\n" + body);
  };
  auto first_label = [&] {
    auto items = host.menu().items(kRecentSubmenu);
    return items.ok() && !items->empty() ? (*items)[0].text : std::string();
  };
  auto wait_for_label = [&](const std::string& label) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (first_label() != label && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return first_label();
  };

  {
    test::LoopbackServer engine(engine_listing("Alpha"));
    use_engine(engine.port());
    host.load_page("main", "glimwade-app://localhost/index.html");  // any finished load refreshes
    EXPECT_EQ(wait_for_label("Alpha"), "Alpha");
  }
  {
    test::LoopbackServer engine(engine_listing("Beta"));
    use_engine(engine.port());
    host.send_window_event("main", platform::WindowEventKind::Focused);
    EXPECT_EQ(wait_for_label("Beta"), "Beta");
  }
  host.state<AppState>()->engine.lock()->reset();
}

TEST_F(Startup, SecondLaunchAndWindowEventsAreWired) {
  FakeHost& host = started();
  host.with_window("main", [](test::FakeWindow& w) {
    w.visible = false;
    w.minimized = true;
    w.focused = false;
  });
  const uint64_t shows = window_show_count();
  host.second_instance({}, "/");
  auto w = host.window("main");
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(window_show_count(), shows);

  // Closing the main window saves its frame and quits (no engine, no job).
  host.with_window("main", [](test::FakeWindow& w) {
    w.outer = {40, 30};
    w.inner = {1000, 700};
  });
  host.send_window_event("main", platform::WindowEventKind::CloseRequested);
  ASSERT_TRUE(host.has_window("main"));
  EXPECT_EQ(test::read_text(*host.app_config_dir() + "/window.json"),
            R"({"x":40.0,"y":30.0,"w":1000.0,"h":700.0,"maximized":false})");
  for (int i = 0; i < 1000 && !host.exit_code(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(Startup, CommandsReachTheDispatcher) {
  FakeHost& host = started();
  auto answer = host.invoke("main", "glimwade-app://localhost/index.html", "mode_changed",
                            nlohmann::json{{"mode", "live"}, {"kit", "  Demo\tKit "}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(host.window("main").title, "Demo Kit");
}

TEST_F(Startup, ExitStopsTheEngineSlotThenTheChildGroups) {
  FakeHost& bare = new_host();
  handle_exit(bare);  // no AppState: the child groups are stopped all the same
  EXPECT_TRUE(child_groups().closed());
  child_groups().reopen();

  FakeHost& host = started();
  handle_exit(host);
  EXPECT_TRUE(host.state<AppState>()->exiting.load());
  EXPECT_FALSE(host.state<AppState>()->engine.lock()->has_value());
  EXPECT_TRUE(child_groups().closed());
  child_groups().reopen();
}

}  // namespace
}  // namespace glimwade
