// What another local account (nobody, through setpriv) can read of a run of
// the real application: nothing the web views stored, with the common umask
// 022 and a home that others may enter, neither what this run stored nor
// what an earlier run left open; and not the link GlimWade was opened with,
// from the process's command line, while it runs.
#include <sys/stat.h>

#include "app_test_util.h"
#include "unprivileged.h"

namespace glimwade::test::app {
namespace {

// The text as UTF-8 and as UTF-16 (the form local storage keeps it in).
bool holds(const std::string& body, const std::string& text) {
  std::string wide;
  for (char c : text) wide += std::string{c, '\0'};
  return body.find(text) != std::string::npos || body.find(wide) != std::string::npos;
}

// Run as nobody by the test below: every file under GLIMWADE_TEST_WALK_ROOT
// that this account can read is read; the ones holding GLIMWADE_TEST_WALK_TEXT
// must be exactly GLIMWADE_TEST_WALK_EXPECT (a file the user shared, which
// shows the walk reaches into the run's folders).
TEST(AppSecurityReadable, DISABLED_WhatAnotherAccountReads) {
  const char* root = std::getenv("GLIMWADE_TEST_WALK_ROOT");
  const char* text = std::getenv("GLIMWADE_TEST_WALK_TEXT");
  const char* expect = std::getenv("GLIMWADE_TEST_WALK_EXPECT");
  ASSERT_TRUE(root && text && expect);
  ASSERT_NE(::geteuid(), 0u) << "the walk must run as another account";
  std::vector<std::string> found;
  std::error_code ec;
  const auto options = std::filesystem::directory_options::skip_permission_denied;
  for (std::filesystem::recursive_directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && holds(read_or_empty(it->path()), text)) found.push_back(it->path());
  }
  EXPECT_EQ(found, std::vector<std::string>{expect});
}

void expect_other_account_reads_only(AppRun& run, const std::string& text, const std::string& shared) {
  run_unprivileged_case("AppSecurityReadable.DISABLED_WhatAnotherAccountReads",
                        {{"GLIMWADE_TEST_WALK_ROOT", run.root()},
                         {"GLIMWADE_TEST_WALK_TEXT", text},
                         {"GLIMWADE_TEST_WALK_EXPECT", shared}});
}

void write_file(const std::string& path, const std::string& body, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << body;
  ::chmod(path.c_str(), mode);
}

TEST(AppSecurityReadable, NothingThePagesStoredIsReadableByAnotherAccount) {
  // Folders others may enter, as the umask 022 makes them.
  ScopedEnv tmp("TMPDIR", "/tmp");
  ScopedUmask umask(022);
  AppRun run;
  for (const auto& dir : std::filesystem::recursive_directory_iterator(run.root()))
    if (dir.is_directory()) ::chmod(dir.path().c_str(), 0755);
  ::chmod(run.root().c_str(), 0755);
  const std::string text = "kept-by-the-engine-page-" + std::to_string(::getpid());
  // A file the user shares, and what an earlier run left open to others.
  const std::string shared = run.home() + "/shared.txt";
  write_file(shared, text, 0644);
  for (const char* earlier : {"data/glimwade/localstorage/earlier.localstorage", "cache/glimwade/WebKitCache/earlier"})
    write_file(run.root() + "/" + earlier, text, 0644);
  for (const char* dir : {"data/glimwade", "data/glimwade/localstorage", "cache/glimwade", "cache/glimwade/WebKitCache"})
    ::chmod((run.root() + "/" + dir).c_str(), 0755);

  run.set_env("GLIMWADE_FAKE_STORE", text);
  AppProcess app = run.launch();
  XDisplay x;
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  EXPECT_TRUE(eventually([&] { return !calls_named(started->engine.port, "page.stored").empty(); }, 30s))
      << "the engine page did not store its text\n"
      << run.app_stderr();
  {
    SCOPED_TRACE("while the app runs");
    expect_other_account_reads_only(run, text, shared);
  }
  run.end_with_sigterm(app);
  {
    SCOPED_TRACE("after the run");
    expect_other_account_reads_only(run, text, shared);
  }
}

// The command line of every process of the app's group, as nobody reads it.
std::string command_lines_as_nobody(pid_t group) {
  std::string all;
  for (const auto& p : live_processes()) {
    if (p.pgid != group) continue;
    platform::Command cmd;
    cmd.program = "setpriv";
    cmd.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "cat", "/proc/" + std::to_string(p.pid) + "/cmdline"};
    auto out = platform::output(cmd);
    if (out && out->status.success()) all += out->stdout_text + "\n";
  }
  return all;
}

TEST(AppSecurityReadable, TheLinkGlimWadeWasOpenedWithIsNotReadableByAnotherAccount) {
  const std::string code = "First-Launch_" + std::to_string(::getpid()) + "_code";
  const std::string second_code = "Later-Launch_" + std::to_string(::getpid()) + "_code";
  AppRun run;
  AppProcess app = run.launch({"glimwade://join/" + code});
  XDisplay x;
  ASSERT_TRUE(x.wait_app_window(app.pid())) << run.app_stderr();
  const std::string seen = command_lines_as_nobody(app.pid());
  EXPECT_NE(seen.find(glimwade_exe()), std::string::npos) << "the command line was not read: " << seen;
  EXPECT_EQ(seen.find(code), std::string::npos) << seen;

  // The link still reaches the engine page, and so does a later launch's.
  auto started = start_engine_from_setup_page(x, run, app);
  ASSERT_TRUE(started);
  AppProcess second = run.launch({"glimwade://join/" + second_code});
  EXPECT_EQ(second.wait_exit(15s), std::optional<int>(0)) << run.app_stderr();
  std::vector<Json> joins;
  EXPECT_TRUE(eventually(
      [&] {
        joins = calls_named(started->engine.port, "GW.team.takeJoin");
        return joins.size() >= 2;
      },
      15s, 100ms))
      << run.app_stderr();
  // The first launch's link waits for the engine page's load to end, so
  // either may come first.
  std::multiset<std::string> codes;
  for (const auto& j : joins) codes.insert(j["args"].dump());
  EXPECT_EQ(codes, (std::multiset<std::string>{Json::array({code}).dump(), Json::array({second_code}).dump()}));
  EXPECT_EQ(command_lines_as_nobody(app.pid()).find(code), std::string::npos);
  run.end_with_sigterm(app);
}

}  // namespace
}  // namespace glimwade::test::app
