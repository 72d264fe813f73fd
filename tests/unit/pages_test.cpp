// Page classes, the main window's page-load handler and the navigation and
// new-window rules of the main and Settings windows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app_state.h"
#include "fake_host.h"
#include "links/deep_links.h"
#include "engine/engine_page.h"
#include "shell/pages.h"
#include "platform/open_external.h"
#include "test_env.h"
#include "util/files.h"

namespace glimwade {
namespace {

using platform::NewWindowResponse;

// Records what would have gone to the desktop's default programs.
class Opened {
 public:
  // The hook is process-wide: each Opened replaces it, and its destructor clears it again.
  Opened() {
    platform::set_open_with_system_hook([this](const std::string& text) {
      // The lock lets the hook be called from a thread other than the test's.
      std::lock_guard<std::mutex> l(m_);
      texts_.push_back(text);
    });
  }
  ~Opened() { platform::set_open_with_system_hook(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m_);
    // Takes the record and leaves it empty, so each table row compares only what that row opened.
    auto t = std::move(texts_);
    // The vector has been moved from; clear gives it a known empty state for the next row.
    texts_.clear();
    return t;
  }

 private:
  std::mutex m_;
  std::vector<std::string> texts_;
};

// Turns the expected optional into a list of zero or one texts, to compare with take().
std::vector<std::string> opened_list(const std::optional<std::string>& text) {
  return text ? std::vector<std::string>{*text} : std::vector<std::string>{};
}

// A loopback port with nobody listening on it (held bound, never listening).
class DeadPort {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back. Without listen, the port stays reserved while connections to it are refused.
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order.
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Gives the host an AppState whose engine records the given port. The page rules read the engine's
// port from this state, as NewWindowPortsWithoutEngineOrProjectsFile shows.
void put_engine(platform::WindowHost& host, uint16_t port) {
  auto state = std::make_shared<AppState>();
  host.manage_state(state);
  EngineProcess engine;
  engine.disown();
  engine.port = port;
  *state->engine.lock() = std::move(engine);
}

// App pages use the glimwade-app scheme with any host, or http/https on exactly
// glimwade.localhost. The support mailto must name exactly the lowercase help address, once, with
// query keys limited to subject and body in any case. A cc, a + in a key, an empty key, an encoded
// @ or a second address all fail.
TEST(PageClasses, AppPagesAndSupportMail) {
  struct Case {
    std::string url;
    bool app;
    bool support;
  };
  const std::vector<Case> cases = {
      {"glimwade-app://localhost/index.html", true, false},
      {"glimwade-app://anything/settings.html?x", true, false},
      {"http://glimwade.localhost/index.html", true, false},
      {"https://glimwade.localhost/", true, false},
      {"ftp://glimwade.localhost/", false, false},
      {"http://localhost:4000/", false, false},
      {"http://127.0.0.1:4000/", false, false},
      {"http://glimwade.localhost.example.com/", false, false},
      {"mailto:help@glimwade.app", false, true},
      {"mailto:help@glimwade.app?subject=Hello&body=Text", false, true},
      {"mailto:help@glimwade.app?SUBJECT=a&Body=b&&", false, true},
      {"mailto:help@glimwade.app?", false, true},
      {"mailto:help@glimwade.app?sub%6Aect=x", false, true},
      {"mailto:help@glimwade.app?subject", false, true},
      {"mailto:help@glimwade.app?subject=Hi&cc=x@y.z", false, false},
      {"mailto:help@glimwade.app?su+bject=x", false, false},
      {"mailto:help@glimwade.app?=x", false, false},
      {"mailto:HELP@glimwade.app", false, false},
      {"mailto:help%40glimwade.app", false, false},
      {"mailto:other@example.com", false, false},
      {"mailto:help@glimwade.app,other@example.com", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = platform::parse_url(c.url);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(is_app_page(*url), c.app);
    EXPECT_EQ(is_support_mailto(*url), c.support);
  }
}

TEST(PageClasses, TheEnginePageIsOnlyOn127001AndTheEnginesPort) {
  test::FakeHost host;
  platform::WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(host.create_window(spec));
  host.with_window("main", [&](test::FakeWindow& w) { w.url = "http://127.0.0.1:4000/"; });
  // Before put_engine there is no engine port, so even the right address is no engine page.
  EXPECT_FALSE(engine_page_load(host)) << "no engine runs";
  put_engine(host, 4000);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:4000/", true},      {"http://127.0.0.1:4000/jobs?x#y", true},
      {"http://localhost:4000/", false},     {"http://LOCALHOST:4000/", false},
      {"http://[::1]:4000/", false},         {"http://127.0.0.2:4000/", false},
      {"http://127.1:4000/", true},  // the same address, written short
      {"https://127.0.0.1:4000/", false},    {"http://127.0.0.1:4001/", false},
      {"http://127.0.0.1/", false},          {"glimwade-app://localhost/index.html", false},
      {"about:blank", false},                {"", false},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    host.with_window("main", [&](test::FakeWindow& w) {
      w.url = url;
      // Each case is a new load, so the returned load number must be the current one rather than a
      // stale one.
      w.generation += 1;
    });
    auto load = engine_page_load(host);
    EXPECT_EQ(load.has_value(), expected);
    if (load) {
      EXPECT_EQ(*load, host.window("main").generation);
    }
  }
}

TEST(PageClasses, TheEnginesPortUnderAnotherLoopbackName) {
  struct Case {
    std::string url;
    bool elsewhere;
  };
  const std::vector<Case> cases = {
      {"http://localhost:4000/", true},   {"https://LocalHost:4000/x", true}, {"http://[::1]:4000/", true},
      {"http://127.0.0.2:4000/", true},   {"http://127.1.2.3:4000/", true},   {"http://127.0.0.1:4000/", false},
      {"https://127.0.0.1:4000/", false}, {"http://localhost:4001/", false},  {"http://example.com:4000/", false},
      {"http://10.0.0.1:4000/", false},   {"ws://localhost:4000/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(names_engine_port_elsewhere(*platform::parse_url(c.url), uint16_t{4000}), c.elsewhere);
    EXPECT_FALSE(names_engine_port_elsewhere(*platform::parse_url(c.url), std::nullopt));
  }
}

TEST(MainNavigation, Table) {
  Opened opened;
  struct Case {
    std::string url;
    bool allow;
    std::optional<std::string> opens;
  };
  // The engine runs on port 4000.
  const std::vector<Case> cases = {
      {"glimwade-app://localhost/index.html", true, {}},
      {"http://glimwade.localhost/index.html", true, {}},
      {"about:blank", true, {}},
      {"data:text/html,hi", true, {}},
      {"blob:http://127.0.0.1:4000/0b4c", true, {}},
      {"http://127.0.0.1:4000/app?x=1#y", true, {}},
      {"http://127.0.0.1/", true, {}},
      {"https://localhost:8443/", true, {}},
      {"http://LocalHost:9/", true, {}},
      {"http://[::1]:4001/", false, "http://[::1]:4001/"},
      {"http://127.0.0.2/", false, "http://127.0.0.2/"},
      // The engine's port under another loopback name: refused, and not
      // handed to the browser either (someone else may listen there).
      {"http://localhost:4000/", false, {}},
      {"http://LOCALHOST:4000/x", false, {}},
      {"http://[::1]:4000/", false, {}},
      {"http://127.0.0.2:4000/", false, {}},
      {"https://example.com/docs", false, "https://example.com/docs"},
      {"HTTPS://Example.COM/a b", false, "https://example.com/a%20b"},
      {"mailto:help@glimwade.app?subject=Hello&body=Text", false, "mailto:help@glimwade.app?subject=Hello&body=Text"},
      {"mailto:help@glimwade.app?subject=Hi&cc=x@y.z", false, {}},
      {"mailto:someone@example.com", false, {}},
      {"file:///etc/passwd", false, {}},
      {"glimwade://join/abc", false, {}},
      {"javascript:alert(1)", false, {}},
      {"not an address", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allow_main_navigation(c.url, uint16_t{4000}), c.allow);
    // Each row must open exactly its expected text and nothing else.
    EXPECT_EQ(opened.take(), opened_list(c.opens));
  }
  // Without an engine no port is the engine's.
  EXPECT_TRUE(allow_main_navigation("http://localhost:4000/", std::nullopt));
}

// Settings shows only app pages. https links and the support mailto are handed to the desktop;
// plain http, loopback, other mailto addresses, about:blank and file addresses are refused
// silently. A new-window request is always denied but opens the same things as navigation would.
TEST(SettingsNavigation, Table) {
  Opened opened;
  struct Case {
    std::string url;
    bool allow;
    std::optional<std::string> nav_opens;
    std::optional<std::string> new_window_opens;
  };
  const std::vector<Case> cases = {
      {"glimwade-app://localhost/settings.html", true, {}, {}},
      {"https://glimwade.localhost/x", true, {}, {}},
      {"https://example.com/release-notes", false, "https://example.com/release-notes",
       "https://example.com/release-notes"},
      {"http://example.com/", false, {}, {}},
      {"http://127.0.0.1:4000/", false, {}, {}},
      {"mailto:help@glimwade.app?body=x", false, "mailto:help@glimwade.app?body=x", "mailto:help@glimwade.app?body=x"},
      {"mailto:someone@example.com", false, {}, {}},
      {"about:blank", false, {}, {}},
      {"file:///tmp/x", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allow_settings_navigation(c.url), c.allow);
    EXPECT_EQ(opened.take(), opened_list(c.nav_opens));
    EXPECT_EQ(handle_settings_new_window(c.url), NewWindowResponse::Deny);
    EXPECT_EQ(opened.take(), opened_list(c.new_window_opens));
  }
}

// Ports are read only from a top-level array of objects whose port is an integer from 1 to 65535,
// in the order listed. String, zero, out-of-range, negative, fractional and null ports are
// skipped, and so are entries that are not objects. Text that is not an array, invalid JSON or
// empty gives no ports.
TEST(ProjectPorts, Table) {
  const std::vector<std::pair<std::string, std::vector<uint16_t>>> cases = {
      {R"([{"port":5173},{"port":3000}])", {5173, 3000}},
      {R"([{"port":1},{"port":65535}])", {1, 65535}},
      {R"([{"port":"5173"},{"port":0},{"port":70000},{"port":-1},{"port":8080.0},{"port":null}])", {}},
      {R"([5173, "x", [], {"name":"no port"}, {"port":4242,"name":"ok"}])", {4242}},
      {R"({"port":5173})", {}},
      {R"({"projects":[{"port":5173}]})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& [text, ports] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(project_ports(text), ports);
  }
}

// The data directory lives under a temporary directory, and GLIMWADE_HOME points there, where the
// tests write projects.json. The main window's page loads go through handle_main_page_load, so
// host.load_page runs the real handler.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(create_dir_all(tmp / "data"));
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = platform::WindowUrl::App("index.html");
    spec.on_page_load = [this](const std::string& label, const std::string& url, platform::PageLoadEvent ev) {
      handle_main_page_load(host, label, url, ev);
    };
    ASSERT_TRUE(host.create_window(spec));
  }
  void TearDown() override {
    // Open Recent polls run on the pool against the dead port; let them end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // Declared first, so its path exists before data_home_env and host use it, and it is removed
  // only after them.
  test::TempDir tmp;
  test::ScopedEnv data_home_env{"GLIMWADE_HOME", (tmp / "data").c_str()};
  test::FakeHost host{tmp.path()};
  // Used as the engine's port where a test needs an engine that never answers.
  DeadPort engine;
};

// A socket of this process listening on a loopback address.
class Listener {
 public:
  Listener(int family, uint16_t port = 0) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s{};
    // Set in whichever branch matches the family, and then updated by getsockname.
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(port);
      len = sizeof *a;
    } else {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(port);
      len = sizeof *a;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&s), len), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
    // Reads the port back from the kind of address that was bound, since it may have been picked
    // by the kernel.
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&s)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // The port as a decimal string, for building addresses and projects.json.
  std::string text() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(MainWindowTest, NewWindowRequests) {
  Opened opened;
  put_engine(host, 4000);
  // Three projects: one served on 127.0.0.1, one on ::1 only (both by this
  // user), one whose server is not running.
  Listener v4(AF_INET), v6(AF_INET6);
  DeadPort stopped;
  const std::string a = v4.text(), b = v6.text(), c = std::to_string(stopped.port());
  // The "6000" entry is a string, so project_ports drops it and port 6000 counts as unlisted.
  test::write_text(tmp / "data/projects.json",
                   R"([{"port":)" + a + R"(},{"port":"6000"},{"port":)" + b + R"(},{"port":)" + c + "}]");
  struct Case {
    std::string url;
    std::optional<std::string> navigates;
    std::optional<std::string> opens;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4000/jobs", "http://127.0.0.1:4000/jobs", {}},
      {"http://127.0.0.1:" + a + "/", "http://127.0.0.1:" + a + "/", {}},
      {"http://localhost:" + a + "/x", "http://localhost:" + a + "/x", {}},
      {"http://localhost:" + b + "/", "http://localhost:" + b + "/", {}},
      {"http://[::1]:" + b + "/", "http://[::1]:" + b + "/", {}},
      // Listed, but nothing of this user's is reached there: as unlisted.
      {"http://127.0.0.1:" + b + "/", {}, "http://127.0.0.1:" + b + "/"},
      {"http://127.0.0.2:" + a + "/", {}, "http://127.0.0.2:" + a + "/"},
      {"http://127.0.0.1:" + c + "/", {}, "http://127.0.0.1:" + c + "/"},
      // The engine's port only on 127.0.0.1; elsewhere nothing at all.
      {"http://LocalHost:4000/", {}, {}},
      {"http://127.1.2.3:4000/", {}, {}},
      {"http://[::1]:4000/", {}, {}},
      {"http://127.0.0.1:6000/", {}, "http://127.0.0.1:6000/"},
      {"http://127.0.0.1/", {}, "http://127.0.0.1/"},
      {"http://127.0.0.1:80/", {}, "http://127.0.0.1/"},
      {"https://127.0.0.1:4000/", {}, "https://127.0.0.1:4000/"},
      {"https://example.com/", {}, "https://example.com/"},
      {"http://10.0.0.1:4000/", {}, "http://10.0.0.1:4000/"},
      {"glimwade-app://localhost/index.html", {}, {}},
      {"http://glimwade.localhost/index.html", {}, {}},
      {"mailto:help@glimwade.app", {}, "mailto:help@glimwade.app"},
      {"mailto:someone@example.com", {}, {}},
      {"file:///etc/hosts", {}, {}},
      {"about:blank", {}, {}},
  };
  // The navigation is made after the handler has returned (from another
  // thread), so wait for it.
  auto navigations_after = [&](size_t count) {
    // Polls every millisecond for up to 2 seconds until at least count navigations have been
    // recorded.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (host.window("main").navigations.size() < count && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return host.window("main").navigations;
  };
  // Grows by one for each navigating row; the newest navigation must be that row's address.
  size_t expected_total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // NavigatesLater only for rows that navigate; every other row, opened or not, is denied.
    EXPECT_EQ(handle_main_new_window(host, c.url),
              c.navigates ? NewWindowResponse::NavigatesLater : NewWindowResponse::Deny);
    if (c.navigates) {
      ++expected_total;
      auto navs = navigations_after(expected_total);
      ASSERT_EQ(navs.size(), expected_total);
      EXPECT_EQ(navs.back(), *c.navigates);
    }
    EXPECT_EQ(opened.take(), opened_list(c.opens));
  }
  // Waits once more, so a late navigation caused by a denied request would still show up in the
  // count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host.window("main").navigations.size(), expected_total);
}

TEST_F(MainWindowTest, NewWindowPortsWithoutEngineOrProjectsFile) {
  Opened opened;
  // With no engine and no projects.json, there are no ports.
  EXPECT_TRUE(allowed_page_ports(host).empty());
  test::write_text(tmp / "data/projects.json", R"({"port":5173})");
  // The file is an object, not an array, so it lists nothing.
  EXPECT_TRUE(allowed_page_ports(host).empty());
  test::write_text(tmp / "data/projects.json", R"([{"port":5173}])");
  EXPECT_EQ(allowed_page_ports(host), std::vector<uint16_t>{5173});
  put_engine(host, 4000);
  // The engine's port comes first, then the project ports.
  EXPECT_EQ(allowed_page_ports(host), (std::vector<uint16_t>{4000, 5173}));
  host.state<AppState>()->engine.poison();
  // With the engine's lock poisoned, its port is left out while the project ports remain.
  EXPECT_EQ(allowed_page_ports(host), std::vector<uint16_t>{5173});
  host.state<AppState>()->engine.lock()->reset();
}

TEST_F(MainWindowTest, PageLoadSwitchesMenuItemsAndTheFlag) {
  ASSERT_TRUE(host.menu().set_menu_bar({platform::MenuNode::Submenu(
      "", "GlimWade",
      {platform::MenuNode::Item("settings", "Settings…"), platform::MenuNode::Item("other", "Other"),
       platform::MenuNode::Submenu("view", "View", {platform::MenuNode::Item("view.zoom-in", "Zoom In")}),
       platform::MenuNode::Item("restart-engine", "Restart GlimWade")})}));
  // Reads a menu item's enabled flag under the fake menu host's mutex.
  auto enabled = [&](const std::string& id) {
    std::lock_guard<std::mutex> l(static_cast<test::FakeMenuHost&>(host.menu()).mutex());
    return static_cast<test::FakeMenuHost&>(host.menu()).node(id)->enabled;
  };
  struct Step {
    std::string url;
    bool items_enabled;
  };
  // The items and the flag are off on app pages and on for any other finished load, including
  // about:blank and external pages. The item "other" is never touched.
  const std::vector<Step> steps = {
      {"glimwade-app://localhost/index.html", false},
      {"http://127.0.0.1:4000/", true},
      {"http://glimwade.localhost/index.html?stopped=1", false},
      {"about:blank", true},
      {"https://example.com/", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.url);
    host.load_page("main", s.url);
    EXPECT_EQ(engine_page_shown(), s.items_enabled);
    EXPECT_EQ(enabled("settings"), s.items_enabled);
    EXPECT_EQ(enabled("view.zoom-in"), s.items_enabled);
    EXPECT_EQ(enabled("restart-engine"), s.items_enabled);
    EXPECT_TRUE(enabled("other"));
  }
  // Only finished loads count.
  handle_main_page_load(host, "main", "glimwade-app://localhost/index.html", platform::PageLoadEvent::Started);
  EXPECT_TRUE(engine_page_shown());
  EXPECT_TRUE(enabled("settings"));
}

TEST_F(MainWindowTest, WaitingLinksAreHandedToTheEnginePageOnly) {
  // The engine's port is the dead port, so nothing answers there.
  put_engine(host, engine.port());
  // A join code waits until the main window shows the engine page.
  ASSERT_TRUE(pending_links().put_join("TEAM-CODE"));
  // Not on an app page, nor on the engine's port under another name.
  for (const std::string& page : {std::string("glimwade-app://localhost/index.html"),
                                 "http://localhost:" + std::to_string(engine.port()) + "/",
                                 "http://[::1]:" + std::to_string(engine.port()) + "/"}) {
    SCOPED_TRACE(page);
    host.load_page("main", page);
    EXPECT_TRUE(host.window("main").scripts.empty());
    EXPECT_TRUE(pending_links().join.lock()->has_value());
  }

  host.load_page("main", "http://127.0.0.1:" + std::to_string(engine.port()) + "/");
  auto scripts = host.window("main").scripts;
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find("TEAM-CODE"), std::string::npos);
  EXPECT_FALSE(pending_links().join.lock()->has_value());
}

TEST(NavigateMainTo, NavigatesOnlyAnExistingMainWindow) {
  test::FakeHost host;
  // No main window exists yet, so nothing is navigated and nothing fails.
  navigate_main_to(host, "http://127.0.0.1:1/");  // nothing to do, no failure
  platform::WindowSpec spec;
  spec.label = "main";
  ASSERT_TRUE(host.create_window(spec));
  navigate_main_to(host, "http://127.0.0.1:1/");
  EXPECT_EQ(host.window("main").navigations, std::vector<std::string>{"http://127.0.0.1:1/"});
}

}  // namespace
}  // namespace glimwade
