// Engine layout, launcher scripts, search path, ports, logs and the page address.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine/engine.h"
#include "fake_host.h"
#include "test_env.h"

namespace glimwade {
namespace {

using test::FakeHost;
using test::ScopedEnv;
using test::TempDir;
namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A bundle laid out like the real one, in a temporary folder.
struct Bundle {
  // The TempDir is declared before the host, so it is built first and tmp.path() already exists
  // when FakeHost is constructed from it.
  TempDir tmp;
  FakeHost host{tmp.path()};
  Bundle() {
    // Each of the four pieces gets one byte of content; the tests delete one at a time to see
    // which piece engine_paths names as missing.
    for (const char* f : {"resources/glimwade-app/bin/glimwade.mjs", "resources/glimwade-app/server/main.mjs",
                          "resources/sidecar/launch.mjs", "node/node"}) {
      fs::create_directories(fs::path(tmp / f).parent_path());
      test::write_text(tmp / f, "x");
    }
  }
};

// With no config home, shim_dir sits under the host's data folder (tmp/data/bin); setting
// GLIMWADE_DESKTOP_CONFIG_HOME to tmp/x moves it to tmp/x/.glimwade-app/bin.
TEST(EnginePaths, ResolvesOverridesAndConfigHome) {
  Bundle b;
  ScopedEnv node("GLIMWADE_DESKTOP_NODE", (b.tmp / "node/node").c_str());
  ScopedEnv root("GLIMWADE_DESKTOP_ROOT", nullptr);
  ScopedEnv cfg("GLIMWADE_DESKTOP_CONFIG_HOME", nullptr);
  auto p = engine_paths(b.host);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->node, b.tmp / "node/node");
  EXPECT_EQ(p->root, b.tmp / "resources/glimwade-app");
  EXPECT_EQ(p->sidecar, b.tmp / "resources/sidecar");
  EXPECT_EQ(p->shim_dir, b.tmp / "data/bin");

  // cfg is still in scope here; this second ScopedEnv sets the variable again on top of it.
  ScopedEnv cfg2("GLIMWADE_DESKTOP_CONFIG_HOME", (b.tmp / "x").c_str());
  p = engine_paths(b.host);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->shim_dir, b.tmp / "x/.glimwade-app/bin");
}

// An empty override is not used as a path: the error ends in "/glimwade-node", so the lookup falls
// back to beside the running executable.
TEST(EnginePaths, EmptyNodeOverrideMeansBesideTheExecutable) {
  Bundle b;
  ScopedEnv node("GLIMWADE_DESKTOP_NODE", "");
  auto p = engine_paths(b.host);
  ASSERT_FALSE(p.ok());
  // The test binary has no glimwade-node beside it.
  EXPECT_TRUE(p.error().starts_with("Node is missing from the app bundle: ")) << p.error();
  EXPECT_TRUE(p.error().ends_with("/glimwade-node")) << p.error();
}

TEST(EnginePaths, FirstMissingPieceIsNamed) {
  struct Case {
    const char* remove;
    bool as_folder;
    std::string expected_suffix;
  };
  // The folder case replaces main.mjs with a directory and expects the same message, so only a
  // file at that path counts as present.
  const Case cases[] = {
      {"resources/glimwade-app/bin/glimwade.mjs", false, "GlimWade is missing from the app bundle: "},
      {"resources/glimwade-app/server/main.mjs", false, "the GlimWade server is missing from the app bundle: "},
      {"resources/glimwade-app/server/main.mjs", true, "the GlimWade server is missing from the app bundle: "},
      {"resources/sidecar/launch.mjs", false, "the sidecar launcher is missing from the app bundle: "},
  };
  for (const auto& c : cases) {
    Bundle b;
    ScopedEnv node("GLIMWADE_DESKTOP_NODE", (b.tmp / "node/node").c_str());
    fs::remove(b.tmp / c.remove);
    if (c.as_folder) fs::create_directories(b.tmp / c.remove);
    auto p = engine_paths(b.host);
    ASSERT_FALSE(p.ok()) << c.remove;
    // The full message is the fixed prefix followed by the absolute path of the piece that was
    // removed.
    EXPECT_EQ(p.error(), c.expected_suffix + (b.tmp / c.remove));
  }
  Bundle b;
  // Clearing the fake host's resource or data folder makes engine_paths fail before it checks any
  // file.
  b.host.resource_dir_.reset();
  EXPECT_TRUE(engine_paths(b.host).error().starts_with("no resource dir: "));
  Bundle c;
  c.host.data_dir_.reset();
  EXPECT_TRUE(engine_paths(c.host).error().starts_with("no app data dir: "));
}

TEST(NodeSearchPath, OrderRepeatsAndEmptyEntries) {
  struct Case {
    std::string first;
    std::optional<std::string> home;
    std::optional<std::string> inherited;
    std::string expected;
  };
  // First case traced: "/s/bin", then home plus "/.local/bin", then /opt/homebrew/bin and
  // /usr/local/bin, then the inherited /usr/bin; the empty entry and the repeats are dropped. In
  // the second case "/usr/local/bin/" and "/s//bin" match earlier entries by components, so they
  // go too. A colon inside first or home yields "".
  const Case cases[] = {
      // Empty entries (the working folder) are dropped; repeats by components.
      {"/s/bin", "/home/u", "/usr/bin:/usr/local/bin::/usr/bin",
       "/s/bin:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      {"/s/bin", std::nullopt, "/usr/local/bin/:/s//bin:/bin:", "/s/bin:/opt/homebrew/bin:/usr/local/bin:/bin"},
      {"/s/bin", "/home/u", std::nullopt, "/s/bin:/home/u/.local/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"/s:bin", "/home/u", "/usr/bin", ""},
      {"/s/bin", "/home/a:b", "/usr/bin", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(node_search_path_from(c.first, c.home, c.inherited), c.expected) << c.first << " " << c.expected;
}

TEST(ShellQuote, QuotesEveryPath) {
  EXPECT_EQ(shell_quote_path("/A/node"), "'/A/node'");
  EXPECT_EQ(shell_quote_path("/Users/x'y/n"), "'/Users/x'\\''y/n'");
  // Single quotes close, emit an escaped quote and reopen; the invalid byte 0xff comes out as the
  // UTF-8 replacement character EF BF BD.
  EXPECT_EQ(shell_quote_path(std::string("/a\xff") + "b"), "'/a\xEF\xBF\xBD" "b'");
}

TEST(ShimScripts, WritesSweepsAndKeepsUnchangedFiles) {
  TempDir tmp;
  // The fields are node, root, sidecar and shim_dir. A quote in the node path checks the quoting
  // in both scripts.
  EnginePaths p{"/opt/x'y/node", "/r/app", "/r/sidecar", tmp / "cfg/bin"};
  // The leftovers are a subfolder, a temporary file, a stale script and a dangling link.
  // Afterwards only the two scripts and the subfolder remain, so files and links are swept and
  // folders are kept.
  fs::create_directories(p.shim_dir + "/sub");
  test::write_text(p.shim_dir + "/node.tmp-glimwade", "left over");
  test::write_text(p.shim_dir + "/old-script", "old");
  fs::create_symlink("/nonexistent", p.shim_dir + "/link");

  ASSERT_TRUE(write_shim_scripts(p).ok());
  EXPECT_EQ(test::read_text(p.shim_dir + "/node"), "#!/bin/sh\nexec '/opt/x'\\''y/node' \"$@\"\n");
  EXPECT_EQ(test::read_text(p.shim_dir + "/glimwade-mcp"),
            "#!/bin/sh\n# GlimWade MCP server (stdio), written by the GlimWade desktop app.\n"
            "PATH='" + p.shim_dir + "':\"$PATH\"\nexport PATH\n"
            "exec '/opt/x'\\''y/node' '/r/app/bin/glimwade.mjs' mcp \"$@\"\n");
  // Freshly written scripts are owner-only executable.
  EXPECT_EQ(mode_of(p.shim_dir + "/node"), 0700u);
  EXPECT_EQ(mode_of(p.shim_dir + "/glimwade-mcp"), 0700u);
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(p.shim_dir)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"glimwade-mcp", "node", "sub"}));

  // Right content: left alone, its hand-set mode kept.
  ::chmod((p.shim_dir + "/node").c_str(), 0755);
  // The content already matches, so the file is not rewritten and the 0755 set by hand survives.
  ASSERT_TRUE(write_shim_scripts(p).ok());
  EXPECT_EQ(mode_of(p.shim_dir + "/node"), 0755u);
  // Wrong content: rewritten with 0700.
  test::write_text(p.shim_dir + "/node", "stale");
  ASSERT_TRUE(write_shim_scripts(p).ok());
  EXPECT_EQ(mode_of(p.shim_dir + "/node"), 0700u);
}

// Eight threads each write 40 times, cycling through eight node paths. Writers with different
// content therefore race on one folder, and none may fail or leave a temporary file behind.
TEST(ShimScripts, ConcurrentWritersAllSucceed) {
  TempDir tmp;
  std::vector<EnginePaths> variants;
  for (int i = 0; i < 8; ++i)
    variants.push_back({"/node" + std::to_string(i), "/r", "/s", tmp / "bin"});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i)
        if (!write_shim_scripts(variants[(t + i) % 8]).ok()) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The folder holds exactly the two scripts, each a whole script.
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(tmp / "bin")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"glimwade-mcp", "node"}));
  EXPECT_TRUE(test::read_text(tmp / "bin/node").ends_with("\"$@\"\n"));
}

// A regular file stands where the parent folder should be, so the folder cannot be created and the
// error names the folder's path.
TEST(ShimScripts, FolderThatCannotBeMadeIsReported) {
  TempDir tmp;
  test::write_text(tmp / "file", "x");
  EnginePaths p{"/n", "/r", "/s", tmp / "file/bin"};
  auto r = write_shim_scripts(p);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cannot create " + (tmp / "file/bin") + ": ")) << r.error();
}

TEST(PageTarget, SectionRule) {
  const std::string a = engine_address(4123);
  EXPECT_EQ(a, "http://127.0.0.1:4123/");
  struct Case {
    std::optional<std::string> section;
    bool used;
  };
  // Accepted: lowercase letters and hyphens, 1 to 24 characters. Rejected: 25 characters, empty,
  // capitals, digits, underscores, non-ASCII and no section, all of which give the bare address.
  const Case cases[] = {
      {"privacy", true},         {"mcp-clients", true},         {std::string(24, 'a'), true},
      {std::string(25, 'a'), false}, {"", false},              {"Privacy", false},
      {"sec1", false},           {"a_b", false},                {"caf\xC3\xA9", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine_page_target(a, c.section), c.used ? a + "?settings&sec=" + *c.section : a)
        << c.section.value_or("(none)");
}

TEST(FreePort, SkipsReservedAndReportsFailures) {
  // 4500, 4990 and 4721 are refused as reserved; 51234 is taken on the fourth call, which next
  // confirms.
  std::vector<uint16_t> offered{4500, 4990, 4721, 51234};
  size_t next = 0;
  set_port_source([&]() -> Result<uint16_t> { return offered[next++]; });
  auto p = find_free_port();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, 51234);
  EXPECT_EQ(next, 4u);

  int calls = 0;
  // A source that only ever offers a reserved port is tried 20 times before find_free_port gives
  // up.
  set_port_source([&]() -> Result<uint16_t> { ++calls; return uint16_t{4800}; });
  EXPECT_EQ(find_free_port().error(), "no free port outside the reserved ones");
  EXPECT_EQ(calls, 20);

  // An error from the source is passed on behind the prefix "no free port: ".
  set_port_source([]() -> Result<uint16_t> { return Err("Too many open files (os error 24)"); });
  EXPECT_EQ(find_free_port().error(), "no free port: Too many open files (os error 24)");

  // nullptr restores the real source; the port it returns must not be a reserved one.
  set_port_source(nullptr);
  auto real = find_free_port();
  ASSERT_TRUE(real.ok()) << real.error();
  EXPECT_FALSE(is_reserved_port(*real));
}

TEST(EngineLog, TailOfTwentyLines) {
  TempDir tmp;
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "line " + std::to_string(i) + "\r\n";
  test::write_text(tmp / "a.log", text);
  std::string expected;
  for (int i = 6; i <= 25; ++i) expected += (i > 6 ? "\n" : "") + std::string("line ") + std::to_string(i);
  EXPECT_EQ(engine_log_tail(tmp / "a.log"), expected);

  test::write_text(tmp / "b.log", "one\ntwo");
  EXPECT_EQ(engine_log_tail(tmp / "b.log"), "one\ntwo");
  // A file with an invalid UTF-8 byte gives "", the same as a missing file.
  test::write_text(tmp / "c.log", "ok\n\xff\n");
  EXPECT_EQ(engine_log_tail(tmp / "c.log"), "");
  EXPECT_EQ(engine_log_tail(tmp / "missing.log"), "");
}

TEST(EngineLog, RotationShiftsFourGenerations) {
  TempDir tmp;
  for (const char* n : {"engine.log", "engine.1.log", "engine.2.log", "engine.3.log", "engine.4.log", "engine.log.1"})
    test::write_text(tmp / n, n);
  // Each generation moves up one: engine.log to .1, .1 to .2 and .3 to .4, overwriting the old .4.
  // The stray engine.log.1 is deleted.
  rotate_engine_logs(tmp.path());
  EXPECT_FALSE(fs::exists(tmp / "engine.log"));
  EXPECT_FALSE(fs::exists(tmp / "engine.log.1"));
  EXPECT_EQ(test::read_text(tmp / "engine.1.log"), "engine.log");
  EXPECT_EQ(test::read_text(tmp / "engine.2.log"), "engine.1.log");
  EXPECT_EQ(test::read_text(tmp / "engine.4.log"), "engine.3.log");
  // Missing files are no obstacle.
  rotate_engine_logs(tmp / "nowhere");
}

TEST(EngineLog, FolderFollowsConfigHome) {
  TempDir tmp;
  FakeHost host(tmp.path());
  ScopedEnv cfg("GLIMWADE_DESKTOP_CONFIG_HOME", nullptr);
  // The log folder follows the same rule as the shim folder: host log dir by default, config home
  // plus "/.glimwade-app/logs" when set.
  EXPECT_EQ(*engine_log_dir(host), tmp / "logs");
  ScopedEnv cfg2("GLIMWADE_DESKTOP_CONFIG_HOME", "/tmp/x");
  EXPECT_EQ(*engine_log_dir(host), "/tmp/x/.glimwade-app/logs");
  host.log_dir_.reset();
  EXPECT_TRUE(engine_log_dir(host).error().starts_with("no log dir: "));
}

TEST(PersonKey, SixtyFourLowercaseHexAndFresh) {
  auto a = new_person_key();
  auto b = new_person_key();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  // Every character must be a lowercase hex digit; two keys made back to back must differ.
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace glimwade
