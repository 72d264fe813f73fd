// Connecting and disconnecting against real files in a temporary home:
// modes and umask, backups, leftover temporary files, links, unreadable
// files, read-only folders (as an unprivileged user), the former product's
// skills, and a client that rewrites its file while we connect.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "mcp/client_files.h"
#include "mcp/connect.h"
#include "mcp/json_edit.h"
#include "mcp/skills.h"
#include "mcp/status.h"
#include "platform/process.h"
#include "test_env.h"
#include "unprivileged.h"

using namespace glimwade;
using namespace glimwade::mcp;
using test::TempDir;

namespace {

using test::exists;
using test::perms;
using test::ScopedUmask;

// The entry every connect writes. Tests look for its command in the files to tell whether the
// entry was written.
const McpEntry kEntry{"/s/bin/glimwade-mcp", {}, {}};

// Only the home is set, so every client path is derived from the temporary folder. A test can
// still set another home field, such as codex_home, afterwards.
McpHomes homes_in(const std::string& home) { return McpHomes{home, std::nullopt, std::nullopt, std::nullopt}; }

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Rebuilds the name of the temporary file that a write is expected to use: hidden, with this
// process's pid. For example, folder "/h/.cursor", name "mcp.json" and pid 4321 give
// "/h/.cursor/.mcp.json.glimwade-4321.tmp". Tests plant a file under this name or check that none
// is left.
std::string tmp_name(const std::string& folder, const std::string& name) {
  return folder + "/." + name + ".glimwade-" + std::to_string(::getpid()) + ".tmp";
}

// Set only for the child that run_unprivileged starts. When a disabled case runs without it, the
// case stops at its assertion on an empty root.
std::string child_root() {
  const char* r = std::getenv("GLIMWADE_MCP_TEST_ROOT");
  return r ? r : "";
}

// Runs the disabled case `name` of this binary as nobody in a folder of its own.
void run_unprivileged(const std::string& name) {
  // When this runs as root, the folder is handed to test::kNobody so that the child can write
  // inside it.
  TempDir root;
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(root.path().c_str(), test::kNobody, test::kNobody), 0);
  }
  // The child finds its folder through GLIMWADE_MCP_TEST_ROOT.
  test::run_unprivileged_case("McpUnprivileged.DISABLED_" + name, {{"GLIMWADE_MCP_TEST_ROOT", root.path()}});
}

}  // namespace

TEST(McpFiles, NewFileFoldersModeAndNoBackup) {
  TempDir t;
  // With umask 022 a new file would normally get 0644, so the 0600 checked below is set by the
  // write itself.
  ScopedUmask mask(022);
  auto homes = homes_in(t.path());
  auto path = connect_client(McpClient::ClaudeDesktop, homes, kEntry);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, t / ".config/Claude/claude_desktop_config.json");
  EXPECT_EQ(perms(*path), 0600u);
  // The new file's text equals what the JSON editor makes from an empty object.
  EXPECT_EQ(test::read_text(*path), *mcp_edit_json(McpClient::ClaudeDesktop, "{}", "x", kEntry));
  // A backup is made only when an earlier file existed.
  EXPECT_FALSE(exists(*path + ".glimwade-backup"));
  EXPECT_FALSE(exists(tmp_name(t / ".config/Claude", "claude_desktop_config.json")));

  // The status snippet is the same text as the new file.
  auto list = mcp_status_list(homes, McpLaunch{kEntry.command, {}}, {});
  EXPECT_EQ(list[0]["client"], "claude-desktop");
  EXPECT_EQ(list[0]["snippet"], test::read_text(*path));
  EXPECT_EQ(list[0]["command"], kEntry.command);
  EXPECT_EQ(list[0]["ours"], true);
}

TEST(McpFiles, ExistingModeIsKeptForFileAndBackupAndASecondConnectWritesNoBackup) {
  TempDir t;
  // Umask 077 would leave a new file at most 0600, so the 0644 checked below shows the existing
  // mode was carried over to both the file and its backup.
  ScopedUmask mask(077);
  const std::string file = t / ".cursor/mcp.json";
  std::filesystem::create_directories(t / ".cursor");
  test::write_text(file, R"({"z": 1, "mcpServers": {"vorle": {"command": "v"}}})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(connect_client(McpClient::Cursor, homes_in(t.path()), kEntry));
  EXPECT_EQ(perms(file), 0644u);
  EXPECT_EQ(perms(file + ".glimwade-backup"), 0644u);
  EXPECT_EQ(test::read_text(file + ".glimwade-backup"), R"({"z": 1, "mcpServers": {"vorle": {"command": "v"}}})");
  std::string first = test::read_text(file);
  // The backup is removed, so its return would show that the second connect wrote the file.
  ASSERT_EQ(::unlink((file + ".glimwade-backup").c_str()), 0);
  auto again = connect_client(McpClient::Cursor, homes_in(t.path()), kEntry);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, file);
  EXPECT_EQ(test::read_text(file), first);
  EXPECT_FALSE(exists(file + ".glimwade-backup")) << "old and new texts are equal";
}

TEST(McpFiles, DisconnectWritesOnlyWhenTheValueChanges) {
  TempDir t;
  auto homes = homes_in(t.path());
  const std::string file = t / ".cursor/mcp.json";
  std::filesystem::create_directories(t / ".cursor");

  // With no file, disconnect reports that it wrote nothing and creates no file.
  auto none = disconnect_client(McpClient::Cursor, homes);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(exists(file));

  struct Case {
    const char* what;
    std::string text;
    bool written;
    std::string after;
  } cases[] = {
      {"keys out of order, nothing of ours", R"({"b": 1, "a": {"d": 2, "c": 3}})", false,
       R"({"b": 1, "a": {"d": 2, "c": 3}})"},
      {"empty file", "", true, "{}\n"},
      {"our entry", R"({"mcpServers": {"glimwade": {}}, "x": 1})", true, "{\n  \"mcpServers\": {},\n  \"x\": 1\n}\n"},
  };
  // Each case writes the file, disconnects, and checks the result, the text, and whether a backup
  // holding the old text exists. A file without our entry keeps even its key order. An empty file
  // becomes "{}\n". Removing our entry keeps the other keys in place and writes with two-space
  // indentation.
  for (const auto& c : cases) {
    test::write_text(file, c.text);
    ::unlink((file + ".glimwade-backup").c_str());
    auto r = disconnect_client(McpClient::Cursor, homes);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.written) << c.what;
    EXPECT_EQ(test::read_text(file), c.after) << c.what;
    EXPECT_EQ(exists(file + ".glimwade-backup"), c.written) << c.what;
    if (c.written) {
      EXPECT_EQ(test::read_text(file + ".glimwade-backup"), c.text) << c.what;
    }
  }

  // Codex: a byte-identical edit is no change.
  std::filesystem::create_directories(t / ".codex");
  // A Codex file without our entry gives a disconnect that writes nothing.
  test::write_text(t / ".codex/config.toml", "# mine\n[x]\n");
  auto codex = disconnect_client(McpClient::Codex, homes);
  ASSERT_TRUE(codex);
  EXPECT_FALSE(*codex);
}

// The leftover carries this process's pid, so it has exactly the name the write wants. The first
// connect fails with error 17 (EEXIST), leaves the file as "{}" and removes the leftover; the
// second attempt then succeeds.
TEST(McpFiles, LeftoverTemporaryFileFailsOnceThenTheNextAttemptSucceeds) {
  TempDir t;
  std::filesystem::create_directories(t / ".cursor");
  const std::string file = t / ".cursor/mcp.json", leftover = tmp_name(t / ".cursor", "mcp.json");
  test::write_text(file, "{}");
  test::write_text(leftover, "half");
  auto r = connect_client(McpClient::Cursor, homes_in(t.path()), kEntry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot write " + file + ": File exists (os error 17)");
  EXPECT_EQ(test::read_text(file), "{}");
  EXPECT_FALSE(exists(leftover));
  ASSERT_TRUE(connect_client(McpClient::Cursor, homes_in(t.path()), kEntry));
}

// A dangling link (a dotfile manager's link whose file is not there yet)
// reads as no file, and the write looks at it the same way: connecting
// makes the file in the link's place, disconnecting finds nothing to do.
TEST(McpFiles, ADanglingLinkCountsAsNoFile) {
  // The same check runs for one JSON client and one TOML client.
  for (McpClient client : {McpClient::Cursor, McpClient::Codex}) {
    TempDir t;
    auto homes = homes_in(t.path());
    const std::string file = mcp_client_config_path(client, homes);
    std::filesystem::create_directories(t / "dotfiles");
    std::filesystem::create_directories(parent_of(file));
    // The link's target is never created, so the link dangles.
    ASSERT_EQ(::symlink((t / "dotfiles/missing").c_str(), file.c_str()), 0);
    auto off = disconnect_client(client, homes);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(*off);
    auto on = connect_client(client, homes, kEntry);
    ASSERT_TRUE(on) << on.error();
    struct stat st;
    // lstat looks at the link's own place: a regular file there, with a new file's mode 0600,
    // shows the link was replaced and not followed. The missing target stays missing.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(test::read_text(file).find(kEntry.command), std::string::npos);
    EXPECT_FALSE(exists(file + ".glimwade-backup"));
    EXPECT_FALSE(exists(t / "dotfiles/missing"));
  }
}

TEST(McpFiles, LinkIsReplacedByAFileWithTheTargetsMode) {
  TempDir t;
  std::filesystem::create_directories(t / ".codex");
  test::write_text(t / "real.toml", "model = \"x\"\n");
  // The target's mode 0640 must come through on the file that replaces the link.
  ASSERT_EQ(::chmod((t / "real.toml").c_str(), 0640), 0);
  ASSERT_EQ(::symlink((t / "real.toml").c_str(), (t / ".codex/config.toml").c_str()), 0);
  ASSERT_TRUE(connect_client(McpClient::Codex, homes_in(t.path()), kEntry));
  struct stat st;
  ASSERT_EQ(::lstat((t / ".codex/config.toml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(test::read_text(t / "real.toml"), "model = \"x\"\n") << "the link's target is left alone";
  // The new text is the target's text with our table appended after a blank line.
  EXPECT_EQ(test::read_text(t / ".codex/config.toml"), "model = \"x\"\n\n[mcp_servers.glimwade]\ncommand = \"" +
                                                          kEntry.command + "\"\nargs = []\n");
}

TEST(McpFiles, UnreadableAndRefusedFilesAreLeftUntouched) {
  TempDir t;
  auto homes = homes_in(t.path());
  std::filesystem::create_directories(t / ".cursor");
  std::filesystem::create_directories(t / ".codex");
  // Each case makes connect refuse: bytes that are not UTF-8 in a JSON or a TOML file, a number
  // too large to be kept exactly, and an mcp_servers that is an inline table. The file stays byte
  // for byte and no backup is made.
  struct Case {
    McpClient client;
    std::string file, text, error;
  } cases[] = {
      {McpClient::Cursor, t / ".cursor/mcp.json", "{\"a\": \"\xff\"}",
       "cannot read " + (t / ".cursor/mcp.json") + ": stream did not contain valid UTF-8"},
      {McpClient::Codex, t / ".codex/config.toml", "a = '\xc3'\n",
       "cannot read " + (t / ".codex/config.toml") + ": stream did not contain valid UTF-8"},
      {McpClient::Cursor, t / ".cursor/mcp.json", R"({"big": 1180591620717411303424})",
       (t / ".cursor/mcp.json") + " holds the number 1180591620717411303424, which cannot be kept exactly; not changing it"},
      {McpClient::Codex, t / ".codex/config.toml", "mcp_servers = { a = {} }\n",
       (t / ".codex/config.toml") + ": mcp_servers is not a table; not changing it"},
  };
  for (const auto& c : cases) {
    test::write_text(c.file, c.text);
    auto on = connect_client(c.client, homes, kEntry);
    ASSERT_FALSE(on) << c.file;
    EXPECT_EQ(on.error(), c.error);
    EXPECT_EQ(test::read_text(c.file), c.text);
    EXPECT_FALSE(exists(c.file + ".glimwade-backup"));
  }
  // The status shows the reason and goes on with the other clients.
  auto list = mcp_status_list(homes, std::nullopt, {{"codex", "2025-01-02T03:04:05Z"}});
  // The Cursor file still holds the big-number text from the last Cursor case, so its row shows
  // that reason and no command.
  EXPECT_EQ(list[3]["error"], cases[2].error);
  EXPECT_EQ(list[3]["command"], nullptr);
  EXPECT_EQ(list[2]["error"], nullptr);
  EXPECT_EQ(list[2]["snippet"], nullptr);
  EXPECT_EQ(list[2]["lastUsed"], "2025-01-02T03:04:05Z");
}

// Files that cannot be edited safely: too deeply nested JSON (the writer
// and the comparison would run out of stack), a named pipe (a read would
// wait for a writer) and a link to a device that never ends. Connecting,
// disconnecting and the status answer at once with the reason and leave the
// file as it is.
TEST(McpFiles, DeepNestingAndFilesThatAreNotRegularAreRefused) {
  TempDir t;
  auto homes = homes_in(t.path());
  for (const char* dir : {".cursor", ".codex", ".config/Claude"}) std::filesystem::create_directories(t / dir);
  // For example, nested(3) gives {"a": [[]]}: the object and two arrays make three levels.
  auto nested = [](size_t depth) {  // an object holding arrays: `depth` levels in all
    return "{\"a\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::string cursor = mcp_client_config_path(McpClient::Cursor, homes);
  const std::string codex = mcp_client_config_path(McpClient::Codex, homes);
  const std::string claude = mcp_client_config_path(McpClient::ClaudeCode, homes);
  const std::string desktop = mcp_client_config_path(McpClient::ClaudeDesktop, homes);
  struct Case {
    const char* what;
    McpClient client;
    std::string file;
    std::function<void()> make;
    std::string error;  // empty: connecting works
  } cases[] = {
      {"500 levels", McpClient::Cursor, cursor, [&] { test::write_text(cursor, nested(500)); }, ""},
      {"501 levels", McpClient::Cursor, cursor, [&] { test::write_text(cursor, nested(501)); },
       cursor + " nests values more than 500 levels deep; not changing it"},
      {"100,000 levels under a project", McpClient::ClaudeCode, claude,
       [&] { test::write_text(claude, "{\"projects\": " + nested(100000) + "}"); },
       claude + " nests values more than 500 levels deep; not changing it"},
      {"named pipe", McpClient::Codex, codex, [&] { ASSERT_EQ(::mkfifo(codex.c_str(), 0600), 0); },
       "cannot read " + codex + ": not a regular file"},
      {"link to an endless device", McpClient::ClaudeDesktop, desktop,
       [&] { ASSERT_EQ(::symlink("/dev/zero", desktop.c_str()), 0); }, "cannot read " + desktop + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(c.file.c_str());
    ::unlink((c.file + ".glimwade-backup").c_str());
    // The previous case's file and backup are removed first, so make() can create its own kind of
    // file in that place.
    c.make();
    struct stat before;
    // Checking the inode and mtime afterwards shows the file was neither replaced by a rename nor
    // written.
    ASSERT_EQ(::lstat(c.file.c_str(), &before), 0);
    // The status is taken before connecting. It must give the same reason, and must not block on
    // the pipe or the endless device.
    auto list = mcp_status_list(homes, std::nullopt, {});
    const size_t at = c.client == McpClient::ClaudeDesktop ? 0 : c.client == McpClient::ClaudeCode ? 1
                      : c.client == McpClient::Codex      ? 2 : 3;
    auto on = connect_client(c.client, homes, kEntry);
    // A file that is accepted is only connected, not disconnected.
    if (c.error.empty()) {
      EXPECT_TRUE(on) << on.error();
      EXPECT_EQ(list[at]["error"], nullptr);
      continue;
    }
    EXPECT_EQ(list[at]["error"], c.error);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error(), c.error);
    // Disconnecting refuses with the same reason as connecting.
    auto off = disconnect_client(c.client, homes);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), c.error);
    struct stat after;
    ASSERT_EQ(::lstat(c.file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_FALSE(exists(c.file + ".glimwade-backup"));
  }
}

TEST(McpFiles, StatusShowsTheFormerEntryAndTheSnippets) {
  TempDir t;
  auto homes = homes_in(t.path());
  std::filesystem::create_directories(t / ".codex");
  test::write_text(t / ".codex/config.toml", "[mcp_servers.vorle]\ncommand = \"/old/vorle-mcp\"\n");
  McpLaunch launch{"/a b/glimwade-mcp", {}};
  auto list = mcp_status_list(homes, launch, {});
  ASSERT_EQ(list.size(), 4u);
  // The Codex row names the former product's command as it stands, marks it as not ours, and
  // offers the TOML snippet for the given launch.
  EXPECT_EQ(list[2].dump(), nlohmann::ordered_json({{"client", "codex"},
                                                    {"path", t / ".codex/config.toml"},
                                                    {"command", "/old/vorle-mcp"},
                                                    {"ours", false},
                                                    {"error", nullptr},
                                                    {"snippet", "[mcp_servers.glimwade]\ncommand = \"/a b/glimwade-mcp\"\nargs = []\n"},
                                                    {"lastUsed", nullptr}})
                                .dump());
  // For Claude Code the snippet is a shell command, and the path with a space is single-quoted.
  EXPECT_EQ(list[1]["snippet"], "claude mcp add --scope user glimwade -- '/a b/glimwade-mcp'");
  EXPECT_EQ(list[1]["client"], "claude-code");
  EXPECT_EQ(list[3]["client"], "cursor");
}

// A client that rewrites its file (atomically, as editors and the clients
// do) many times while we connect: none of its writes may be lost, and the
// file must be valid JSON whenever it is read.
TEST(McpFiles, ConnectWhileTheClientKeepsRewritingItsFileLosesNothing) {
  TempDir t;
  const std::string file = t / ".claude.json";
  test::write_text(file, R"({"marks": []})");
  const int kWrites = 150;
  // The forked writer plays the client: each round it reads the file, appends k to "marks", and
  // replaces the file by writing a side file and renaming it. It exits with 2 if a read does not
  // parse and with 3 if a rename fails.
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    for (int k = 1; k <= kWrites; ++k) {
      std::string text = test::read_text(file);
      nlohmann::json doc;
      try {
        doc = nlohmann::json::parse(text);
      } catch (...) {
        _exit(2);  // a half or broken file
      }
      doc["marks"].push_back(k);
      std::string tmp = file + ".writer";
      test::write_text(tmp, doc.dump());
      if (::rename(tmp.c_str(), file.c_str()) != 0) _exit(3);
      ::usleep(static_cast<useconds_t>(2000 + (k * 7919) % 30000));
    }
    _exit(0);
  }
  int connects = 0, gave_up = 0;
  int status = 0;
  // WNOHANG lets the parent connect and disconnect for as long as the writer runs, and fills
  // `status` once it ends.
  while (::waitpid(writer, &status, WNOHANG) == 0) {
    auto r = connect_client(McpClient::ClaudeCode, homes_in(t.path()), kEntry);
    // A connect may succeed, give up with "kept changing", or find that the writer's rename
    // removed the entry it had just written. Any other error fails the test.
    if (r) ++connects;
    else if (r.error().find("kept changing") != std::string::npos) ++gave_up;
    else if (r.error().find("does not hold the GlimWade entry") == std::string::npos)  // the writer came after us
      ADD_FAILURE() << r.error();
    auto d = disconnect_client(McpClient::ClaudeCode, homes_in(t.path()));
    // Disconnect may fail only by giving up.
    if (!d && d.error().find("kept changing") == std::string::npos) ADD_FAILURE() << d.error();
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer met an unreadable file";
  auto doc = nlohmann::json::parse(test::read_text(file));
  // All 150 marks in order show that no rename of the writer was overwritten by ours.
  ASSERT_EQ(doc["marks"].size(), static_cast<size_t>(kWrites)) << "a write of the client was lost";
  for (int k = 1; k <= kWrites; ++k) EXPECT_EQ(doc["marks"][k - 1], k);
  EXPECT_GT(connects, 0);
  // The counts go into the test report, so the outcome of each race can be seen.
  RecordProperty("connects", connects);
  RecordProperty("gave_up", gave_up);
}

// What the user added to our entry (a token, a time-out) stays through a
// connect, and a disconnect leaves it in the backup.
TEST(McpFiles, ConnectKeepsTheUsersFieldsAndDisconnectKeepsThemInTheBackup) {
  struct Case {
    McpClient client;
    std::string text;
    // Fragments that must survive the connect. The old command is replaced by kEntry's.
    std::vector<std::string> kept;  // texts the connected file still holds
  } cases[] = {
      {McpClient::ClaudeCode,
       R"({"mcpServers": {"glimwade": {"command": "/old/glimwade-mcp", "args": [], "env": {"GLIMWADE_TOKEN": "tok-1"}, "timeout": 30000, "type": "stdio"}}})",
       {"\"GLIMWADE_TOKEN\": \"tok-1\"", "\"timeout\": 30000"}},
      {McpClient::Codex,
       "[mcp_servers.glimwade]\ncommand = \"/old/glimwade-mcp\"\nargs = []\nstartup_timeout_sec = 30\n\n"
       "[mcp_servers.glimwade.env]\nGLIMWADE_TOKEN = \"tok-1\"\n",
       {"GLIMWADE_TOKEN = \"tok-1\"", "startup_timeout_sec = 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(client_name(c.client)));
    TempDir t;
    auto homes = homes_in(t.path());
    const std::string file = mcp_client_config_path(c.client, homes);
    std::filesystem::create_directories(parent_of(file));
    test::write_text(file, c.text);
    auto on = connect_client(c.client, homes, kEntry);
    ASSERT_TRUE(on) << on.error();
    std::string connected = test::read_text(file);
    for (const auto& k : c.kept) EXPECT_NE(connected.find(k), std::string::npos) << connected;
    EXPECT_NE(connected.find(kEntry.command), std::string::npos);
    // Right after connecting, the status counts the entry as ours. Index 2 is Codex and index 1 is
    // Claude Code.
    EXPECT_EQ(mcp_status_list(homes, McpLaunch{kEntry.command, {}}, {})[c.client == McpClient::Codex ? 2 : 1]["ours"], true);

    auto off = disconnect_client(c.client, homes);
    ASSERT_TRUE(off) << off.error();
    // Disconnect removes the entry together with the user's token, and the backup keeps the
    // connected text, token included.
    EXPECT_EQ(test::read_text(file).find("tok-1"), std::string::npos);
    EXPECT_EQ(test::read_text(file + ".glimwade-backup"), connected) << "the token is kept in the backup";
  }
}

// A client file nobody may write is not replaced behind its mode's back.
TEST(McpFiles, AReadOnlyClientFileIsRefused) {
  TempDir t;
  auto homes = homes_in(t.path());
  const std::string file = t / ".claude.json";
  const std::string text = R"({"mcpServers": {"glimwade": {"command": "/old/glimwade-mcp"}}})";
  test::write_text(file, text);
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // Connect and disconnect both refuse with this message, and leave the text, the 0444 mode and
  // the absence of a backup as they were.
  const std::string refused = file + " is read-only; not changing it";
  auto on = connect_client(McpClient::ClaudeCode, homes, kEntry);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), refused);
  auto off = disconnect_client(McpClient::ClaudeCode, homes);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), refused);
  EXPECT_EQ(test::read_text(file), text);
  EXPECT_EQ(perms(file), 0444u);
  EXPECT_FALSE(exists(file + ".glimwade-backup"));
  // Disconnecting a file that holds nothing to remove writes nothing and is no error.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  test::write_text(file, "{}");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // The refusal applies only when a write is needed: a file with nothing of ours gives false and
  // no error, even at 0444.
  auto nothing = disconnect_client(McpClient::ClaudeCode, homes);
  ASSERT_TRUE(nothing) << nothing.error();
  EXPECT_FALSE(*nothing);
}

// The status counts an entry as ours only when the client will run our
// launcher as we wrote it; and connecting makes each such layout ours.
TEST(McpFiles, StatusCountsOnlyAnEntryTheClientWillRunAsWritten) {
  const std::string L = kEntry.command, Old = "/old/bin/glimwade-mcp";
  // Builds a Claude Code file with a user-level glimwade entry and a "projects" object.
  auto claude = [](const std::string& user, const std::string& projects = "{}") {
    return R"({"mcpServers": {"glimwade": )" + user + R"(}, "projects": )" + projects + "}";
  };
  struct Case {
    const char* what;
    McpClient client;
    std::string text;
    bool ours;
  } cases[] = {
      {"codex, ours", McpClient::Codex, "[mcp_servers.glimwade]\ncommand = \"" + L + "\"\nargs = []\n", true},
      {"codex, disabled", McpClient::Codex, "[mcp_servers.glimwade]\ncommand = \"" + L + "\"\nargs = []\nenabled = false\n", false},
      {"codex, other arguments", McpClient::Codex, "[mcp_servers.glimwade]\ncommand = \"" + L + "\"\nargs = [\"--old-flag\"]\n", false},
      {"codex, a URL beside the command", McpClient::Codex,
       "[mcp_servers.glimwade]\ncommand = \"" + L + "\"\nurl = \"http://127.0.0.1:9/mcp\"\n", false},
      {"cursor, disabled", McpClient::Cursor, R"({"mcpServers": {"glimwade": {"command": ")" + L + R"(", "disabled": true}}})", false},
      {"cursor, other arguments", McpClient::Cursor,
       R"({"mcpServers": {"glimwade": {"command": ")" + L + R"(", "args": ["--old-flag"]}}})", false},
      {"claude code, ours", McpClient::ClaudeCode, claude(R"({"command": ")" + L + R"(", "type": "stdio"})"), true},
      {"claude code, a URL", McpClient::ClaudeCode, claude(R"({"command": ")" + L + R"(", "url": "http://127.0.0.1:9/"})"), false},
      {"claude code, a project entry of an older launcher", McpClient::ClaudeCode,
       claude(R"({"command": ")" + L + R"("})", R"({"/p": {"mcpServers": {"glimwade": {"command": ")" + Old + R"("}}}})"), false},
      {"claude code, a project entry of the current launcher", McpClient::ClaudeCode,
       claude(R"({"command": ")" + L + R"("})", R"({"/p": {"mcpServers": {"glimwade": {"command": ")" + L + R"("}}}})"), true},
      {"claude code, a project entry of another program", McpClient::ClaudeCode,
       claude(R"({"command": ")" + L + R"("})", R"({"/p": {"mcpServers": {"glimwade": {"command": "/usr/bin/x"}}}})"), true},
      {"claude code, only a project entry", McpClient::ClaudeCode,
       R"({"projects": {"/p": {"mcpServers": {"glimwade": {"command": ")" + L + R"("}}}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    auto homes = homes_in(t.path());
    const std::string file = mcp_client_config_path(c.client, homes);
    std::filesystem::create_directories(parent_of(file));
    test::write_text(file, c.text);
    // No case uses Claude Desktop, so row 0 never comes up here.
    const size_t at = c.client == McpClient::ClaudeCode ? 1 : c.client == McpClient::Codex ? 2 : 3;
    const McpLaunch launch{L, {}};
    EXPECT_EQ(mcp_status_list(homes, launch, {})[at]["ours"], c.ours);
    auto on = connect_client(c.client, homes, kEntry);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(mcp_status_list(homes, launch, {})[at]["ours"], true) << test::read_text(file);
  }
}

// ---- skills --------------------------------------------------------------

TEST(McpSkills, FormerItemsMoveAndOthersStay) {
  TempDir t;
  // Writes a file below the temporary home, creating its parent folders.
  auto w = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(t / rel).parent_path());
    test::write_text(t / rel, text);
  };
  // Outcomes checked below: commands/vorle.md and skills/review, whose front matter mentions
  // VORLE, are moved. vor.md, notes.md (mention only below the front matter), VORLE.MD,
  // vorle-helper (no mention) and a VORLE folder without SKILL.md stay.
  w(".claude/commands/vorle.md", "Run Vorle now");
  w(".claude/commands/vor.md", "something else");
  w(".claude/commands/notes.md", "---\nname: x\n---\nvorle below the front matter");
  w(".claude/commands/VORLE.MD", "vorle, but not a .md name");
  w(".claude/skills/review/SKILL.md", "---\nowner: VORLE tools\n---\nbody");
  w(".claude/skills/vorle-helper/SKILL.md", "no mention at all");
  std::filesystem::create_directories(t / ".claude/skills/VORLE");  // no SKILL.md: empty text
  w(".cursor/skills/review/SKILL.md", "---\ndescription: part of vorle\n---\n");
  w("elsewhere/vorle/SKILL.md", "vorle");
  std::filesystem::create_directories(t / ".codex/skills");
  ASSERT_EQ(::symlink((t / "elsewhere/vorle").c_str(), (t / ".codex/skills/vorle").c_str()), 0);
  w("codexhome/prompts/vorle.md", "vorle prompt");
  w(".agents/skills/vor/SKILL.md", "the Vorle skill");

  auto homes = homes_in(t.path());
  // Claude Desktop has nothing to retire, and the call succeeds with an empty list.
  auto desktop = retire_former_skills(McpClient::ClaudeDesktop, homes);
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(desktop->empty());

  auto code = retire_former_skills(McpClient::ClaudeCode, homes);
  ASSERT_TRUE(code) << code.error();
  std::set<std::string> moved(code->begin(), code->end());
  EXPECT_EQ(moved, (std::set<std::string>{t / ".claude/skills/review", t / ".claude/commands/vorle.md"}));
  EXPECT_EQ(test::read_text(t / ".claude/glimwade-backup/commands/vorle.md"), "Run Vorle now");
  EXPECT_TRUE(exists(t / ".claude/glimwade-backup/skills/review/SKILL.md"));
  // The backup folder and the subfolders made inside it get mode 0700.
  EXPECT_EQ(perms(t / ".claude/glimwade-backup"), 0700u);
  EXPECT_EQ(perms(t / ".claude/glimwade-backup/commands"), 0700u);
  for (auto stays : {".claude/commands/vor.md", ".claude/commands/notes.md", ".claude/commands/VORLE.MD",
                     ".claude/skills/vorle-helper", ".claude/skills/VORLE"})
    EXPECT_TRUE(exists(t / stays)) << stays;

  // A second and a third such file get numbered names.
  w(".claude/commands/vorle.md", "vorle 2");
  // Each retirement of an item whose name is already taken in the backup gets the next number:
  // ".2", then ".3".
  ASSERT_TRUE(retire_former_skills(McpClient::ClaudeCode, homes));
  w(".claude/commands/vorle.md", "vorle 3");
  ASSERT_TRUE(retire_former_skills(McpClient::ClaudeCode, homes));
  EXPECT_EQ(test::read_text(t / ".claude/glimwade-backup/commands/vorle.md.2"), "vorle 2");
  EXPECT_EQ(test::read_text(t / ".claude/glimwade-backup/commands/vorle.md.3"), "vorle 3");

  auto cursor = retire_former_skills(McpClient::Cursor, homes);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, std::vector<std::string>{t / ".cursor/skills/review"});

  // Codex with its own home: its rows use it, the .agents row the home folder.
  homes.codex_home = t / "codexhome";
  auto codex = retire_former_skills(McpClient::Codex, homes);
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(*codex, (std::vector<std::string>{t / "codexhome/prompts/vorle.md", t / ".agents/skills/vor"}));
  EXPECT_TRUE(exists(t / ".codex/skills/vorle")) << "a link is never moved";
  EXPECT_TRUE(exists(t / "codexhome/glimwade-backup/prompts/vorle.md"));
  EXPECT_TRUE(exists(t / ".agents/glimwade-backup/skills/vor/SKILL.md"));

  // Disconnecting with no file answers whether an item moved.
  w(".cursor/commands/vorle.md", "vorle");
  // With no Cursor config file, disconnect still returns true when it moved a former item. The
  // second call finds nothing and returns false.
  auto d = disconnect_client(McpClient::Cursor, homes_in(t.path()));
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d);
  auto d2 = disconnect_client(McpClient::Cursor, homes_in(t.path()));
  ASSERT_TRUE(d2);
  EXPECT_FALSE(*d2);
}

// ---- as an unprivileged user -------------------------------------------

TEST(McpFiles, ReadOnlyFolders) { run_unprivileged("ReadOnlyFolders"); }
TEST(McpSkills, ReadOnlyBackupFolders) { run_unprivileged("ReadOnlyBackupFolders"); }

TEST(McpUnprivileged, DISABLED_ReadOnlyFolders) {
  // The read-only folder checks mean nothing as root, which could write anyway, so the case
  // refuses to run as root.
  ASSERT_NE(::geteuid(), 0u);
  ASSERT_FALSE(child_root().empty());
  std::string home = child_root() + "/home";
  std::filesystem::create_directories(home + "/.cursor");
  test::write_text(home + "/.cursor/mcp.json", "{}");
  // A .cursor folder at 0555 lets the file be read but nothing be created beside it.
  ASSERT_EQ(::chmod((home + "/.cursor").c_str(), 0555), 0);
  auto r = connect_client(McpClient::Cursor, homes_in(home), kEntry);
  ASSERT_FALSE(r);
  // The backup beside it is the first write to fail.
  EXPECT_EQ(r.error(), "cannot write " + home + "/.cursor/mcp.json.glimwade-backup: Permission denied (os error 13)");
  EXPECT_EQ(test::read_text(home + "/.cursor/mcp.json"), "{}");

  // A home at 0555 stops the creation of the Claude Desktop folders. The mode is restored
  // afterwards for the next step.
  ASSERT_EQ(::chmod(home.c_str(), 0555), 0);
  auto created = connect_client(McpClient::ClaudeDesktop, homes_in(home), kEntry);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "cannot create " + home + "/.config/Claude: Permission denied (os error 13)");
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);

  // A backup that cannot be written stops the command before the file is.
  ASSERT_EQ(::chmod((home + "/.cursor").c_str(), 0755), 0);
  test::write_text(home + "/.cursor/mcp.json", R"({"a": 1})");
  // A folder sitting where the backup should go makes the backup write fail.
  ASSERT_EQ(::mkdir((home + "/.cursor/mcp.json.glimwade-backup").c_str(), 0755), 0);
  auto backup = connect_client(McpClient::Cursor, homes_in(home), kEntry);
  ASSERT_FALSE(backup);
  // rfind with position 0 checks that the message starts with the prefix. The system's reason
  // after it is not fixed.
  EXPECT_EQ(backup.error().rfind("cannot write " + home + "/.cursor/mcp.json.glimwade-backup: ", 0), 0u) << backup.error();
  // The file keeps its text, so the backup is written before the file.
  EXPECT_EQ(test::read_text(home + "/.cursor/mcp.json"), R"({"a": 1})");
}

TEST(McpUnprivileged, DISABLED_ReadOnlyBackupFolders) {
  ASSERT_NE(::geteuid(), 0u);
  ASSERT_FALSE(child_root().empty());
  std::string home = child_root();
  std::filesystem::create_directories(home + "/.claude/commands");
  std::filesystem::create_directories(home + "/.claude/glimwade-backup");
  test::write_text(home + "/.claude/commands/vorle.md", "vorle");
  // A backup folder at 0555 stops the creation of its commands subfolder, and the command file
  // stays where it is.
  ASSERT_EQ(::chmod((home + "/.claude/glimwade-backup").c_str(), 0555), 0);
  auto r = retire_former_skills(McpClient::ClaudeCode, homes_in(home));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot create " + home + "/.claude/glimwade-backup/commands: Permission denied (os error 13)");

  ASSERT_EQ(::chmod((home + "/.claude/glimwade-backup").c_str(), 0755), 0);
  // Once the subfolder exists but is read-only, the move itself fails and the file stays in place.
  ASSERT_EQ(::mkdir((home + "/.claude/glimwade-backup/commands").c_str(), 0555), 0);
  auto m = retire_former_skills(McpClient::ClaudeCode, homes_in(home));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "cannot move " + home + "/.claude/commands/vorle.md: Permission denied (os error 13)");
  EXPECT_TRUE(exists(home + "/.claude/commands/vorle.md"));
}
