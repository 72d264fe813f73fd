// Editing the JSON client files: the exact text written, the former
// product's entries, and the files that are refused untouched.
#include <gtest/gtest.h>

#include "mcp/json_edit.h"

using namespace glimwade::mcp;

namespace {

const McpEntry kEntry{"/s/bin/glimwade-mcp", {}, {}};
const std::string kPath = "/h/.cursor/mcp.json";

// Runs one edit and returns the new text. On a refusal it reports the error through gtest and
// returns an empty string, so the comparison after it fails instead of reading an error as a
// value. Passing std::nullopt as the entry disconnects.
std::string edit_ok(McpClient c, const std::string& text, std::optional<McpEntry> e = kEntry) {
  auto r = mcp_edit_json(c, text, kPath, e);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : "";
}

}  // namespace

// Pins the exact serialization: two-space indentation, keys sorted inside each object, empty args
// and env written out rather than omitted, and a final newline. Claude Code alone adds "type":
// "stdio". Cursor and Claude desktop produce identical text.
TEST(McpJsonEdit, NewFilesAndEntriesHaveTheExactLayout) {
  const std::string cursor =
      "{\n  \"mcpServers\": {\n    \"glimwade\": {\n      \"args\": [],\n      \"command\": \"/s/bin/glimwade-mcp\",\n"
      "      \"env\": {}\n    }\n  }\n}\n";
  EXPECT_EQ(edit_ok(McpClient::Cursor, "{}"), cursor);
  EXPECT_EQ(edit_ok(McpClient::ClaudeDesktop, ""), cursor) << "an empty file is an empty object";
  EXPECT_EQ(edit_ok(McpClient::ClaudeDesktop, " \n\t\u00a0\n"), cursor) << "Unicode white space only";
  EXPECT_EQ(edit_ok(McpClient::ClaudeCode, "{}"),
            "{\n  \"mcpServers\": {\n    \"glimwade\": {\n      \"args\": [],\n      \"command\": \"/s/bin/glimwade-mcp\",\n"
            "      \"env\": {},\n      \"type\": \"stdio\"\n    }\n  }\n}\n");
  // Env keys given as Z then A come out as A then Z, while the arguments keep their given order
  // with the inner quote escaped. Objects are sorted but arrays are not.
  McpEntry with_args{"/c", {"a b", "c\"d"}, {{"Z", "1"}, {"A", "2"}}};
  EXPECT_EQ(edit_ok(McpClient::Cursor, "{}", with_args),
            "{\n  \"mcpServers\": {\n    \"glimwade\": {\n      \"args\": [\n        \"a b\",\n        \"c\\\"d\"\n      ],\n"
            "      \"command\": \"/c\",\n      \"env\": {\n        \"A\": \"2\",\n        \"Z\": \"1\"\n      }\n    }\n  }\n}\n");
}

// The input mixes numbers that are easy to lose (a float, an exponent, negative zero, the largest
// unsigned 64-bit value, the smallest signed one) with escaped non-ASCII and control characters.
// Only the added entry may differ afterwards.
TEST(McpJsonEdit, EveryObjectComesBackSortedAndValuesKept) {
  std::string in = R"({"zeta": {"b": 1, "a": [3.5, 1e2, -0.0, 18446744073709551615, -9223372036854775808]},
    "Alpha": "caf\u00e9 \ud83d\ude00 \u0001", "mcpServers": {"other": {"command": "x", "args": ["y"]}}})";
  std::string out = edit_ok(McpClient::Cursor, in);
  EXPECT_LT(out.find("\"Alpha\""), out.find("\"mcpServers\""));
  EXPECT_LT(out.find("\"mcpServers\""), out.find("\"zeta\""));
  EXPECT_LT(out.find("\"glimwade\""), out.find("\"other\""));
  // Comparing parsed values rather than text lets the output spell numbers and escapes its own
  // way, as long as they read back equal once the added glimwade entry is erased.
  auto before = Json::parse(in), after = Json::parse(out);
  after["mcpServers"].erase("glimwade");
  EXPECT_EQ(before, after);
  // Reading element 3 as uint64_t checks that the value stayed an exact unsigned integer and did
  // not pass through a double.
  EXPECT_EQ(after["zeta"]["a"][3].get<uint64_t>(), 18446744073709551615u);
}

// The user-level entries show the removal rule. Keys spelled vorle in any letter case go whatever
// their value, even the number 3. Other keys go only when the command's file name is the launcher
// (vorle-mcp, or VorleMCP.exe after backslashes). So vorle-2 running /bin/other stays, and so does
// keep, whose path only passes through a vorle directory.
TEST(McpJsonEdit, FormerEntriesGoAndOursIsReplacedOrRemoved) {
  std::string in = R"({"mcpServers": {
    "VORLE": {"command": "/x"}, "Vorle": 3, "vorle-2": {"command": "/bin/other"},
    "vorle-3": {"command": "/usr/local/bin/vorle-mcp"}, "keep": {"command": "/opt/vorle/bin/run", "args": ["--from=vorle", 1]},
    "win": {"command": "C:\\Tools\\VorleMCP.exe"}, "glimwade": {"command": "/old/vorle-mcp", "args": ["x"]}},
    "projects": {"/p": {"mcpServers": {"vorle": {}, "glimwade": {"command": "/q"}}}, "/n": 5, "/m": {"mcpServers": []}}})";
  // Connecting replaces the old glimwade entry wholesale here: its old "args": ["x"] is gone.
  // Entries of ours that ran a vorle launcher are taken over rather than removed.
  auto connected = Json::parse(edit_ok(McpClient::ClaudeCode, in));
  EXPECT_EQ(connected["mcpServers"],
            Json::parse(R"({"vorle-2": {"command": "/bin/other"}, "keep": {"command": "/opt/vorle/bin/run", "args": ["--from=vorle", 1]},
                "glimwade": {"args": [], "command": "/s/bin/glimwade-mcp", "env": {}, "type": "stdio"}})"));
  // Inside projects, the bare vorle key is removed, and a glimwade entry running /q is left alone.
  // A project that is a number, or whose mcpServers is an array, is passed over without a refusal,
  // unlike the top-level mcpServers in the refusal cases.
  EXPECT_EQ(connected["projects"], Json::parse(R"({"/p": {"mcpServers": {"glimwade": {"command": "/q"}}}, "/n": 5, "/m": {"mcpServers": []}})"));

  // Disconnecting removes glimwade and the same former entries, which leaves exactly vorle-2 and
  // keep.
  auto disconnected = Json::parse(edit_ok(McpClient::ClaudeCode, in, std::nullopt));
  EXPECT_EQ(disconnected["mcpServers"].size(), 2u);
  EXPECT_FALSE(disconnected["mcpServers"].contains("glimwade"));
  // A project glimwade entry that does not run our launcher survives a disconnect too.
  EXPECT_TRUE(disconnected["projects"]["/p"]["mcpServers"].contains("glimwade"));

  // Projects are only looked into for Claude Code.
  auto cursor = Json::parse(edit_ok(McpClient::Cursor, in, std::nullopt));
  EXPECT_TRUE(cursor["projects"]["/p"]["mcpServers"].contains("vorle"));
  // An emptied servers object stays; a file without one stays without.
  EXPECT_EQ(edit_ok(McpClient::Cursor, R"({"mcpServers": {"glimwade": {}}})", std::nullopt), "{\n  \"mcpServers\": {}\n}\n");
  // Even with nothing to remove and no mcpServers to keep, the file is rewritten with its keys
  // sorted.
  EXPECT_EQ(edit_ok(McpClient::Cursor, R"({"b": 1, "a": 2})", std::nullopt), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
}

// Every refusal names the path and a reason and leaves the file untouched. An mcpServers of the
// wrong type is refused even when disconnecting. A number that neither a 64-bit integer nor a
// double holds exactly is refused and quoted as written. Error columns count characters: in {"éé":
// 1,} the closing brace is character 10, although it is byte 12.
TEST(McpJsonEdit, UnexpectedContentIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    std::string text;
    bool connect;
    std::string error;
  } cases[] = {
      {"servers as an array", R"({"mcpServers": []})", true, kPath + ": \"mcpServers\" is not an object; not changing it"},
      {"servers as a text, disconnecting", R"({"mcpServers": "x"})", false,
       kPath + ": \"mcpServers\" is not an object; not changing it"},
      {"top level not an object", "[]", true, kPath + " is not a JSON object; not changing it"},
      {"trailing comma", "{\n  \"a\": 1,\n}", true,
       kPath + " is not valid JSON (syntax error while parsing object key - unexpected '}'; expected string literal"
               " at line 3 column 1); not changing it"},
      {"column counts characters", "{\"\u00e9\u00e9\": 1,}", false,
       kPath + " is not valid JSON (syntax error while parsing object key - unexpected '}'; expected string literal"
               " at line 1 column 10); not changing it"},
      {"integer beyond 64 bits", R"({"n": 1180591620717411303424})", true,
       kPath + " holds the number 1180591620717411303424, which cannot be kept exactly; not changing it"},
      {"negative integer beyond 64 bits", R"({"a": {"n": [-9223372036854775809]}})", false,
       kPath + " holds the number -9223372036854775809, which cannot be kept exactly; not changing it"},
      {"float beyond the double range", R"({"a": [1, 1e400]})", true,
       kPath + " holds the number 1e400, which cannot be kept exactly; not changing it"},
      {"negative float beyond the double range, disconnecting", R"({"a": -2.5E+999})", false,
       kPath + " holds the number -2.5E+999, which cannot be kept exactly; not changing it"},
  };
  for (const auto& c : cases) {
    // All cases use Cursor, so the result depends only on the text and on whether an entry is
    // given.
    auto r = mcp_edit_json(McpClient::Cursor, c.text, kPath, c.connect ? std::optional(kEntry) : std::nullopt);
    // ASSERT stops before r.error() is read on an unexpected success, where there is no error to
    // read.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// Our own entry as the user left it: Connect sets the command, the
// arguments and (Claude Code) the transport type, drops what keeps the
// client from running it and keeps every other member.
TEST(McpJsonEdit, ConnectKeepsWhatTheUserAddedToOurEntry) {
  // Each case wraps its entry into a whole file and compares only the resulting glimwade entry.
  // Per client: Claude Code forces type to stdio and drops url, headers and a true disabled.
  // Cursor drops type and url but keeps disabled false. Claude desktop keeps a stdio type. A
  // non-object entry is replaced by json_entry's output.
  struct Case {
    const char* what;
    McpClient client;
    std::string entry, connected;
  } cases[] = {
      {"token and time-out", McpClient::ClaudeCode,
       R"({"command": "/old/glimwade-mcp", "args": ["--old-flag"], "env": {"GLIMWADE_TOKEN": "t"}, "timeout": 30000})",
       R"({"args": [], "command": "/s/bin/glimwade-mcp", "env": {"GLIMWADE_TOKEN": "t"}, "timeout": 30000, "type": "stdio"})"},
      {"disabled, set up for HTTP", McpClient::ClaudeCode,
       R"({"type": "http", "url": "http://127.0.0.1:9/mcp", "headers": {"A": "b"}, "disabled": true, "alwaysAllow": ["x"]})",
       R"({"args": [], "command": "/s/bin/glimwade-mcp", "env": {}, "type": "stdio", "alwaysAllow": ["x"]})"},
      {"Cursor: no transport type of its own", McpClient::Cursor,
       R"({"command": "/old", "type": "sse", "url": "http://127.0.0.1:9/sse", "disabled": false, "env": {"T": "1"}})",
       R"({"args": [], "command": "/s/bin/glimwade-mcp", "disabled": false, "env": {"T": "1"}})"},
      {"Claude desktop: a stdio type stays", McpClient::ClaudeDesktop, R"({"type": "stdio", "disabled": true})",
       R"({"args": [], "command": "/s/bin/glimwade-mcp", "env": {}, "type": "stdio"})"},
      {"not an object", McpClient::Cursor, R"("x")", json_entry(McpClient::Cursor, kEntry).dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry text is spliced straight into the file, so each case's entry must be a complete
    // JSON value.
    auto out = Json::parse(edit_ok(c.client, R"({"mcpServers": {"glimwade": )" + c.entry + "}}"));
    EXPECT_EQ(out["mcpServers"]["glimwade"], Json::parse(c.connected));
  }
}

// Claude Code prefers a project's "glimwade" entry to the user-level one:
// those that run one of our launchers are brought up to date and removed
// with it, the others stay as they are.
TEST(McpJsonEdit, ProjectEntriesThatRunOurLauncherFollowTheUserLevelOne) {
  // Only /a runs a glimwade-mcp launcher under the glimwade key, so only it is rewritten, keeping
  // its env. In /b, the glimwade key runs something else and "other" runs glimwade-mcp under a
  // different key; both stay. /c has no mcpServers and none is added.
  std::string in = R"({"projects": {
    "/a": {"mcpServers": {"glimwade": {"command": "/old/bin/glimwade-mcp", "args": ["--x"], "env": {"T": "1"}}}},
    "/b": {"mcpServers": {"glimwade": {"command": "/usr/bin/other-server"}, "other": {"command": "/x/glimwade-mcp"}}},
    "/c": {"allowedTools": []}}})";
  auto on = Json::parse(edit_ok(McpClient::ClaudeCode, in));
  EXPECT_EQ(on["projects"]["/a"]["mcpServers"]["glimwade"],
            Json::parse(R"({"args": [], "command": "/s/bin/glimwade-mcp", "env": {"T": "1"}, "type": "stdio"})"));
  auto before = Json::parse(in);
  EXPECT_EQ(on["projects"]["/b"], before["projects"]["/b"]);
  EXPECT_EQ(on["projects"]["/c"], before["projects"]["/c"]);

  auto off = Json::parse(edit_ok(McpClient::ClaudeCode, in, std::nullopt));
  // Disconnecting removes /a's entry and leaves an empty servers object behind, as at the user
  // level.
  EXPECT_EQ(off["projects"]["/a"]["mcpServers"], Json::object());
  EXPECT_EQ(off["projects"]["/b"], before["projects"]["/b"]);
}
