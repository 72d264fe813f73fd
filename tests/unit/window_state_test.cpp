// The main window's events, its last normal frame and window.json.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_host.h"
#include "engine/job_watcher.h"
#include "test_env.h"
#include "util/files.h"
#include "util/log.h"
#include "util/timings.h"
#include "shell/quit.h"
#include "shell/window_state.h"

namespace glimwade {
namespace {

using platform::WindowEventKind;

// Each test starts with a FakeHost in a temporary folder, the shared WindowGeometry as host state,
// and events routed through handle_main_window_event. The "main" window sits at outer (200, 160)
// with inner (2560, 1600) at scale 2.0. Dividing by the scale gives the logical frame 100, 80,
// 1280, 800 that the saves expect.
class WindowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = std::make_unique<test::FakeHost>(tmp.path());
    geometry = std::make_shared<WindowGeometry>();
    host->manage_state(geometry);
    host->on_window_event([this](const std::string& label, const platform::WindowEvent& ev) {
      handle_main_window_event(*host, label, ev);
    });
    platform::WindowSpec spec;
    spec.label = "main";
    spec.title = "GlimWade";
    ASSERT_TRUE(host->create_window(spec));
    host->with_window("main", [](test::FakeWindow& w) {
      w.outer = {200, 160};
      w.inner = {2560, 1600};
      w.scale = 2.0;
    });
    set_stderr_sink([this](const std::string& line) { lines.push_back(line); });
  }
  // Drops the sink, so nothing later writes into this fixture's lines after it is gone.
  void TearDown() override { set_stderr_sink(nullptr); }

  std::string path() { return tmp / "config/window.json"; }
  std::string stored() { return test::read_text(path()); }

  test::TempDir tmp;
  // A null value unsets the variable, so window.json lands in the host's config folder,
  // tmp/config.
  test::ScopedEnv no_config_home{"GLIMWADE_DESKTOP_CONFIG_HOME", nullptr};
  std::unique_ptr<test::FakeHost> host;
  std::shared_ptr<WindowGeometry> geometry;
  std::vector<std::string> lines;
};

// Whole numbers keep ".0" and keys come out in the order x, y, w, h, maximized.
TEST(WindowStateJson, WholeNumbersKeepTheirPointAndKeysStayInOrder) {
  EXPECT_EQ(window_state_json({100, 80, 1280, 800, false}),
            R"({"x":100.0,"y":80.0,"w":1280.0,"h":800.0,"maximized":false})");
  EXPECT_EQ(window_state_json({-0.5, 12.25, 1280.5, 800, true}),
            R"({"x":-0.5,"y":12.25,"w":1280.5,"h":800.0,"maximized":true})");
}

// Accepts any key order, whole numbers, extra keys and surrounding white space, with no range
// checks. A missing or mistyped field, trailing text, an array, an empty file, or non-UTF-8 bytes
// even in an unused key all give no state.
TEST(ReadWindowState, Table) {
  test::TempDir tmp;
  struct Case {
    std::string name;
    std::string text;
    std::optional<SavedWindowState> expected;
  };
  const SavedWindowState base{100, 80, 1280, 800, false};
  const std::vector<Case> cases = {
      {"as written", R"({"x":100.0,"y":80.0,"w":1280.0,"h":800.0,"maximized":false})", base},
      {"any key order, whole numbers", R"({"maximized":false,"h":800,"w":1280,"y":80,"x":100})", base},
      {"extra key", R"({"x":100,"y":80,"w":1280,"h":800,"maximized":false,"z":1})", base},
      {"white space around", " \n{\"x\":100,\"y\":80,\"w\":1280,\"h\":800,\"maximized\":false}\n ", base},
      {"values are not judged here", R"({"x":-5e3,"y":0,"w":0,"h":-1,"maximized":true})",
       SavedWindowState{-5000, 0, 0, -1, true}},
      {"maximized missing", R"({"x":100,"y":80,"w":1280,"h":800})", std::nullopt},
      {"maximized as text", R"({"x":100,"y":80,"w":1280,"h":800,"maximized":"true"})", std::nullopt},
      {"a number as text", R"({"x":"100","y":80,"w":1280,"h":800,"maximized":false})", std::nullopt},
      {"a null number", R"({"x":null,"y":80,"w":1280,"h":800,"maximized":false})", std::nullopt},
      {"w missing", R"({"x":100,"y":80,"h":800,"maximized":false})", std::nullopt},
      {"something after the value", R"({"x":100,"y":80,"w":1280,"h":800,"maximized":false} x)", std::nullopt},
      {"not an object", R"([100,80,1280,800,false])", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not UTF-8", "{\"x\":100,\"y\":80,\"w\":1280,\"h\":800,\"maximized\":false,\"z\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(tmp / "window.json", c.text);
    EXPECT_EQ(read_window_state(tmp / "window.json"), c.expected);
  }
  EXPECT_EQ(read_window_state(tmp / "missing.json"), std::nullopt);
}

// An empty variable counts as unset, and a set one is used as it stands, spaces kept. With neither
// the variable nor a host config folder there is no path.
TEST_F(WindowStateTest, PathFollowsTheConfigHomeVariable) {
  EXPECT_EQ(window_state_path(*host), tmp / "config/window.json");
  {
    test::ScopedEnv empty("GLIMWADE_DESKTOP_CONFIG_HOME", "");
    EXPECT_EQ(window_state_path(*host), tmp / "config/window.json");
  }
  {
    test::ScopedEnv set("GLIMWADE_DESKTOP_CONFIG_HOME", " /some where ");
    EXPECT_EQ(window_state_path(*host), " /some where /window.json");
  }
  host->config_dir_.reset();
  EXPECT_EQ(window_state_path(*host), std::nullopt);
}

// The second focus loss finds equal values in a different layout and leaves the file alone, so
// values are compared, not text. After Moved, the outer x of 300 becomes 300 / 2.0 = 150.
TEST_F(WindowStateTest, FocusLossWritesTheLogicalFrameOnce) {
  host->send_window_event("main", WindowEventKind::Unfocused);
  EXPECT_EQ(stored(), R"({"x":100.0,"y":80.0,"w":1280.0,"h":800.0,"maximized":false})");
  // Same values in another layout: a second focus loss must not rewrite it.
  const std::string same = R"({"maximized":false,"x":100,"y":80,"w":1280,"h":800})";
  test::write_text(path(), same);
  host->send_window_event("main", WindowEventKind::Unfocused);
  EXPECT_EQ(stored(), same);
  // A move changes it.
  host->with_window("main", [](test::FakeWindow& w) { w.outer = {300, 160}; });
  host->send_window_event("main", WindowEventKind::Moved);
  host->send_window_event("main", WindowEventKind::Unfocused);
  EXPECT_EQ(stored(), R"({"x":150.0,"y":80.0,"w":1280.0,"h":800.0,"maximized":false})");
  EXPECT_TRUE(lines.empty());
}

// Moved captures the normal frame first. Resized while maximized leaves that frame alone, so only
// maximized turns true.
TEST_F(WindowStateTest, MaximizedKeepsTheNormalFrame) {
  host->send_window_event("main", WindowEventKind::Moved);
  host->with_window("main", [](test::FakeWindow& w) {
    w.maximized = true;
    w.outer = {0, 0};
    w.inner = {3840, 2100};
  });
  host->send_window_event("main", WindowEventKind::Resized);
  host->send_window_event("main", WindowEventKind::Unfocused);
  EXPECT_EQ(stored(), R"({"x":100.0,"y":80.0,"w":1280.0,"h":800.0,"maximized":true})");
}

// Only the first capture records a frame. Minimized (outer 0, 0), full-screen and failed queries
// each leave it, so x stays 100.
TEST_F(WindowStateTest, CaptureSkipsMinimizedFullScreenAndFailedQueries) {
  capture_window_geometry(*host);
  host->with_window("main", [](test::FakeWindow& w) {
    w.minimized = true;
    w.outer = {0, 0};
  });
  capture_window_geometry(*host);
  host->with_window("main", [](test::FakeWindow& w) {
    w.minimized = false;
    w.fullscreen = true;
  });
  capture_window_geometry(*host);
  host->with_window("main", [](test::FakeWindow& w) { w.fullscreen = false; });
  host->fail_queries = true;
  capture_window_geometry(*host);
  auto frame = *geometry->frame.lock();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->x, 100);
  EXPECT_EQ(frame->y, 80);
}

// No frame was ever captured, so the first save has nothing to write. With queries working again,
// a poisoned frame still stops the write.
TEST_F(WindowStateTest, NothingIsWrittenWithoutAFrameOrWhenPoisoned) {
  host->fail_queries = true;
  save_window_state(*host);
  EXPECT_FALSE(read_file(path()).ok());
  host->fail_queries = false;
  geometry->frame.poison();
  save_window_state(*host);
  EXPECT_FALSE(read_file(path()).ok());
}

// Both missing folders are created, and no pid-named temporary file is left behind.
TEST_F(WindowStateTest, TheConfigHomeFolderIsCreatedAtTheFirstSave) {
  test::ScopedEnv home("GLIMWADE_DESKTOP_CONFIG_HOME", (tmp / "new/deeper").c_str());
  save_window_state(*host);
  EXPECT_EQ(test::read_text(tmp / "new/deeper/window.json"),
            R"({"x":100.0,"y":80.0,"w":1280.0,"h":800.0,"maximized":false})");
  EXPECT_FALSE(read_file(tmp / "new/deeper/window.json." + std::to_string(getpid()) + ".tmp").ok());
}

// A file where a folder is needed makes the save fail. The failure is reported as exactly one
// stderr line with the prefix and the OS error text.
TEST_F(WindowStateTest, AWriteFailureIsOneLine) {
  test::write_text(tmp / "blocker", "a file where a folder should be");
  test::ScopedEnv home("GLIMWADE_DESKTOP_CONFIG_HOME", (tmp / "blocker/sub").c_str());
  save_window_state(*host);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("window state: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("(os error"), std::string::npos) << lines[0];
}

// The save and last_id 1 are in place when send_window_event returns, but the exit comes later, so
// the test polls for up to ten seconds.
TEST_F(WindowStateTest, CloseRequestSavesAndQuitsThroughTheGuard) {
  auto guard = std::make_shared<quit::Guard>();
  host->manage_state(guard);
  host->send_window_event("main", WindowEventKind::CloseRequested);
  // The close itself is prevented: the window stays until the guard decides.
  ASSERT_TRUE(host->has_window("main"));
  EXPECT_TRUE(host->window("main").visible);
  EXPECT_TRUE(read_file(path()).ok());
  EXPECT_EQ(guard->data.lock()->last_id, 1u);
  // No engine, so no job: the request exits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!host->exit_code() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(host->exit_code(), 0);
  EXPECT_TRUE(guard->data.lock()->exiting);
}

// The 50 ms wait gives any exit started in the background time to show.
TEST_F(WindowStateTest, CloseRequestWhileExitingChangesNothing) {
  auto guard = std::make_shared<quit::Guard>();
  guard->data.lock()->exiting = true;
  host->manage_state(guard);
  host->send_window_event("main", WindowEventKind::CloseRequested);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(host->has_window("main"));
  EXPECT_FALSE(host->exit_code().has_value());
  EXPECT_EQ(guard->data.lock()->last_id, 0u);
}

// Each call counts, even one for a label that has no window.
TEST_F(WindowStateTest, BringWindowForwardShowsAndCounts) {
  host->with_window("main", [](test::FakeWindow& w) {
    w.visible = false;
    w.minimized = true;
    w.focused = false;
  });
  uint64_t before = window_show_count();
  bring_window_forward(*host, "main");
  auto w = host->window("main");
  EXPECT_TRUE(w.visible);
  EXPECT_FALSE(w.minimized);
  EXPECT_TRUE(w.focused);
  EXPECT_EQ(window_show_count(), before + 1);
  bring_window_forward(*host, "gone");  // failures are ignored, the show still counts
  EXPECT_EQ(window_show_count(), before + 2);
}

TEST_F(WindowStateTest, DestroyedExits) {
  host->send_window_event("main", WindowEventKind::Destroyed);
  EXPECT_EQ(host->exit_code(), 0);
}

// Events on any other label save, capture and exit nothing, and their close request is not
// prevented.
TEST_F(WindowStateTest, OtherWindowsAreIgnored) {
  platform::WindowSpec spec;
  spec.label = "settings";
  ASSERT_TRUE(host->create_window(spec));
  host->send_window_event("settings", WindowEventKind::Unfocused);
  host->send_window_event("settings", WindowEventKind::Moved);
  host->send_window_event("settings", WindowEventKind::Destroyed);
  EXPECT_FALSE(read_file(path()).ok());
  EXPECT_FALSE(geometry->frame.lock()->has_value());
  EXPECT_FALSE(host->exit_code().has_value());
  host->send_window_event("settings", WindowEventKind::CloseRequested);
  EXPECT_FALSE(host->has_window("settings"));  // not prevented: it really closes
}

// With the count at 0, focus leaves the badge untouched. At 3, focus resets the count and clears
// the badge once.
TEST_F(WindowStateTest, FocusClearsTheBadgeOnlyWhenJobsWereCounted) {
  badge_count = 0;
  host->send_window_event("main", WindowEventKind::Focused);
  EXPECT_TRUE(host->badge_history().empty());
  badge_count = 3;
  host->send_window_event("main", WindowEventKind::Focused);
  EXPECT_EQ(badge_count.load(), 0u);
  ASSERT_EQ(host->badge_history().size(), 1u);
  EXPECT_EQ(host->badge_history()[0], std::nullopt);
}

TEST_F(WindowStateTest, ClearDockBadgeRemovesTheCount) {
  ASSERT_TRUE(clear_dock_badge(*host));
  ASSERT_EQ(host->badge_history().size(), 1u);
  EXPECT_EQ(host->badge_history()[0], std::nullopt);
}

}  // namespace
}  // namespace glimwade
