// Editing the TOML client file: the exact text of every golden case, the
// refusals, and the statement lexer on the strings that fool a naive one.
#include <gtest/gtest.h>

#include "mcp/toml_edit.h"
#include "mcp_toml_cases.h"
#include "util/text.h"

using namespace glimwade;
using namespace glimwade::mcp;

namespace {
// The command comes from the shared golden cases, so the connected texts there and this entry
// agree.
const McpEntry kEntry{test::kTomlCommand, {}, {}};
const std::string kPath = "/h/.codex/config.toml";
}  // namespace

// Each golden case is run both ways. A case without a connected text must be refused only because
// mcp_servers is not a table, yet disconnecting that same file must succeed. Every connected
// result must come back unchanged when connected again.
TEST(McpTomlEdit, GoldenCases) {
  for (const auto& c : test::toml_cases()) {
    auto on = mcp_edit_toml(c.input, kPath, kEntry);
    if (c.connected) {
      ASSERT_TRUE(on) << c.what << ": " << on.error();
      EXPECT_EQ(*on, *c.connected) << c.what;
    } else {
      ASSERT_FALSE(on) << c.what;
      EXPECT_EQ(on.error(), kPath + ": mcp_servers is not a table; not changing it") << c.what;
    }
    auto off = mcp_edit_toml(c.input, kPath, std::nullopt);
    ASSERT_TRUE(off) << c.what << ": " << off.error();
    EXPECT_EQ(*off, *c.disconnected) << c.what;
    // Connecting twice gives the same text.
    if (on) {
      // Running connect on its own output checks that a second connect finds our table and
      // rewrites it in place, adding nothing.
      auto again = mcp_edit_toml(*on, kPath, kEntry);
      ASSERT_TRUE(again) << c.what << ": " << again.error();
      EXPECT_EQ(*again, *on) << c.what;
    }
  }
}

// Connecting and then disconnecting a file that held nothing of ours gives
// it back byte for byte: the blank line written before the new table goes
// with it, and comments and spacing around it stay.
TEST(McpTomlEdit, ConnectThenDisconnectGivesTheFileBack) {
  // These cover a comment after the last table, white-space-only lines, trailing blank lines, a
  // file with no final newline, CRLF endings, a file holding only three leading bytes, an empty
  // mcp_servers table and a lone comment.
  std::vector<std::string> inputs = {
      "[mcp_servers.other]\ncommand = \"x\"\n# args = [\"--old\"]\n[profiles]\nmodel = \"y\"\n",
      "[mcp_servers.other]\ncommand = \"x\"\n# args = [\"--old\"]\n\n# profiles\n[profiles]\n",
      "[mcp_servers.a]\ncommand = \"a\"\n  \n\t\n[b]\nk = 1\n",
      "x = 1\n\n\n",
      "[mcp_servers.a]\ncommand = \"a\"\n# the end",
      "[mcp_servers.a]\ncommand = \"a\"\n\n# the end\n",
      test::crlf("[mcp_servers.a]\ncommand = \"a\"\n\n# p\n[p]\n"),
      "\xEF\xBB\xBF",
      "[mcp_servers]\n",
      "# only a comment",
  };
  // Golden cases join only when connecting succeeds and the input mentions neither glimwade nor
  // vorle in any ASCII case. An entry of ours would be rewritten, and a former one dropped, so
  // neither could come back byte for byte.
  for (const auto& c : test::toml_cases())
    if (c.connected && c.input.find("glimwade") == std::string::npos &&
        test::lower_ascii(c.input).find("vorle") == std::string::npos)
      inputs.push_back(c.input);
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto on = mcp_edit_toml(input, kPath, kEntry);
    ASSERT_TRUE(on) << on.error();
    // Requiring a change rules out a round trip that passes only because connect did nothing.
    EXPECT_NE(*on, input);
    auto off = mcp_edit_toml(*on, kPath, std::nullopt);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(*off, input);
  }
}

// Our own entry as the user left it: Connect sets the command and the
// arguments, drops what keeps Codex from running it (`enabled = false`, the
// HTTP transport's keys) and keeps every other key, in whatever form the
// table is written.
TEST(McpTomlEdit, ConnectKeepsWhatTheUserAddedToOurEntry) {
  // The expected command as a TOML basic string, spliced into every connected text below.
  const std::string C = "\"" + test::kTomlCommand + "\"";
  // Each case keeps the table's form. An env sub-table stays a sub-table and an inline table is
  // edited inside its braces. With dotted keys, args lands right after an existing command, or
  // after the last glimwade key when there was none. CRLF and a missing final newline are kept.
  // enabled = false goes while enabled = true stays, and url, bearer_token_env_var and
  // http_headers go.
  struct Case {
    const char* what;
    std::string input, connected;
  } cases[] = {
      {"env sub-table, time-out, disabled, old arguments",
       "[mcp_servers.glimwade]\ncommand = \"/old/glimwade-mcp\"\nargs = [\"--old-flag\"]\nenabled = false\n"
       "startup_timeout_sec = 30\n\n[mcp_servers.glimwade.env]\nGLIMWADE_TOKEN = \"tok\"\n",
       "[mcp_servers.glimwade]\ncommand = " + C + "\nargs = []\nstartup_timeout_sec = 30\n\n"
       "[mcp_servers.glimwade.env]\nGLIMWADE_TOKEN = \"tok\"\n"},
      {"set up for HTTP, no command",
       "[mcp_servers.glimwade]\nurl = \"http://127.0.0.1:9/mcp\"\nenv = { A = \"1\" } # mine\nbearer_token_env_var = \"T\"\n"
       "http_headers = { X = \"y\" }\nenabled = true\n",
       "[mcp_servers.glimwade]\ncommand = " + C + "\nargs = []\nenv = { A = \"1\" } # mine\nenabled = true\n"},
      {"an inline table in the servers table",
       "[mcp_servers]\nglimwade = { command = \"/old\", enabled = false, env = { T = \"x\" } }\n",
       "[mcp_servers]\nglimwade = { command = " + C + ", args = [], env = { T = \"x\" } }\n"},
      {"dotted keys at the root",
       "mcp_servers.glimwade.command = \"/old\"\nmcp_servers.glimwade.startup_timeout_sec = 5\n",
       "mcp_servers.glimwade.command = " + C + "\nmcp_servers.glimwade.args = []\nmcp_servers.glimwade.startup_timeout_sec = 5\n"},
      {"dotted keys in the servers table", "[mcp_servers]\nglimwade.env.T = \"x\"\n",
       "[mcp_servers]\nglimwade.env.T = \"x\"\nglimwade.command = " + C + "\nglimwade.args = []\n"},
      {"CRLF, the header's body the last line without a line ending",
       test::crlf("[mcp_servers.glimwade]\ntool_timeout_sec = 9\nenabled = false"),
       test::crlf("[mcp_servers.glimwade]\ncommand = " + C + "\nargs = []\ntool_timeout_sec = 9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto on = mcp_edit_toml(c.input, kPath, kEntry);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(*on, c.connected);
    // A second connect must return its input, so rewriting in any of these forms settles after one
    // pass.
    auto again = mcp_edit_toml(*on, kPath, kEntry);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *on);
  }
}

TEST(McpTomlEdit, EntryTextEscapesWhatTomlNeeds) {
  McpEntry e{"/a \"b\"\\c\t\x01/caf\xC3\xA9", {"x", "y z"}, {}};
  auto t = mcp_edit_toml("", "config.toml", e);
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, "[mcp_servers.glimwade]\ncommand = \"/a \\\"b\\\"\\\\c\\t\\u0001/caf\xC3\xA9\"\nargs = [\"x\", \"y z\"]\n");
  // Parsing the written text back and reading the command checks that the escapes decode to
  // exactly the original bytes.
  auto values = parse_toml_values(*t);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->at_path("mcp_servers.glimwade.command").value<std::string>(), e.command);
}

// A duplicate key, an unterminated header and a duplicated table are refused whether connecting or
// not. Only the line is pinned; the column number is left open.
TEST(McpTomlEdit, InvalidTomlIsRefusedWithLineAndColumn) {
  struct Case {
    std::string text, where;
  } cases[] = {
      {"a = 1\na = 2\n", "at line 2 column "},
      {"[mcp_servers.x\ncommand = \"x\"\n", "at line 1 column "},
      {"[a]\n[a]\n", "at line 2 column "},
  };
  for (const auto& c : cases) {
    for (bool connect : {true, false}) {
      auto r = mcp_edit_toml(c.text, kPath, connect ? std::optional(kEntry) : std::nullopt);
      ASSERT_FALSE(r) << c.text;
      // rfind with position 0 can only match at the start, so this is a prefix check.
      EXPECT_EQ(r.error().rfind(kPath + " is not valid TOML (", 0), 0u) << r.error();
      EXPECT_NE(r.error().find(c.where), std::string::npos) << r.error();
      EXPECT_TRUE(ends_with(r.error(), "); not changing it")) << r.error();
    }
  }
}

TEST(McpTomlEdit, LexerFindsEveryStatementAndItsKey) {
  std::string text =
      "\xEF\xBB\xBF# c\n"
      "a.\"b.c\".'d' = \"\"\"x\n[not a header]\n\"\"\"\n"
      "\n"
      "[ t . \"u\\u0041\" ]  # h\n"
      "arr = [ 1, # one\n  [2, \"]\"], {x = 1} ,\n]\n"
      "[[ aot ]]\r\n"
      "d = 1979-05-27 07:32:00Z # when\n"
      "e = { f.g = 'h}', i = [1,2] }";
  auto st = lex_toml(text);
  ASSERT_TRUE(st) << st.error();
  using K = TomlStatement::Kind;
  struct Want {
    K kind;
    KeyPath path;
  } want[] = {
      {K::Comment, {}},  {K::KeyValue, {"a", "b.c", "d"}}, {K::Blank, {}},
      {K::Table, {"t", "uA"}}, {K::KeyValue, {"t", "uA", "arr"}}, {K::ArrayTable, {"aot"}},
      {K::KeyValue, {"aot", "d"}}, {K::KeyValue, {"aot", "e"}},
  };
  ASSERT_EQ(st->size(), std::size(want));
  // The three leading bytes belong to no statement, so the first statement begins at 3. From there
  // each statement must start where the previous one ended, and the last must end at text.size()
  // even without a final newline.
  size_t at = 3;
  for (size_t i = 0; i < st->size(); ++i) {
    EXPECT_EQ((*st)[i].kind, want[i].kind) << i;
    EXPECT_EQ((*st)[i].path, want[i].path) << i;
    EXPECT_EQ((*st)[i].begin, at) << i << " statements cover the text without gaps";
    at = (*st)[i].end;
  }
  EXPECT_EQ(at, text.size());
  // value_begin of the last statement points at its inline table. The split gives the dotted key
  // f.g, and for i a span covering exactly "i = [1,2]", without the comma or surrounding spaces.
  auto entries = lex_inline_table(text, st->back().value_begin);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].key, (KeyPath{"f", "g"}));
  EXPECT_EQ(text.substr((*entries)[1].begin, (*entries)[1].end - (*entries)[1].begin), "i = [1,2]");
}
