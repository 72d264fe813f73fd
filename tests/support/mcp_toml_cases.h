/*
 * Holds golden inputs and expected outputs for editing a TOML client configuration so that one
 * server table is connected or disconnected. Each TomlCase pairs an input with the exact text
 * expected after connecting and after disconnecting, or std::nullopt where that edit must be
 * refused. The helpers crlf, lower_ascii and open_end derive variant texts from plain ones.
 * kTomlBlock is the table that expected connect outputs insert whenever they add a new one.
 */
#pragma once
// Golden cases of the TOML client-file edit, shared by the unit test (exact
// text) and the differential test (an independent TOML reader).
#include <optional>
#include <string>
#include <vector>

namespace glimwade::test {

// Kept apart from the block so that cases updating an existing table in place can splice in just
// the command value while the table keeps its own header.
inline const std::string kTomlCommand = "/s/bin/glimwade-mcp";
inline const std::string kTomlBlock = "[mcp_servers.glimwade]\ncommand = \"/s/bin/glimwade-mcp\"\nargs = []\n";

// `what` labels the case; `connected` and `disconnected` are whole expected texts, not fragments,
// so every byte, blank lines included, counts.
struct TomlCase {
  const char* what;
  std::string input;
  std::optional<std::string> connected;     // none: refused
  std::optional<std::string> disconnected;  // none: refused
};

// Turns every \n into \r\n, so the CRLF cases are written once with plain line feeds; a text that
// already held \r\n would end up with \r\r\n.
inline std::string crlf(std::string s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// Lowers only ASCII A to Z, one byte at a time; every other byte, UTF-8 sequences included, passes
// through unchanged.
inline std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A block as it ends a text without a final line ending.
inline std::string open_end(std::string block) {
  // Drops the last character, which for kTomlBlock is its final \n; the block must not be empty,
  // since pop_back on an empty string is undefined.
  block.pop_back();
  return block;
}

// The expected outputs show the rules the edit keeps. A new table sits near the existing server
// entries, or is appended after a blank line when there are none. When the input lacks a final
// line ending, one is added before that blank line and the block then ends open: "model = \"o3\""
// becomes "model = \"o3\"\n\n" plus the block without its last \n. Line endings follow the input's
// style. Servers given as an array of tables, a number or an inline table refuse a connect. A
// disconnect still goes through and leaves the rest of the text as it was.
inline std::vector<TomlCase> toml_cases() {
  const std::string B = kTomlBlock;
  return {
      {"no file", "", B, ""},
      {"comments and tables around the servers",
       "# top\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\" # trailing\n\n# profiles\n[profiles.x]\nmodel = \"y\"\n",
       "# top\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\" # trailing\n\n" + B +
           "\n# profiles\n[profiles.x]\nmodel = \"y\"\n",
       "# top\nmodel = \"o3\"\n\n[mcp_servers.other]\ncommand = \"x\" # trailing\n\n# profiles\n[profiles.x]\nmodel = \"y\"\n"},
      {"no final line feed", "model = \"o3\"", "model = \"o3\"\n\n" + open_end(B), "model = \"o3\""},
      {"CRLF line endings", crlf("a = 1\n[mcp_servers.other]\ncommand = \"x\"\n"),
       crlf("a = 1\n[mcp_servers.other]\ncommand = \"x\"\n\n" + B), crlf("a = 1\n[mcp_servers.other]\ncommand = \"x\"\n")},
      {"CRLF without a final line ending", crlf("a = 1\nb = 2"), crlf("a = 1\nb = 2\n\n" + open_end(B)),
       crlf("a = 1\nb = 2")},
      {"ours updated in place, its env table elsewhere kept",
       "[mcp_servers.glimwade]\ncommand = \"/old\"\nargs = [\"--x\"]\n\n[other]\nk = 1\n\n[mcp_servers.glimwade.env]\nA = \"1\"\n",
       B + "\n[other]\nk = 1\n\n[mcp_servers.glimwade.env]\nA = \"1\"\n", "\n[other]\nk = 1\n"},
      {"ours between two servers stays there, its header as it was",
       "[mcp_servers.a]\ncommand = \"a\"\n\n# ours\n[mcp_servers.\"glimwade\"] # old\ncommand = \"/old\"\n\n[mcp_servers.b]\ncommand = \"b\"\n",
       "[mcp_servers.a]\ncommand = \"a\"\n\n# ours\n[mcp_servers.\"glimwade\"] # old\ncommand = \"" + kTomlCommand +
           "\"\nargs = []\n\n[mcp_servers.b]\ncommand = \"b\"\n",
       "[mcp_servers.a]\ncommand = \"a\"\n\n# ours\n\n[mcp_servers.b]\ncommand = \"b\"\n"},
      {"former tables removed, the comments above them kept",
       "[mcp_servers.a]\ncommand = \"a\"\n\n# the old one\n[mcp_servers.Vorle]\ncommand = \"v\"\n\n[mcp_servers.b]\n"
       "command = \"/opt/bin/vorle-server\"\n\n[profiles]\nx = 1\n",
       "[mcp_servers.a]\ncommand = \"a\"\n\n# the old one\n\n" + B + "\n[profiles]\nx = 1\n",
       "[mcp_servers.a]\ncommand = \"a\"\n\n# the old one\n\n[profiles]\nx = 1\n"},
      {"server tables scattered between other tables",
       "[mcp_servers.a]\ncommand = \"a\"\n[x]\nk = 1\n[mcp_servers.vorle]\ncommand = \"v\"\n[y]\nk = 2\n[mcp_servers.c]\n"
       "command = \"c\"\n[z]\nk = 3\n",
       "[mcp_servers.a]\ncommand = \"a\"\n[x]\nk = 1\n[y]\nk = 2\n[mcp_servers.c]\ncommand = \"c\"\n" + B +
           "[z]\nk = 3\n",
       "[mcp_servers.a]\ncommand = \"a\"\n[x]\nk = 1\n[y]\nk = 2\n[mcp_servers.c]\ncommand = \"c\"\n[z]\nk = 3\n"},
      {"array of servers", "[[mcp_servers]]\nname = \"x\"\n", std::nullopt, "[[mcp_servers]]\nname = \"x\"\n"},
      {"servers as a number", "mcp_servers = 3\n", std::nullopt, "mcp_servers = 3\n"},
      {"servers inline, ours first",
       "mcp_servers = { glimwade = { command = \"x\" }, other = { command = \"y\" } } # c\n", std::nullopt,
       "mcp_servers = { other = { command = \"y\" } } # c\n"},
      {"servers inline, ours last, a former one in the middle",
       "mcp_servers = {other={command=\"y\"},vorle={command=\"v\"} , glimwade.command=\"x\", glimwade.args=[]}\n",
       std::nullopt, "mcp_servers = {other={command=\"y\"}}\n"},
      {"servers inline, ours alone", "mcp_servers = { glimwade = {} }\n", std::nullopt, "mcp_servers = {}\n"},
      {"dotted keys at the root",
       "mcp_servers.x.command = \"a\"\nmcp_servers.vorle.command = \"v\"\nmodel = \"m\"\n\n[profiles]\n",
       "mcp_servers.x.command = \"a\"\nmodel = \"m\"\n\n" + B + "\n[profiles]\n",
       "mcp_servers.x.command = \"a\"\nmodel = \"m\"\n\n[profiles]\n"},
      {"dotted keys inside the servers table",
       "[mcp_servers]\nvorle.command = \"v\"\nvorle.args = [\"a\"]\nx.command = \"x\"\nglimwade = { command = \"g\" }\n",
       "[mcp_servers]\nx.command = \"x\"\nglimwade = { command = \"" + kTomlCommand + "\", args = [] }\n",
       "[mcp_servers]\nx.command = \"x\"\n"},
      {"former entries found through every string form",
       "[mcp_servers.a]\ncommand = \"/opt/\\u0076orle\"\n[mcp_servers.b]\ncommand = '/x/VORLE'\n[mcp_servers.c]\n"
       "command = \"\"\"/x/vo\\\n   rle\"\"\"\n[mcp_servers.d]\ncommand = '''\n/x/vorle-b'''\n[mcp_servers.e]\n"
       "command = \"n\"\nargs = [\n  \"a\", # one\n  '''b''',\n  \"\"\"/y/\\U00000056orle\"\"\",\n]\n"
       "[mcp_servers.keep]\ncommand = \"a ] [ # } { '''\"\nargs = ['''x\n]\"\"\" ''', \"\"\"y\\\"\"\"\"\"]\n",
       "[mcp_servers.keep]\ncommand = \"a ] [ # } { '''\"\nargs = ['''x\n]\"\"\" ''', \"\"\"y\\\"\"\"\"\"]\n\n" + B,
       "[mcp_servers.keep]\ncommand = \"a ] [ # } { '''\"\nargs = ['''x\n]\"\"\" ''', \"\"\"y\\\"\"\"\"\"]\n"},
      {"headers with spaces and quotes, sub-tables and arrays of tables",
       "# [mcp_servers.vorle] in a comment\n\n[ mcp_servers . vorle ]  # old\ncommand = \"v\"\n[[mcp_servers.vorle.tools]]\n"
       "name = \"t\"\n[[ \"mcp_servers\".'vorle'.tools ]]\nname = \"u\"\n\n[keep]\nwhen = 1979-05-27 07:32:00Z\n",
       "# [mcp_servers.vorle] in a comment\n\n[keep]\nwhen = 1979-05-27 07:32:00Z\n\n" + B,
       "# [mcp_servers.vorle] in a comment\n\n[keep]\nwhen = 1979-05-27 07:32:00Z\n"},
      {"a file without servers", "# only a comment\n[profiles]\nx = 1\n", "# only a comment\n[profiles]\nx = 1\n\n" + B,
       "# only a comment\n[profiles]\nx = 1\n"},
      {"header-like lines inside a multi-line string",
       "notes = \"\"\"\n[mcp_servers.vorle]\ncommand = 'x'\n\"\"\"\n[mcp_servers.vorle]\ncommand = \"v\"\n",
       "notes = \"\"\"\n[mcp_servers.vorle]\ncommand = 'x'\n\"\"\"\n\n" + B,
       "notes = \"\"\"\n[mcp_servers.vorle]\ncommand = 'x'\n\"\"\"\n"},
      {"ours defined only by its env sub-table",
       "model = \"o3\"\n\n# the token\n[mcp_servers.glimwade.env]\nTOKEN = \"t\"\n",
       "model = \"o3\"\n\n" + B + "\n# the token\n[mcp_servers.glimwade.env]\nTOKEN = \"t\"\n", "model = \"o3\"\n\n# the token\n"},
      {"ours defined only by sub-tables, after another server",
       "[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.glimwade.env]\nTOKEN = \"t\"\n[[mcp_servers.glimwade.tools]]\nname = \"x\"\n",
       "[mcp_servers.a]\ncommand = \"a\"\n" + B + "[mcp_servers.glimwade.env]\nTOKEN = \"t\"\n[[mcp_servers.glimwade.tools]]\nname = \"x\"\n",
       "[mcp_servers.a]\ncommand = \"a\"\n"},
      {"a servers header of its own", "[mcp_servers]\n\n[other]\n", "[mcp_servers]\n\n" + B + "\n[other]\n",
       "[mcp_servers]\n\n[other]\n"},
  };
}

}  // namespace glimwade::test
