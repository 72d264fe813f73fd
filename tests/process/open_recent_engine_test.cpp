// Open Recent against the stand-in engine: the File menu's submenu follows
// the project list the running engine answers, read through the engine slot.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "engine_fixture.h"
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "util/log.h"

namespace glimwade::test {
namespace {

using nlohmann::json;

json listed(const std::string& root, const std::string& name, const std::string& last_opened) {
  return json{{"root", root}, {"name", name}, {"lastOpened", last_opened}};
}

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

class OpenRecentEngine : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    set_stderr_sink([this](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(install_menu_bar(host).ok());
  }
  void TearDown() override {
    set_stderr_sink(nullptr);
    EngineFixture::TearDown();
  }

  // id|text of the Open Recent submenu's items, "|disabled" added for those.
  std::vector<std::string> items() {
    std::vector<std::string> out;
    auto got = host.menu().items(kRecentSubmenu);
    if (!got) return {"<" + got.error() + ">"};
    for (const auto& n : *got) out.push_back(n.id + "|" + n.text + (n.enabled ? "" : "|disabled"));
    return out;
  }
  std::optional<std::vector<RecentEntry>> shown() { return host.state<menu::Recent>()->state.lock()->shown; }

  // What the focus and page-load handlers do, waited for.
  void refresh() {
    auto task = refresh_recent_projects(host);
    ASSERT_TRUE(task) << "no poll started although an engine runs";
    task->join();
  }

  // Takes the engine out of the slot, stops it and checks that its process
  // has been collected (no zombie left behind).
  void stop_and_reap() {
    std::optional<EngineProcess> engine;
    {
      auto g = state->engine.lock();
      ASSERT_TRUE(g->has_value());
      engine = std::move(*g);
      g->reset();
    }
    const pid_t pid = engine->child.pid();
    release_engine_process(*engine);
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "engine " << pid << " not collected";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(process_alive(pid));
  }

  std::vector<std::string> open_recent_lines() {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.rfind("open recent", 0) == 0) out.push_back(l);
    return out;
  }

  std::vector<std::string> lines;
};

TEST_F(OpenRecentEngine, SubmenuFollowsTheEnginesProjectList) {
  // Ten projects, out of order, with ties in lastOpened and two without one.
  json ten = json::array({
      listed("/s/0", "Kilo", "2024-05-01T10:00:00Z"),
      listed("/s/1", "Alpha", "2024-05-03T08:00:00Z"),
      listed("/s/2", "Zulu", "2024-05-03T08:00:00Z"),
      listed("/s/3", "Bravo", "2024-04-30T23:59:59Z"),
      listed("/s/4", "Echo", "2024-05-02T00:00:00Z"),
      listed("/s/5", "Mike", ""),
      listed("/s/6", "Delta", "2024-05-03T08:00:00Z"),
      listed("/s/7", "Hotel", "2024-04-01T00:00:00Z"),
      listed("/s/8", "Golf", "2024-04-15T00:00:00Z"),
      json{{"root", "/s/9"}, {"name", "Lima"}},
  });

  // Hidden, kept and merged projects; after merging nine remain, so the
  // limit cuts the oldest one only.
  json mixed = json::array({
      json{{"root", "/w/open"}, {"name", "Open now"}, {"lastOpened", "2024-09-01"}, {"current", true}},
      json{{"root", "/w/gone"}, {"name", "Gone"}, {"lastOpened", "2024-08-31"}, {"missing", true}},
      json{{"root", "/w/str"}, {"name", "Stringly"}, {"lastOpened", "2024-08-30"}, {"current", "true"},
           {"missing", nullptr}},
      listed("/w/dup", "Dup second", "2024-08-29"),
      listed("/w/dup", "Dup first", "2024-08-29"),  // sorts first, so the other is dropped
      listed(" \t/w/folder-name/\u2003", "   ", "2024-08-28"),
      listed("/w/long", repeat("\u00e9", 61), "2024-08-27"),
  });
  for (int i = 1; i <= 5; ++i)
    mixed.push_back(listed("/w/old" + std::to_string(i), "Old " + std::to_string(i),
                            "2024-07-0" + std::to_string(6 - i)));
  const std::string cut = repeat("\u00e9", 60) + "\u2026";

  const std::vector<std::string> previous_items = {"recent.0|Previous"};
  const std::vector<RecentEntry> previous = {{"/prev", "Previous"}};
  const std::vector<std::string> placeholder = {"recent.none|No Recent Projects|disabled"};

  struct Case {
    const char* what;
    std::optional<std::string> body;  // GLIMWADE_FAKE_PROJECTS; none: the engine's own answer
    std::vector<std::string> items;
    std::vector<RecentEntry> shown;
  } cases[] = {
      {"the engine's own list holds only the open project", std::nullopt, placeholder, {}},
      {"ten projects: the newest eight, ties by name",
       json{{"projects", ten}}.dump(),
       {"recent.0|Alpha", "recent.1|Delta", "recent.2|Zulu", "recent.3|Echo", "recent.4|Kilo", "recent.5|Bravo",
        "recent.6|Golf", "recent.7|Hotel"},
       {{"/s/1", "Alpha"}, {"/s/6", "Delta"}, {"/s/2", "Zulu"}, {"/s/4", "Echo"}, {"/s/0", "Kilo"},
        {"/s/3", "Bravo"}, {"/s/8", "Golf"}, {"/s/7", "Hotel"}}},
      {"current and missing hidden, duplicates merged before the limit",
       json{{"projects", mixed}}.dump(),
       {"recent.0|Stringly", "recent.1|Dup first", "recent.2|folder-name", "recent.3|" + cut, "recent.4|Old 1",
        "recent.5|Old 2", "recent.6|Old 3", "recent.7|Old 4"},
       {{"/w/str", "Stringly"}, {"/w/dup", "Dup first"}, {"/w/folder-name/", "folder-name"}, {"/w/long", cut},
        {"/w/old1", "Old 1"}, {"/w/old2", "Old 2"}, {"/w/old3", "Old 3"}, {"/w/old4", "Old 4"}}},
      {"no project list", json{{"items", ten}, {"projects", "none"}}.dump(), placeholder, {}},
      {"not JSON: nothing changes", std::string("<html>busy</html>"), previous_items, previous},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Start from a submenu that shows an earlier list.
    host.state<menu::Recent>()->state.lock()->shown.reset();
    apply_recent_entries(host, previous);
    ASSERT_EQ(items(), previous_items);

    ScopedEnv knob("GLIMWADE_FAKE_PROJECTS", c.body ? c.body->c_str() : nullptr);
    auto started = ensure_engine(host, false);
    ASSERT_TRUE(started.ok()) << started.error();
    const uint16_t port = running_port();
    remember(port);
    if (!c.body) {
      // The engine's own answer names the open project, marked current.
      auto list = get_json(port, "/api/projects")["projects"];
      ASSERT_EQ(list.size(), 1u) << list.dump();
      EXPECT_EQ(list[0]["current"], true);
    }

    refresh();
    EXPECT_EQ(items(), c.items);
    EXPECT_EQ(shown(), c.shown);

    // The same list again leaves the submenu alone (a rebuild would undo the mark).
    ASSERT_TRUE(host.menu().set_text(c.items[0].substr(0, c.items[0].find('|')), "mark").ok());
    refresh();
    auto again = items();
    ASSERT_EQ(again.size(), c.items.size());
    EXPECT_EQ(again[0].substr(again[0].find('|')), "|mark" + std::string(c.items[0] == placeholder[0] ? "|disabled" : ""));
    EXPECT_EQ(std::vector<std::string>(again.begin() + 1, again.end()),
              std::vector<std::string>(c.items.begin() + 1, c.items.end()));
    EXPECT_EQ(shown(), c.shown);

    // Without an engine no poll starts and the submenu keeps what it shows.
    stop_and_reap();
    EXPECT_FALSE(refresh_recent_projects(host));
    EXPECT_EQ(items(), again);
  }
  EXPECT_EQ(open_recent_lines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace glimwade::test
