// Open Recent: the engine's project list mirrored in the File menu.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/app_state.h"
#include "fake_host.h"
#include "loopback_server.h"
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "test_env.h"
#include "util/log.h"

using namespace glimwade;
using glimwade::test::FakeHost;
using glimwade::test::LoopbackServer;
using nlohmann::json;
using platform::MenuNode;

namespace {

// Builds a whole HTTP/1.1 answer for the loopback engine to send. It has the given status, a JSON
// content type and a Content-Length counted from body.size().
std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives the host a fresh AppState whose engine slot holds an EngineProcess with only a port set.
// That is enough for refresh_recent_projects to find an engine to ask.
void set_engine(FakeHost& host, uint16_t port) {
  host.manage_state(std::make_shared<AppState>());
  EngineProcess engine;
  engine.port = port;
  engine.disown();
  host.state<AppState>()->engine.lock()->emplace(std::move(engine));
}

// id|text|enabled of the Open Recent submenu's items.
std::vector<std::string> recent_items(FakeHost& host) {
  std::vector<std::string> out;
  auto items = host.menu().items(kRecentSubmenu);
  // A failed lookup becomes one "<error>" item, so the comparison that follows prints the error
  // instead of dereferencing an empty result.
  if (!items) return {"<" + items.error() + ">"};
  for (const auto& n : *items) out.push_back(n.id + "|" + n.text + (n.enabled ? "" : "|disabled"));
  return out;
}

// nullopt means no list has been applied to the menu yet. An empty vector means the empty list was
// applied and the placeholder shown.
std::optional<std::vector<RecentEntry>> shown(FakeHost& host) { return host.state<menu::Recent>()->state.lock()->shown; }

class OpenRecent : public ::testing::Test {
 protected:
  // Log lines go into `lines` so tests can check what was reported. The menu bar must exist before
  // any poll can rebuild the Open Recent submenu.
  void SetUp() override {
    set_stderr_sink([this](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(install_menu_bar(host).ok());
  }
  // Clearing the sink keeps later tests from writing into this destroyed fixture's vector.
  void TearDown() override { set_stderr_sink(nullptr); }

  // One poll against a loopback engine that answers `reply`.
  void poll(const std::string& reply) {
    // The server lives only for this call, so the checks after poll() rely on poll_recent_projects
    // having finished its request before it returns.
    LoopbackServer engine(LoopbackServer::reply(reply));
    poll_recent_projects(host, engine.port());
  }

  FakeHost host;
  std::vector<std::string> lines;
};

json project(const std::string& root, const json& name, const std::string& last) {
  return json{{"root", root}, {"name", name}, {"lastOpened", last}};
}

}  // namespace

// Roots are trimmed at both ends only, and trailing separators stay. Names have their white space
// collapsed. A blank, empty or non-string name falls back to the root's last component, skipping
// trailing "/" or "\" separators.
TEST(RecentEntries, FromOneProject) {
  // A row with nullopt is dropped: current or missing set to a JSON true (other values are
  // ignored), a blank or non-string root, or a value that is not an object. Names over 60
  // characters are cut to 60 and given an ellipsis.
  struct Case {
    json project;
    std::optional<std::string> root, name;
  } cases[] = {
      {json{{"root", "  /p/site  "}, {"name", "  My   Site\t"}}, "/p/site", "My Site"},
      {json{{"root", "/p/site/"}}, "/p/site/", "site"},
      {json{{"root", "/p/site//"}, {"name", "   "}}, "/p/site//", "site"},
      {json{{"root", "C:\\w\\shop\\"}, {"name", ""}}, "C:\\w\\shop\\", "shop"},
      {json{{"root", "plain"}, {"name", 7}}, "plain", "plain"},
      {json{{"root", "/p/a"}, {"current", true}}, std::nullopt, std::nullopt},
      {json{{"root", "/p/a"}, {"missing", true}}, std::nullopt, std::nullopt},
      {json{{"root", "/p/a"}, {"current", "true"}, {"missing", nullptr}}, "/p/a", "a"},
      {json{{"root", "   "}}, std::nullopt, std::nullopt},
      {json{{"root", 5}}, std::nullopt, std::nullopt},
      {json::array({"/p/a"}), std::nullopt, std::nullopt},
      {json{{"root", "/p/a"}, {"name", std::string(60, 'n')}}, "/p/a", std::string(60, 'n')},
      {json{{"root", "/p/a"}, {"name", std::string(61, 'n')}}, "/p/a", std::string(60, 'n') + "\u2026"},
      // Characters, not bytes: 61 two-byte characters.
      {json{{"root", "/p/a"}, {"name", [] {
               // 61 copies of a two-byte sequence make 122 bytes. The cut must keep 60 whole
               // characters, 120 bytes, where a cut at 60 bytes would keep only 30 of them.
               std::string s;
               for (int i = 0; i < 61; ++i) s += "\xC3\xA9";
               return s;
             }()}},
       "/p/a", [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "\xC3\xA9";
         return s + "\u2026";
       }()},
  };
  for (const auto& c : cases) {
    auto r = recent_entry_from_project(c.project);
    // Asserting rather than expecting stops at a mismatch, so the *c.root and *c.name below are
    // never read from an empty optional.
    ASSERT_EQ(r.has_value(), c.root.has_value()) << c.project.dump();
    if (!r) continue;
    EXPECT_EQ(r->root, *c.root) << c.project.dump();
    EXPECT_EQ(r->name, *c.name) << c.project.dump();
  }
}

// Entries are sorted by lastOpened as text, newest first, then by name, and an entry without
// lastOpened sorts last. An entry whose root equals the one just before it is dropped, and only
// eight are kept. Trace: C and Z share "2024-02-01T00", which is larger as text than "2024-02-01".
// Z follows C with the same root and is dropped, then come A, B and P9 down to P5. /p/same=B
// survives because /p/other sits between it and C.
TEST(RecentEntries, OrderDuplicatesAndLimit) {
  json projects = json::array();
  for (int i = 0; i < 10; ++i)
    projects.push_back(project("/p/" + std::to_string(i), "P" + std::to_string(i), "2024-01-0" + std::to_string(i)));
  projects.push_back(project("/p/same", "B", "2024-02-01"));
  projects.push_back(project("/p/other", "A", "2024-02-01"));  // equal time: by name
  projects.push_back(project("/p/same", "C", "2024-02-01T00"));
  projects.push_back(project("/p/same", "Z", "2024-02-01T00"));  // adjacent after sorting: dropped
  projects.push_back(json{{"root", "/p/never"}, {"name", "N"}});  // no lastOpened: last
  auto entries = recent_entries_from_body(json{{"projects", projects}}.dump());
  ASSERT_TRUE(entries);
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.root + "=" + e.name);
  EXPECT_EQ(got, (std::vector<std::string>{"/p/same=C", "/p/other=A", "/p/same=B", "/p/9=P9", "/p/8=P8", "/p/7=P7",
                                           "/p/6=P6", "/p/5=P5"}));

  // A projects value that is not an array, or a body that is an array, gives an empty list. Only
  // text that is not JSON gives no result at all.
  EXPECT_EQ(recent_entries_from_body("{\"projects\":{}}"), std::vector<RecentEntry>{});
  EXPECT_EQ(recent_entries_from_body("[1,2]"), std::vector<RecentEntry>{});
  EXPECT_FALSE(recent_entries_from_body("not json"));
}

TEST_F(OpenRecent, PollsFollowTheEnginesList) {
  // Ten projects dated 01 to 09 in turn, so the eight newest are Site 9 down to Site 2. Item ids
  // count from recent.0 in shown order.
  json ten = json::array();
  for (int i = 0; i < 10; ++i) ten.push_back(project("/p/" + std::to_string(i), "Site " + std::to_string(i), "2024-05-0" + std::to_string(i)));
  const std::string answer = http_reply(200, json{{"projects", ten}}.dump());
  poll(answer);
  EXPECT_EQ(recent_items(host), (std::vector<std::string>{"recent.0|Site 9", "recent.1|Site 8", "recent.2|Site 7",
                                                          "recent.3|Site 6", "recent.4|Site 5", "recent.5|Site 4",
                                                          "recent.6|Site 3", "recent.7|Site 2"}));
  ASSERT_TRUE(shown(host));
  EXPECT_EQ(shown(host)->size(), 8u);

  // The same answer again leaves the menu alone (a rebuild would undo this).
  ASSERT_TRUE(host.menu().set_text("recent.0", "marker").ok());
  poll(answer);
  EXPECT_EQ(recent_items(host)[0], "recent.0|marker");

  // Failed requests and replies change nothing.
  poll(http_reply(500, json{{"projects", json::array()}}.dump()));
  poll(http_reply(200, "<html>"));
  poll("garbage");
  EXPECT_EQ(recent_items(host).size(), 8u);

  // No project list: the placeholder.
  poll(http_reply(200, "{}"));
  EXPECT_EQ(recent_items(host), std::vector<std::string>{"recent.none|No Recent Projects|disabled"});
  EXPECT_EQ(shown(host), std::vector<RecentEntry>{});
  EXPECT_TRUE(lines.empty());
}

TEST_F(OpenRecent, FailedRebuildKeepsTheOldList) {
  // Pointing the stored submenu id at an item that does not exist makes the rebuild fail.
  host.state<menu::Recent>()->state.lock()->submenu = "gone";
  poll(http_reply(200, json{{"projects", json::array({project("/p/a", "A", "1")})}}.dump()));
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests that the line starts with "open recent: ".
  EXPECT_EQ(lines[0].rfind("open recent: ", 0), 0u) << lines[0];
  // A failed rebuild records no list as shown.
  EXPECT_FALSE(shown(host));
}

TEST_F(OpenRecent, RefreshNeedsARunningEngine) {
  // Without an AppState, and then without an engine in it, no request is started and the result is
  // falsy.
  EXPECT_FALSE(refresh_recent_projects(host));  // no AppState
  host.manage_state(std::make_shared<AppState>());
  EXPECT_FALSE(refresh_recent_projects(host));  // no engine

  LoopbackServer engine(LoopbackServer::reply(
      http_reply(200, json{{"projects", json::array({project("/p/a", "Alpha", "1")})}}.dump())));
  set_engine(host, engine.port());
  auto task = refresh_recent_projects(host);
  ASSERT_TRUE(task);
  // The menu is updated on the returned task, so it must be joined before the items are read.
  task->join();
  EXPECT_EQ(recent_items(host), std::vector<std::string>{"recent.0|Alpha"});
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Exactly one request, and its request line asks the engine for /api/projects.
  EXPECT_EQ(requests[0].rfind("GET /api/projects HTTP/1.1\r\n", 0), 0u);
}

TEST_F(OpenRecent, ClicksActOnTheStoredEntries) {
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = platform::WindowUrl::App("index.html");
  ASSERT_TRUE(host.create_window(spec).ok());
  // Before any entries are applied there is nothing to act on, and the click sends no script.
  host.fake_menu().click("recent.0");  // nothing shown yet
  EXPECT_TRUE(host.window("main").scripts.empty());

  std::vector<RecentEntry> entries = {{"/p/a", "Alpha"}, {"/p/b", "Beta"}};
  apply_recent_entries(host, entries);
  // Clicks act on the stored entries by index. Of these five ids only two send a script, and both
  // run entries[1]'s.
  for (const char* id : {"recent.1", "recent.+1", "recent.2", "recent.-1", "recent.1a"}) host.fake_menu().click(id);
  auto scripts = host.window("main").scripts;
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], open_recent_script(entries[1]));
  EXPECT_EQ(scripts[1], scripts[0]);

  // With the Recent state poisoned, a click sends nothing, and the count stays at two.
  host.state<menu::Recent>()->state.poison();
  host.fake_menu().click("recent.0");
  EXPECT_EQ(host.window("main").scripts.size(), 2u);
}

TEST(OpenRecentScript, ByteForByte) {
  // After defining root and name, the script sends a Cmd+O keydown to the focused element. It then
  // types name into #proj-find and fires input, sends pointermove to the #proj-list row whose
  // data-root equals root, and returns focus to the field. It stops early if the field is absent.
  const std::string tail =
      "var t=document.activeElement||document.body;t.dispatchEvent(new "
      "KeyboardEvent('keydown',{key:'o',code:'KeyO',metaKey:true,ctrlKey:false,shiftKey:false,bubbles:true,cancelable:"
      "true,composed:true}));var f=document.getElementById('proj-find');if(!f)return;f.value=name;f.dispatchEvent(new "
      "Event('input',{bubbles:true}));var r=[].slice.call(document.querySelectorAll('#proj-list "
      "[data-root]')).filter(function(b){return b.dataset.root===root;})[0];if(r)r.dispatchEvent(new "
      "PointerEvent('pointermove',{bubbles:true}));f.focus({preventScroll:true});})()";
  EXPECT_EQ(open_recent_script({"/p/site", "My Site"}),
            "(function(){var root=\"/p/site\",name=\"My Site\";" + tail);
  // Roots and names are written by the JSON encoder; the cut mark is not searched for.
  EXPECT_EQ(open_recent_script({"/p/it's \"q\"\\</script>", "Long name\u2026"}),
            "(function(){var root=\"/p/it's \\\"q\\\"\\\\</script>\",name=\"Long name\";" + tail);
  // With a stray byte in the root and a name made only of ellipses, both literals come out empty.
  EXPECT_EQ(open_recent_script({"/p/\xFF", "\u2026\u2026"}), "(function(){var root=\"\",name=\"\";" + tail);
}

namespace {

// A menu whose edits, like a real host's from a worker, wait for the main
// thread: a gated clear() or append() blocks until the test lets it go.
class WaitingMenu : public platform::MenuHost {
 public:
  // Holds a reference only, so the wrapped menu must outlive this object.
  explicit WaitingMenu(platform::MenuHost& inner) : inner_(inner) {}
  Status set_menu_bar(const std::vector<MenuNode>& m) override { return inner_.set_menu_bar(m); }
  Status append(const std::string& s, const MenuNode& n) override {
    if (!passes(gate_append)) return Err("not released");
    return inner_.append(s, n);
  }
  Status insert(const std::string& s, size_t i, const MenuNode& n) override { return inner_.insert(s, i, n); }
  Status remove(const std::string& id) override { return inner_.remove(id); }
  Status clear(const std::string& s) override {
    if (!passes(gate)) return Err("not released");
    return inner_.clear(s);
  }
  Status set_text(const std::string& id, const std::string& t) override { return inner_.set_text(id, t); }
  Status set_enabled(const std::string& id, bool e) override { return inner_.set_enabled(id, e); }
  bool find_item(const std::string& id) override { return inner_.find_item(id); }
  Result<std::vector<MenuNode>> items(const std::string& s) override { return inner_.items(s); }
  void on_menu_event(std::function<void(const std::string&)> h) override { inner_.on_menu_event(std::move(h)); }
  Result<std::vector<MenuNode>> menu_bar() override { return inner_.menu_bar(); }
  void run_on_main(std::function<void()> fn) override { inner_.run_on_main(std::move(fn)); }

  bool gate = false;         // the next clear() waits for `release`
  bool gate_append = false;  // the next append() waits for `release`
  // A promise can be set only once, so only one gated edit per WaitingMenu may reach set_value.
  std::promise<void> entered;
  std::shared_future<void> release;

 private:
  // The first edit that meets a raised gate lowers it, says so and waits.
  bool passes(bool& raised) {
    if (!raised) return true;
    // The gate is lowered before waiting, so edits from other threads pass while this one blocks.
    // The overlapping-polls test needs this for its second poll.
    raised = false;
    entered.set_value();
    // A ten-second timeout turns a stuck release into a failed edit instead of a hung test.
    return release.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  platform::MenuHost& inner_;
};

class WaitingHost : public FakeHost {
 public:
  // `waiting` wraps the base class's menu. Code that goes through host.menu() meets the gates,
  // while the base's own menu still does the real work.
  WaitingHost() : waiting(FakeHost::menu()) {}
  platform::MenuHost& menu() override { return waiting; }
  WaitingMenu waiting;
};

}  // namespace

// The poll blocks inside clear() while it rebuilds. A click on another thread must still finish,
// and it must act on the entries stored before that rebuild.
TEST(OpenRecentLocks, ClickDuringARebuildDoesNotWaitForThePoll) {
  WaitingHost host;
  ASSERT_TRUE(install_menu_bar(host).ok());
  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = platform::WindowUrl::App("index.html");
  ASSERT_TRUE(host.create_window(spec).ok());
  apply_recent_entries(host, {{"/p/a", "Alpha"}});

  std::promise<void> release;
  host.waiting.release = release.get_future().share();
  host.waiting.gate = true;
  auto entered = host.waiting.entered.get_future();
  // The first edit of this rebuild is clear(), which meets the raised gate and blocks until
  // release is set.
  std::thread poll([&] { apply_recent_entries(host, {{"/p/b", "Beta"}}); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // The "main thread" clicks while the poll waits for it inside a menu edit.
  auto clicked = std::async(std::launch::async, [&] { host.fake_menu().click("recent.0"); });
  // `done` is taken before the release, so a click that could only finish after the poll is
  // recorded as not done.
  bool done = clicked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  poll.join();
  clicked.wait();
  EXPECT_TRUE(done) << "the click waited for the poll";
  auto scripts = host.window("main").scripts;
  ASSERT_EQ(scripts.size(), 1u);
  // The click ran Alpha, the entry stored before the blocked rebuild, while the finished menu
  // shows Beta.
  EXPECT_EQ(scripts[0], open_recent_script({"/p/a", "Alpha"}));
  EXPECT_EQ(recent_items(host), std::vector<std::string>{"recent.0|Beta"});
}

// The first poll clears and then blocks in append(). The second, finding the gate lowered, runs
// through, and then the first resumes. Both the labels and the stored list must end on the second
// poll's Beta.
TEST(OpenRecentLocks, OverlappingPollsLeaveTheLabelsAndTheStoredListAlike) {
  WaitingHost host;
  ASSERT_TRUE(install_menu_bar(host).ok());
  std::promise<void> release;
  host.waiting.release = release.get_future().share();
  host.waiting.gate_append = true;
  auto entered = host.waiting.entered.get_future();

  // The first poll has cleared the submenu and waits inside its rebuild
  // (as a worker waits for the main thread) when the second poll comes.
  std::thread first([&] { apply_recent_entries(host, {{"/p/a", "Alpha"}}); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::thread second([&] { apply_recent_entries(host, {{"/p/b", "Beta"}}); });
  // The sleep only gives the second poll time to run ahead; nothing waits for it to finish before
  // the release.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for the second to run ahead
  release.set_value();
  first.join();
  second.join();

  EXPECT_EQ(recent_items(host), std::vector<std::string>{"recent.0|Beta"});
  EXPECT_EQ(shown(host), (std::vector<RecentEntry>{{"/p/b", "Beta"}}));
}
