// The AI-client vocabulary: names, file locations, the former product's
// entries, the quoting of the paste-in lines and the last-use file.
#include <gtest/gtest.h>

#include "engine/layout.h"
#include "mcp/clients.h"
#include "mcp/status.h"
#include "test_env.h"

using namespace glimwade;
using namespace glimwade::mcp;

// Only exact, case-sensitive names match, plus the alias "claude" for ClaudeCode. The error quotes
// the input unchanged, even when it is empty or has a leading space, and lists the four accepted
// names.
TEST(McpClients, NamesAreExactAndUnknownOnesQuotedUnchanged) {
  struct Case {
    std::string name;
    std::optional<McpClient> client;
  } cases[] = {
      {"claude-code", McpClient::ClaudeCode}, {"claude", McpClient::ClaudeCode},
      {"claude-desktop", McpClient::ClaudeDesktop}, {"codex", McpClient::Codex},
      {"cursor", McpClient::Cursor}, {"Claude", std::nullopt}, {"claude_code", std::nullopt},
      {"", std::nullopt}, {"CODEX", std::nullopt}, {" cursor", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_mcp_client(c.name);
    if (c.client) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.client);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "unknown MCP client \"" + c.name + "\" (claude-desktop, claude-code, codex, cursor)");
    }
  }
}

TEST(McpClients, ConfigurationFilesFollowTheEnvironment) {
  using O = std::optional<std::string>;
  struct Case {
    const char* what;
    O sandbox, home, claude, codex, xdg;
    std::string code, desktop, codex_file, cursor;
  } cases[] = {
      {"plain home", {}, "/h", {}, {}, {}, "/h/.claude.json", "/h/.config/Claude/claude_desktop_config.json",
       "/h/.codex/config.toml", "/h/.cursor/mcp.json"},
      {"client variables", {}, "/h", "/x", "/c", "/xdg", "/x/.claude.json", "/xdg/Claude/claude_desktop_config.json",
       "/c/config.toml", "/h/.cursor/mcp.json"},
      {"empty variables count as unset", "", "/h", "", "", "", "/h/.claude.json",
       "/h/.config/Claude/claude_desktop_config.json", "/h/.codex/config.toml", "/h/.cursor/mcp.json"},
      {"a relative XDG folder is ignored", {}, "/h", {}, {}, "rel", "/h/.claude.json",
       "/h/.config/Claude/claude_desktop_config.json", "/h/.codex/config.toml", "/h/.cursor/mcp.json"},
      {"the sandbox wins over everything", "/t", "/h", "/x", "/c", "/xdg", "/t/.claude.json",
       "/t/.config/Claude/claude_desktop_config.json", "/t/.codex/config.toml", "/t/.cursor/mcp.json"},
      {"the sandbox needs no home", "/t", {}, {}, {}, {}, "/t/.claude.json",
       "/t/.config/Claude/claude_desktop_config.json", "/t/.codex/config.toml", "/t/.cursor/mcp.json"},
  };
  for (const auto& c : cases) {
    // The arguments are: sandbox folder, home, the two client-specific folder variables, and the
    // XDG config folder. The sandbox replaces all of them and needs no home; empty values count as
    // unset; a relative XDG folder falls back to home/.config; the Cursor file always sits under
    // home or the sandbox.
    auto homes = mcp_client_homes_from(c.sandbox, c.home, c.claude, c.codex, c.xdg);
    ASSERT_TRUE(homes) << c.what;
    EXPECT_EQ(mcp_client_config_path(McpClient::ClaudeCode, *homes), c.code) << c.what;
    EXPECT_EQ(mcp_client_config_path(McpClient::ClaudeDesktop, *homes), c.desktop) << c.what;
    EXPECT_EQ(mcp_client_config_path(McpClient::Codex, *homes), c.codex_file) << c.what;
    EXPECT_EQ(mcp_client_config_path(McpClient::Cursor, *homes), c.cursor) << c.what;
  }
  // Without a sandbox or a home there is no result, even when a client variable is set. The rfind
  // at 0 checks that the error starts with "no home dir: ".
  auto none = mcp_client_homes_from({}, {}, "/x", {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("no home dir: ", 0), 0u);
}

TEST(McpClients, LaunchCommandIsTheScriptPathWithNoArgs) {
  // The fourth field is shim_dir; the launch command is that folder plus "/glimwade-mcp", with no
  // arguments.
  EnginePaths p{"/n/node", "/r", "/s", "/a b/bin"};
  auto l = mcp_launch_command(p);
  EXPECT_EQ(l.command, "/a b/bin/glimwade-mcp");
  EXPECT_TRUE(l.args.empty());
  // The path's bytes as they are: a text that replaced some would name a
  // command that does not exist.
  p.shim_dir = std::string("/bad\xff/bin");
  EXPECT_EQ(mcp_launch_command(p).command, "/bad\xff/bin/glimwade-mcp");
  // inexact_word gives the first word of an entry that is not valid UTF-8, the command included,
  // so that the invalid path is reported rather than written altered.
  EXPECT_EQ(inexact_word(entry_of(mcp_launch_command(p))), "/bad\xff/bin/glimwade-mcp");
  // The complete two-byte sequence passes; the lone lead byte is the first invalid word.
  EXPECT_EQ(inexact_word(McpEntry{"/ok", {"caf\xC3\xA9", "\xC3"}, {}}), "\xC3");
  // When every word is valid UTF-8 there is nothing to report.
  EXPECT_EQ(inexact_word(entry_of(l)), std::nullopt);
}

// The program's own key is never former, whatever its command, but a key one letter longer is
// judged by its command. Former keys match case-insensitively and exactly: "vorle-2" counts only
// with a former command. In the command or an argument, the former name counts when it heads the
// last path segment; a directory of that name or an option containing it does not.
TEST(McpClients, FormerProductEntries) {
  using V = std::vector<std::string>;
  struct Case {
    std::string key;
    std::optional<std::string> command;
    V args;
    bool former;
  } cases[] = {
      {"glimwade", "/usr/local/bin/vorle-mcp", {}, false},
      {"vorle", {}, {}, true},
      {"VORLE", "/bin/x", {}, true},
      {"Vorle", {}, {}, true},
      {"vorle-2", "/bin/other", {"--x"}, false},
      {"vorle-2", "/usr/local/bin/vorle-mcp", {}, true},
      {"x", "C:\\Tools\\VorleMCP.exe", {}, true},
      {"x", "/opt/vorle/bin/run", {}, false},
      {"x", "node", {"--from=vorle"}, false},
      {"x", "node", {"a", "/srv/VORLE.mjs"}, true},
      {"x", "vorle", {}, true},
      {"x", "", {}, false},
      {"glimwadee", "vorle", {}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_former_mcp_entry(c.key, c.command, c.args), c.former)
        << c.key << " " << c.command.value_or("<none>");
}

// Words made only of the characters shown bare stay bare; anything else is wrapped in single
// quotes. An embedded quote becomes '\'', and the empty word becomes ''.
TEST(McpClients, ShellQuoteWordQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a/b-c_d.e/glimwade-mcp", "/a/b-c_d.e/glimwade-mcp"},
      {"a+b,c:d=e@f", "a+b,c:d=e@f"},
      {"", "''"},
      {"/a b/x", "'/a b/x'"},
      {"/it's/x", "'/it'\\''s/x'"},
      {"$HOME", "'$HOME'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote_word(c.in), c.out) << c.in;
}

// Only two shapes are kept: seconds followed by Z, and seconds plus exactly three fraction digits
// followed by Z, with the fraction dropped. The date fields are not range-checked. Keys must be
// client names in their main spelling, so "claude" is dropped; members that are not objects are
// skipped; unreadable or non-object files and a missing file give an empty map.
TEST(McpClients, LastUseKeepsOnlyTheTwoTimestampForms) {
  test::TempDir t;
  struct Case {
    const char* what;
    std::string file;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"milliseconds dropped",
       R"({"codex":{"lastUsed":"2025-01-02T03:04:05.678Z"},"cursor":{"lastUsed":"2025-13-99T03:04:05Z"}})",
       {{"codex", "2025-01-02T03:04:05Z"}, {"cursor", "2025-13-99T03:04:05Z"}}},
      {"other forms ignored",
       R"({"codex":{"lastUsed":"2025-01-02T03:04:05"},"cursor":{"lastUsed":"2025-01-02T03:04:05+01:00"},
           "claude-code":{"lastUsed":12},"claude-desktop":{"lastUsed":"2025-01-02T03:04:05.67Z"},
           "claude":{"lastUsed":"2025-01-02T03:04:05Z"}})",
       {}},
      {"not an object", "[1]", {}},
      {"not JSON", "{", {}},
      {"member not an object", R"({"codex":"2025-01-02T03:04:05Z","claude-code":{"lastUsed":"2025-01-02T03:04:05Z"}})",
       {{"claude-code", "2025-01-02T03:04:05Z"}}},
  };
  for (const auto& c : cases) {
    // The same file in the same folder is rewritten for each case, so no case sees another's data.
    test::write_text(t / "mcp-clients.json", c.file);
    EXPECT_EQ(read_mcp_last_used(t.path()), c.want) << c.what;
  }
  EXPECT_TRUE(read_mcp_last_used(t / "missing").empty());
}

TEST(McpClients, AgentCommandQuotesEveryWord) {
  struct Case {
    std::string command, quoted;
  } cases[] = {
      {"/it's/glimwade-mcp", "'/it'\\''s/glimwade-mcp'"},
      {"/a b/glimwade-mcp", "'/a b/glimwade-mcp'"},
      {"/plain/glimwade-mcp", "'/plain/glimwade-mcp'"},
  };
  // Unlike shell_quote_word, the pasted command lines quote every command, even a plain one.
  for (const auto& c : cases) {
    auto a = agent_command_answer(McpLaunch{c.command, {}});
    // The "json" member is compared with itself here and is checked on its own below.
    EXPECT_EQ(a.dump(), nlohmann::ordered_json({{"command", c.command},
                                                {"args", nlohmann::json::array()},
                                                {"claude", "claude mcp add --scope user glimwade -- " + c.quoted},
                                                {"codex", "codex mcp add glimwade -- " + c.quoted},
                                                {"json", a["json"]}})
                            .dump());
    nlohmann::json pasted = nlohmann::json::parse(a["json"].get<std::string>());
    // The pasted text must equal a two-space indented dump of its own parse, which sorts keys and
    // adds no final line feed.
    EXPECT_EQ(a["json"].get<std::string>(), pasted.dump(2)) << "pretty, sorted, no final line feed";
    EXPECT_EQ(pasted, nlohmann::json::parse(R"({"mcpServers":{"glimwade":{"args":[],"command":)" +
                                            nlohmann::json(c.command).dump() + "}}}"));
  }
}
