// The TOML client-file edit checked against an independent reader: every
// golden case and many generated documents (comments, blank lines, every
// string form, servers in every layout, LF and CRLF) are connected and
// disconnected; Python's tomllib reads each result and compares it value
// for value with what was meant, and the lines outside the edit with the
// input's.
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "mcp/toml_edit.h"
#include "mcp_toml_cases.h"
#include "platform/process.h"
#include "test_env.h"

using namespace glimwade;
using namespace glimwade::mcp;

namespace {

// The entry every edit connects; its command also goes into each manifest row so the checker knows
// what a connected entry must hold.
const McpEntry kEntry{test::kTomlCommand, {}, {}};

// A small generator of valid TOML documents shaped like a client file.
class DocGenerator {
 public:
  // A fixed seed makes the same sequence of documents on every run, so a failing document can be
  // found again by its index.
  explicit DocGenerator(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::vector<std::string> servers;
    // Each candidate name is kept with a 40 percent chance, so a document may have no servers at
    // all; the quoted name exercises a quoted key.
    for (const char* name : {"a", "b", "vorle", "Vorle", "glimwade", "\"quoted key\"", "tool-x", "old"})
      if (chance(40)) servers.push_back(name);
    // Each server's layout: 0 header table, 1 inline in [mcp_servers], 2 dotted in [mcp_servers], 3 dotted at the root.
    bool root_dotted = chance(20);
    std::vector<std::pair<std::string, int>> layout;
    // When root_dotted is drawn, each server is either dotted at the root (3) or a header table
    // (0), so none needs the [mcp_servers] header; otherwise pick(3) gives layouts 0, 1 or 2.
    for (auto& s : servers) layout.push_back({s, root_dotted ? (chance(50) ? 3 : 0) : pick(3)});
    bool needs_header = std::any_of(layout.begin(), layout.end(), [](auto& l) { return l.second == 1 || l.second == 2; });

    // The root stays ahead of the shuffled chunks because its keys belong to no header.
    std::vector<std::string> chunks;  // blocks that each begin with a header (the first is the root)
    std::string root = trivia() + "model = " + string_value("o3") + "\n" + trivia();
    // A multi-line array with a comment and a trailing comma between its strings.
    if (chance(50)) root += "approval = [" + string_value("x") + ", # c\n  " + string_value("y") + ",\n]\n";
    if (chance(30)) root += "when = 1979-05-27 07:32:00Z\nratio = 0.5\nn = -12\nok = true\n";
    for (auto& [name, how] : layout)
      if (how == 3) root += "mcp_servers." + name + ".command = " + command_value(name) + "\n" + trivia();
    // An inline table whose string holds a closing brace.
    if (chance(40)) root += "tbl = { a = 1, b = " + string_value("z}") + " }\n";
    // A multi-line literal string whose lines look like a header and a comment but are only text,
    // and an inline-table array with a bracket inside a string.
    if (chance(30)) root += "notes = '''\n[mcp_servers.vorle]\n# not a comment\n'''\nlist = [{ x = 1 }, { y = \"]\" }]\n";

    std::string servers_header;
    // The header also appears, with 20 percent chance, when no server is inline or dotted under
    // it, which gives an empty [mcp_servers] table.
    if (needs_header || chance(20)) {
      servers_header = trivia() + "[mcp_servers]\n";
      for (auto& [name, how] : layout) {
        if (how == 1)
          servers_header += name + " = { command = " + command_value(name) + ", args = [" + args_value(name) + "]" +
                            (name == "glimwade" && chance(50) ? ", enabled = false, tool_timeout_sec = 9" : "") + " }\n";
        if (how == 2)
          servers_header += name + ".command = " + command_value(name) + "\n" + name + ".args = [" + args_value(name) + "]\n";
      }
      chunks.push_back(servers_header);
    }
    for (auto& [name, how] : layout) {
      if (how != 0) continue;
      chunks.push_back(trivia() + "[mcp_servers." + name + "]" + (chance(20) ? " # server" : "") + "\ncommand = " +
                       command_value(name) + "\n" + (chance(70) ? "args = [" + args_value(name) + "]\n" : "") +
                       (name == "glimwade" ? own_extras() : "") + trivia());
      // An optional env subtable follows its server's chunk before shuffling.
      if (chance(30)) chunks.push_back(trivia() + "[mcp_servers." + name + ".env]\nKEY = " + string_value("v") + "\n");
    }
    for (const char* other : {"profiles.x", "profiles.y", "history", "tui"})
      if (chance(40)) chunks.push_back(trivia() + "[" + other + "]\nk = " + string_value("v") + "\n" + trivia());
    // After the shuffle a subtable may come before its parent; any shape that is not valid TOML is
    // skipped by the test.
    std::shuffle(chunks.begin(), chunks.end(), rng_);
    std::string doc = root;
    for (auto& c : chunks) doc += c;
    if (chance(30)) doc = test::crlf(doc);
    // Removes the final line ending, two bytes when it is CRLF: "k\r\n" becomes "k", while "k\n"
    // loses one byte.
    if (chance(20) && !doc.empty() && doc.back() == '\n') doc.erase(doc.size() - (doc.size() > 1 && doc[doc.size() - 2] == '\r' ? 2 : 1));
    return doc;
  }

 private:
  // Draws 0 to 99, so chance(40) is true for 40 of the 100 values.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  // pick(3) yields 0, 1 or 2.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // What a user may have added to our own table.
  std::string own_extras() {
    std::string t;
    if (chance(40)) t += "enabled = false\n";
    if (chance(40)) t += "startup_timeout_sec = 30\n";
    if (chance(20)) t += "url = " + string_value("http://127.0.0.1:9/mcp") + "\n";
    return t;
  }
  std::string trivia() {
    std::string t;
    // Zero to two lines, each blank or a comment holding header- and key-like text that must not
    // be read as TOML.
    for (int i = pick(3); i > 0; --i) t += chance(50) ? "\n" : "# note " + std::to_string(pick(100)) + " [x] = \"y\"\n";
    return t;
  }
  // The text in one of the TOML string forms.
  std::string string_value(const std::string& text) {
    // Five forms whose value is always exactly text: basic, literal, multi-line basic, multi-line
    // literal, and basic with every byte escaped.
    switch (pick(5)) {
      case 0: return toml_basic_string(text);
      case 1: return "'" + text + "'";
      // The newline right after the opening quotes is trimmed, and the line-ending backslash drops
      // the newline and spaces before the closing quotes.
      case 2: return "\"\"\"\n" + text + "\\\n   \"\"\"";
      case 3: return "'''" + text + "'''";
      default: {
        std::string out = "\"";
        for (char c : text) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned char>(c));
          out += buf;
        }
        return out + "\"";
      }
    }
  }
  std::string command_value(const std::string& name) {
    // "old" always, and "tool-x" half the time, get the /opt/bin command instead of a /usr/bin
    // one.
    if (name == "old" || (name == "tool-x" && chance(50))) return string_value("/opt/bin/VORLE-server");
    return string_value("/usr/bin/" + std::string(chance(50) ? "tool" : "t"));
  }
  std::string args_value(const std::string& name) {
    std::string a = string_value("--flag");
    if (name == "b" && chance(50)) a += ", " + string_value("C:\\x\\vorle.exe");
    return a;
  }
  std::mt19937 rng_;
};

// Collects one manifest row per edit; n numbers the files and is the count the checker must
// report.
struct Checked {
  nlohmann::json manifest = nlohmann::json::array();
  int n = 0;
};

void add_edit(Checked& c, const std::string& folder, const std::string& input, const std::string& output,
              const std::string& mode) {
  // n is incremented here, so rows and file names share one numbering.
  std::string base = folder + "/" + std::to_string(c.n++);
  test::write_text(base + ".in.toml", input);
  test::write_text(base + ".out.toml", output);
  c.manifest.push_back({{"input", base + ".in.toml"}, {"output", base + ".out.toml"}, {"mode", mode},
                        {"command", kEntry.command}});
}

// Passes only if python3 exits successfully and reports exactly c.n edits with none failed.
void run_checker(const Checked& c, const std::string& folder) {
  test::write_text(folder + "/manifest.json", c.manifest.dump());
  platform::Command cmd;
  cmd.program = "python3";
  cmd.args = {test::source_dir() + "/tests/process/mcp_toml_check.py", folder + "/manifest.json"};
  auto out = platform::output(cmd);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
  EXPECT_NE(out->stdout_text.find("checked " + std::to_string(c.n) + " edits, 0 failed"), std::string::npos)
      << out->stdout_text << out->stderr_text;
}

}  // namespace

TEST(McpTomlDifferential, GoldenCasesReadTheSameWithTomllib) {
  test::TempDir t;
  Checked c;
  for (const auto& tc : test::toml_cases()) {
    // A golden case may lack either expected output, in which case that mode is not checked.
    if (tc.connected) add_edit(c, t.path(), tc.input, *tc.connected, "connect");
    if (tc.disconnected) add_edit(c, t.path(), tc.input, *tc.disconnected, "disconnect");
  }
  run_checker(c, t.path());
}

TEST(McpTomlDifferential, GeneratedDocumentsKeepEveryOtherValue) {
  test::TempDir t;
  Checked c;
  const uint32_t seed = 20251214;
  DocGenerator gen(seed);
  int valid = 0;
  for (int i = 0; i < 300; ++i) {
    std::string doc = gen.document();
    // Unparsable documents are skipped; the check at the end keeps skipping from hiding a broken
    // generator.
    if (!parse_toml_values(doc)) continue;  // a shape the generator cannot make valid; counted below
    ++valid;
    auto on = mcp_edit_toml(doc, "config.toml", kEntry);
    ASSERT_TRUE(on) << "seed " << seed << " document " << i << ":\n" << doc << "\n" << on.error();
    add_edit(c, t.path(), doc, *on, "connect");
    // std::nullopt asks for the entry to be removed instead of written.
    auto off = mcp_edit_toml(doc, "config.toml", std::nullopt);
    ASSERT_TRUE(off) << "seed " << seed << " document " << i << ":\n" << doc << "\n" << off.error();
    add_edit(c, t.path(), doc, *off, "disconnect");
    // Disconnecting what was connected leaves no entry of ours.
    auto both = mcp_edit_toml(*on, "config.toml", std::nullopt);
    ASSERT_TRUE(both) << both.error();
    add_edit(c, t.path(), *on, *both, "disconnect");
  }
  // More than 250 of the 300 generated documents must parse.
  EXPECT_GT(valid, 250) << "the generator should make valid documents";
  run_checker(c, t.path());
}
