// The command bodies of mcp_connect, mcp_disconnect and agent_command and
// the status list, against a bundle laid out in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

#include "bridge/dispatcher.h"
#include "engine/app_state.h"
#include "fake_host.h"
#include "mcp/connect.h"
#include "mcp/commands.h"
#include "test_env.h"
#include "util/text.h"

using namespace glimwade;
using test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

struct Bundle {
  test::TempDir tmp;
  test::FakeHost host{tmp.path()};
  ScopedEnv node{"GLIMWADE_DESKTOP_NODE", (tmp / "node/node").c_str()};
  ScopedEnv root{"GLIMWADE_DESKTOP_ROOT", nullptr};
  ScopedEnv sandbox;
  explicit Bundle(const std::string& config_home = "cfg")
      : sandbox("GLIMWADE_DESKTOP_CONFIG_HOME", (tmp / config_home).c_str()) {
    for (const char* f : {"resources/glimwade-app/bin/glimwade.mjs", "resources/glimwade-app/server/main.mjs",
                          "resources/sidecar/launch.mjs", "node/node"}) {
      fs::create_directories(fs::path(tmp / f).parent_path());
      test::write_text(tmp / f, "x");
    }
  }
  CommandAnswer call(CommandAnswer (*body)(platform::WindowHost&, const platform::Invocation&, const CommandArgs&),
                     const std::string& name, const Json& args) {
    platform::Invocation inv;
    inv.command = name;
    inv.args = args;
    CommandArgs reader(name, inv.args);
    return body(host, inv, reader);
  }
};

}  // namespace

TEST(McpCommands, ConnectWritesScriptsAndFileThenStatusAndDisconnectSeeIt) {
  Bundle b;
  const std::string script = b.tmp / "cfg/.glimwade-app/bin/glimwade-mcp";
  auto on = b.call(mcp::connect_command, "mcp_connect", {{"client", "codex"}});
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, b.tmp / "cfg/.codex/config.toml");
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0) << "the script the entry names exists";
  EXPECT_EQ(test::read_text(b.tmp / "cfg/.codex/config.toml"),
            "[mcp_servers.glimwade]\ncommand = \"" + script + "\"\nargs = []\n");

  auto list = mcp::status_list(b.host);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[2]["client"], "codex");
  EXPECT_EQ((*list)[2]["ours"], true);
  EXPECT_EQ((*list)[0]["ours"], false);
  EXPECT_EQ((*list)[0]["path"], b.tmp / "cfg/.config/Claude/claude_desktop_config.json");

  auto agent = b.call(mcp::agent_command, "agent_command", Json::object());
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ((*agent)["command"], script);
  EXPECT_EQ((*agent)["codex"], "codex mcp add glimwade -- '" + script + "'");

  auto off = b.call(mcp::disconnect_command, "mcp_disconnect", {{"client", "codex"}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, true);
  EXPECT_EQ(test::read_text(b.tmp / "cfg/.codex/config.toml"), "");
  auto again = b.call(mcp::disconnect_command, "mcp_disconnect", {{"client", "codex"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, false);
}

TEST(McpCommands, ErrorsComeBeforeAnyClientFileIsTouched) {
  Bundle b;
  auto unknown = b.call(mcp::connect_command, "mcp_connect", {{"client", "Codex"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unknown MCP client \"Codex\" (claude-desktop, claude-code, codex, cursor)");

  fs::remove(b.tmp / "resources/glimwade-app/server/main.mjs");
  auto missing = b.call(mcp::connect_command, "mcp_connect", {{"client", "cursor"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the GlimWade server is missing from the app bundle: " +
                                 (b.tmp / "resources/glimwade-app/server/main.mjs"));
  EXPECT_FALSE(fs::exists(b.tmp / "cfg/.cursor"));
  auto agent = b.call(mcp::agent_command, "agent_command", Json::object());
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), missing.error());

  // Without the bundle the status still lists every client, with no snippet.
  auto list = mcp::status_list(b.host);
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    EXPECT_EQ(e["snippet"], nullptr);
    EXPECT_EQ(e["ours"], false);
  }
}

// The status list keeps what it read from a client file and reads the file
// again when it changed: a rewrite of the same size right away, a rewrite
// given back its old modification time, a file replaced by another, a file
// removed.
TEST(McpCommands, StatusListSeesEveryChangeOfAClientFile) {
  Bundle b;
  const std::string file = b.tmp / "cfg/.cursor/mcp.json";
  fs::create_directories(fs::path(file).parent_path());
  auto entry = [](const std::string& command) {
    return R"({"mcpServers":{"glimwade":{"command":")" + command + R"("}}})";
  };
  auto command = [&]() -> platform::AnswerJson {
    auto list = mcp::status_list(b.host);
    EXPECT_TRUE(list) << list.error();
    return list ? (*list)[3]["command"] : platform::AnswerJson();
  };
  auto age = [&](const std::string& path) {
    struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  };

  EXPECT_EQ(command(), nullptr);
  test::write_text(file, entry("/x/one"));
  EXPECT_EQ(command(), "/x/one");
  test::write_text(file, entry("/x/two"));  // same size, same moment
  EXPECT_EQ(command(), "/x/two");

  // A file changed in the last moments is read at every call; one changed
  // longer ago is kept.
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  age(file);
  settle();
  EXPECT_EQ(command(), "/x/two");
  test::write_text(file, entry("/x/six"));
  age(file);  // the same size and modification time as the kept one: the change time tells
  EXPECT_EQ(command(), "/x/six");
  settle();
  EXPECT_EQ(command(), "/x/six");

  const std::string other = b.tmp / "cfg/other.json";
  test::write_text(other, entry("/x/ten"));
  age(other);
  fs::rename(other, file);  // another file under the same name
  EXPECT_EQ(command(), "/x/ten");

  fs::remove(file);
  EXPECT_EQ(command(), nullptr);
}

// A home whose path is not UTF-8: no client file can hold the launcher's
// path exactly, so every connect refuses and names it, rather than write a
// command that does not exist; the snippets and agent_command give none.
TEST(McpCommands, ALauncherPathThatIsNotUtf8IsNeverWritten) {
  Bundle b("cfg\xff");
  const std::string script = b.tmp / "cfg\xff/.glimwade-app/bin/glimwade-mcp";
  const std::string shown = b.tmp / "cfg\xEF\xBF\xBD/.glimwade-app/bin/glimwade-mcp";
  for (const char* client : {"claude-desktop", "claude-code", "codex", "cursor"}) {
    SCOPED_TRACE(client);
    auto on = b.call(mcp::connect_command, "mcp_connect", {{"client", client}});
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().rfind("the path " + shown + " is not valid UTF-8, so it cannot be written exactly into ", 0), 0u)
        << on.error();
    EXPECT_TRUE(ends_with(on.error(), "; not changing it")) << on.error();
  }
  EXPECT_FALSE(fs::exists(b.tmp / "cfg\xff/.codex")) << "no client file was written";
  EXPECT_FALSE(fs::exists(b.tmp / "cfg\xff/.claude.json"));
  struct stat st;
  EXPECT_EQ(::stat(script.c_str(), &st), 0) << "the launcher itself is there";

  auto list = mcp::status_list(b.host);
  ASSERT_TRUE(list) << list.error();
  for (const auto& e : *list) EXPECT_EQ(e["snippet"], nullptr);
  auto agent = b.call(mcp::agent_command, "agent_command", Json::object());
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error(), "the path " + shown + " is not valid UTF-8, so no command line can give it exactly");
}

// The client-file work runs off the calling thread: while a connect of a
// large .claude.json is held in its edit, the dispatch has returned and a
// status call is answered.
TEST(McpCommands, StatusIsAnsweredWhileAConnectIsEditingALargeFile) {
  Bundle b;
  b.host.manage_state(std::make_shared<AppState>());
  Json big = Json::object();
  for (int i = 0; i < 20000; ++i) big["projects"]["/p/" + std::to_string(i)] = {{"allowedTools", Json::array()}};
  fs::create_directories(b.tmp / "cfg");
  test::write_text(b.tmp / "cfg/.claude.json", big.dump());

  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  mcp::set_edit_hook([&](const std::string&) {
    std::unique_lock<std::mutex> l(m);
    held = true;
    cv.notify_all();
    cv.wait_for(l, std::chrono::seconds(30), [&] { return release; });
  });
  auto call = [&](const std::string& name, const Json& args) {
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    platform::Invocation inv;
    inv.command = name;
    inv.args = args;
    inv.respond = [answer](CommandAnswer r) { answer->set_value(std::move(r)); };
    EXPECT_TRUE(dispatch_command(b.host, std::move(inv)));
    return answer->get_future();
  };

  auto connected = call("mcp_connect", {{"client", "claude-code"}});
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return held; }));
  }
  EXPECT_NE(connected.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the dispatch came back while the edit is held";
  auto status = call("status", Json::object());
  ASSERT_EQ(status.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto s = status.get();
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["mcp"][1]["client"], "claude-code");
  EXPECT_EQ((*s)["mcp"][1]["ours"], false) << "not yet written";

  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(connected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto c = connected.get();
  mcp::set_edit_hook(nullptr);
  ASSERT_TRUE(c) << c.error();
  auto after = call("status", Json::object()).get();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ((*after)["mcp"][1]["ours"], true);
}
