// The status answer with a real child in the engine slot, the updater's
// fields, where the program runs from, and a missing home folder that must
// not fail the whole answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>

#include "bridge/status.h"
#include "engine/app_state.h"
#include "fake_host.h"
#include "mcp/json_edit.h"
#include "platform/process.h"
#include "test_env.h"
#include "update/daily_check.h"
#include "update/updater.h"
#include "util/files.h"

using namespace glimwade;
using namespace glimwade::test;
namespace fs = std::filesystem;

namespace {

class StatusAnswer : public ::testing::Test {
 protected:
  // Each test starts with a fresh AppState, an existing home folder and no update offered.
  void SetUp() override {
    host.manage_state(std::make_shared<AppState>());
    fs::create_directories(*host.home_dir_);
    update::reset_available_update_for_tests();
  }
  void TearDown() override {
    auto slot = host.state<AppState>()->engine.lock();
    if (slot->has_value()) {
      auto& e = **slot;
      if (!e.child.status()) {
        ::kill(e.child.pid(), SIGKILL);
        (void)e.child.wait();
      }
      slot->reset();
    }
    update::reset_updater_settings();
    update::reset_available_update_for_tests();
  }
  // argv[0] is the program and the rest are its arguments. With reap set, the child is waited for
  // first, so the engine counts as exited. The port and log path show up in the answer's url and
  // log fields.
  void put_engine(const std::vector<std::string>& argv, bool reap) {
    platform::Command c;
    c.program = argv[0];
    c.args.assign(argv.begin() + 1, argv.end());
    auto child = platform::spawn(c);
    ASSERT_TRUE(child) << child.error();
    if (reap) {
      ASSERT_TRUE(child->wait());
    }
    EngineProcess e;
    e.child = std::move(*child);
    e.port = 43210;
    e.log_path = root / "logs/engine.log";
    auto slot = host.state<AppState>()->engine.lock();
    *slot = std::move(e);
  }
  // The answer, and the text the page gets, which must follow every change
  // the answer shows.
  platform::AnswerJson status() {
    auto r = status_reply(host);
    EXPECT_TRUE(r) << r.error();
    auto text = status_text(host);
    EXPECT_TRUE(text) << text.error();
    if (r && text) {
      // The text the page gets must equal the answer rendered as text, so the two cannot drift
      // apart.
      EXPECT_EQ(**text, platform::answer_value_text(*r));
    }
    return r ? *r : platform::AnswerJson();
  }
  TempDir root;
  FakeHost host{root.path()};
  // Passing nullptr here is the same use as for HOME in the last test, so these tests begin
  // without the sandbox variable's influence unless a test sets it.
  ScopedEnv sandbox{"GLIMWADE_DESKTOP_CONFIG_HOME", nullptr};
};

TEST_F(StatusAnswer, ARunningAndAnExitedEngine) {
  put_engine({"/bin/sleep", "30"}, false);
  auto s = status();
  // A running engine gets its loopback url built from port 43210. An exited one keeps its log
  // path, but its url becomes null.
  EXPECT_EQ(s["engine"].dump(),
            R"({"running":true,"url":"http://127.0.0.1:43210/","log":")" + root / "logs/engine.log" + "\"}");
  TearDown();
  put_engine({"/bin/true"}, true);
  s = status();
  EXPECT_EQ(s["engine"].dump(), R"({"running":false,"url":null,"log":")" + root / "logs/engine.log" + "\"}");
}

TEST_F(StatusAnswer, TheTextIsWrittenAgainOnlyWhenSomethingChanged) {
  auto first = status_text(host);
  auto again = status_text(host);
  ASSERT_TRUE(first && again);
  // Equal get() results on two calls with nothing changed show the text was kept rather than
  // produced again.
  EXPECT_EQ(first->get(), again->get()) << "nothing changed, yet the text was written again";

  // A client's file written by someone else: its entry shows the command.
  const mcp::McpEntry entry{"/elsewhere/bin/glimwade-mcp", {}, {}};
  fs::create_directories(*host.home_dir_ + "/.cursor");
  // mcp_edit_json builds the client's file content from an empty object with the entry. The answer
  // lists that client at index 3 and shows its command.
  write_text(*host.home_dir_ + "/.cursor/mcp.json", *mcp::mcp_edit_json(mcp::McpClient::Cursor, "{}", "x", entry));
  auto s = status();
  EXPECT_EQ(s["mcp"][3]["client"], "cursor");
  EXPECT_EQ(s["mcp"][3]["command"], entry.command);
  auto changed = status_text(host);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->get(), first->get());
}

TEST_F(StatusAnswer, MissingEngineFilesStillAnswer) {
  // The temporary root has no engine files, so each field that depends on them is null or marked
  // as not ours. A runtime error text takes their place instead of the whole answer failing.
  auto s = status();
  EXPECT_TRUE(s["runtimeError"].is_string());
  EXPECT_TRUE(s["node"].is_null());
  EXPECT_TRUE(s["appRoot"].is_null());
  for (const auto& entry : s["mcp"]) {
    EXPECT_TRUE(entry["snippet"].is_null());
    EXPECT_EQ(entry["ours"], false);
  }
}

TEST_F(StatusAnswer, UpdaterFields) {
  struct Case {
    std::string feed;
    bool usable;
  };
  const Case cases[] = {
      {" https://h/latest.json ", true},
      {"https://h/" + std::string(502, 'a'), true},
      {"https://h/" + std::string(503, 'a'), false},
      {"http://h/latest.json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    update::UpdaterSettings settings;
    settings.feed = c.feed;
    update::set_updater_settings(settings);
    EXPECT_EQ(status()["updateFeed"], c.usable) << c.feed.size();
  }
  EXPECT_TRUE(status()["updateAvailable"].is_null());
  // offer_update records the version, and from then on the answer reports it.
  update::offer_update(host, "0.7.0");
  EXPECT_EQ(status()["updateAvailable"], "0.7.0");
}

TEST_F(StatusAnswer, ConfigHomeSandboxAndCanMove) {
  auto s = status();
  EXPECT_EQ(s["configHome"], *host.home_dir_);
  EXPECT_EQ(s["sandboxedConfig"], false);
  // false once a plain file takes the place of the Applications folder under the home folder.
  EXPECT_EQ(s["canMove"], true);  // ~/Applications can be made
  EXPECT_TRUE(s["runsFrom"].is_null());  // the test binary lies in the build folder

  write_text(*host.home_dir_ + "/Applications", "not a folder");
  EXPECT_EQ(status()["canMove"], false);

  {
    // An empty value counts as unset. Only a non-empty value sandboxes the configuration, and that
    // folder then becomes configHome.
    ScopedEnv empty("GLIMWADE_DESKTOP_CONFIG_HOME", "");
    EXPECT_EQ(status()["sandboxedConfig"], false);
  }
  ScopedEnv set("GLIMWADE_DESKTOP_CONFIG_HOME", (root / "sandbox").c_str());
  s = status();
  EXPECT_EQ(s["sandboxedConfig"], true);
  EXPECT_EQ(s["configHome"], root / "sandbox");
}

TEST_F(StatusAnswer, NoHomeFolderDoesNotFailTheAnswer) {
  // With neither the host's home folder nor HOME available, the answer still succeeds. It carries
  // the build's version, a null configHome, canMove false and an mcp list.
  host.home_dir_.reset();
  ScopedEnv home("HOME", nullptr);
  auto r = status_reply(host);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["version"], "0.6.3");
  EXPECT_TRUE((*r)["configHome"].is_null());
  EXPECT_EQ((*r)["canMove"], false);
  EXPECT_TRUE((*r)["mcp"].is_array());
}

}  // namespace
