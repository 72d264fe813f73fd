// The AI-client connections as the engine's page uses them in the real
// application: the page connects Codex, whose config.toml holds comments,
// another server and the former product's, asks for the agent command and,
// at a key press, disconnects; the file on disk is what the edit promises.
#include "app_test_util.h"

#include "mcp/toml_edit.h"

namespace glimwade::test::app {
namespace {

// Holds a comment, a top-level key, the former product's vorle server, another server and a
// profile table after the servers; the expected texts below show which of these the connect keeps,
// drops or moves around.
const std::string kFixture =
    "# my codex settings\n"
    "model = \"o3\"\n"
    "\n"
    "[mcp_servers.vorle]\n"
    "command = \"/old/vorle-mcp\"\n"
    "\n"
    "[mcp_servers.other]\n"
    "command = \"other\"\n"
    "args = [\"--x\"]\n"
    "\n"
    "[profiles.fast]\n"
    "model = \"mini\"\n";

// Answers the first argument of the newest record under `hook`, or none while there is no record
// or it has no arguments; polled until the page has called it.
std::optional<Json> answer(uint16_t port, const std::string& hook) {
  auto calls = calls_named(port, hook);
  if (calls.empty() || !calls.back()["args"].is_array() || calls.back()["args"].empty()) return std::nullopt;
  return calls.back()["args"][0];
}

TEST(AppMcp, EnginePageConnectsAndDisconnectsCodex) {
  AppRun run;
  const std::string codex = run.home() + "/.codex";
  std::filesystem::create_directories(codex);
  write_text(codex + "/config.toml", kFixture);
  run.set_env("CODEX_HOME", codex);
  // With GLIMWADE_FAKE_MCP=codex the page itself connects Codex and asks for the agent command;
  // only the disconnect waits for a key press.
  run.set_env("GLIMWADE_FAKE_MCP", "codex");
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  const uint16_t port = started->engine.port;

  std::optional<Json> connected, agent;
  ASSERT_TRUE(eventually([&] { return (connected = answer(port, "mcp.connect")).has_value(); }, 20s, 100ms))
      << run.app_stderr();
  ASSERT_TRUE(connected->contains("ok")) << connected->dump();
  EXPECT_EQ((*connected)["ok"], codex + "/config.toml");

  ASSERT_TRUE(eventually([&] { return (agent = answer(port, "mcp.agent")).has_value(); }, 20s, 100ms));
  ASSERT_TRUE(agent->contains("ok")) << agent->dump();
  const std::string script = (*agent)["ok"]["command"].get<std::string>();
  EXPECT_EQ(script, (std::filesystem::path(run.home()).parent_path() / "data/ch.corvanel.glimwade/bin/glimwade-mcp").string());
  EXPECT_EQ((*agent)["ok"]["codex"], "codex mcp add glimwade -- '" + script + "'");
  EXPECT_TRUE(std::filesystem::is_regular_file(script));

  // After the connect, the vorle table is gone and the glimwade table sits after the other server
  // and before the profiles, with empty args.
  const std::string want_connected =
      "# my codex settings\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"other\"\nargs = [\"--x\"]\n\n"
      "[mcp_servers.glimwade]\ncommand = \"" + script + "\"\nargs = []\n\n[profiles.fast]\nmodel = \"mini\"\n";
  EXPECT_EQ(read_or_empty(codex + "/config.toml"), want_connected);
  // The library's edit of the same fixture must produce exactly the text on disk, so the page's
  // result and mcp_edit_toml cannot drift apart.
  auto edited = mcp::mcp_edit_toml(kFixture, "config.toml", mcp::McpEntry{script, {}, {}});
  ASSERT_TRUE(edited);
  EXPECT_EQ(*edited, want_connected);
  EXPECT_EQ(read_or_empty(codex + "/config.toml.glimwade-backup"), kFixture);

  // The key only reaches the page while the main window has the keyboard.
  x.focus(started->window);
  x.key(XK_d);
  std::optional<Json> disconnected;
  ASSERT_TRUE(eventually([&] { return (disconnected = answer(port, "mcp.disconnect")).has_value(); }, 20s, 100ms))
      << run.app_stderr();
  EXPECT_EQ(*disconnected, Json({{"ok", true}}));
  // The disconnect drops only the glimwade table; the removed vorle table does not come back.
  EXPECT_EQ(read_or_empty(codex + "/config.toml"),
            "# my codex settings\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"other\"\nargs = [\"--x\"]\n\n"
            "[profiles.fast]\nmodel = \"mini\"\n");
  // The backup now holds the connected text: each edit saves the file it replaces.
  EXPECT_EQ(read_or_empty(codex + "/config.toml.glimwade-backup"), want_connected);

  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
