// The screenshot browser against the stand-in engine's browser.mjs with the
// machine's Node: the check and install runs, the preparation and its
// events, the commands, and cancelling a download. Every script run is
// logged by the script itself, so a test can count the runs and make sure
// that none of their processes is left.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "bridge/dispatcher.h"
#include "browser/commands.h"
#include "browser/preparation.h"
#include "browser/runs.h"
#include "engine/browser_status.h"
#include "capture.h"
#include "engine_fixture.h"

namespace glimwade::test {
namespace {

using namespace std::chrono_literals;
// The page that every host.invoke call in this file is made from.
const char* kSetupPage = "glimwade-app://localhost/index.html";
// The version that browser.mjs reports for an installed browser. Expected messages and status JSON
// are built from it.
const std::string kVersion = "131.0.6778.33";
// The first line of the failure text for a download that could not reach its server. Whole
// messages continue after a newline with the details.
const std::string kReach =
    "GlimWade could not reach the download server. Check the internet connection, then try again.";

// Polls `pred` every 20 ms until it holds or `t` has passed. One last try after the deadline still
// counts a condition that became true right at the end.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds t = 30s) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// One run as browser.mjs logs it: the kind of run and its process id.
struct ScriptRun {
  std::string what;  // "check", "install", "install-child"
  pid_t pid;
};

// Each test gets its own temporary directory, host and app state. Each ScopedEnv member sets a
// variable for the test's lifetime, or clears it when given nullptr.
class BrowserRuns : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeHost host{tmp.path()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  ScopedEnv node{"GLIMWADE_DESKTOP_NODE", node_exe().c_str()};
  ScopedEnv root{"GLIMWADE_DESKTOP_ROOT", nullptr};
  ScopedEnv config_home{"GLIMWADE_DESKTOP_CONFIG_HOME", nullptr};
  // browser.mjs appends one line per run to this file, and runs() parses it.
  ScopedEnv log{"GLIMWADE_FAKE_BROWSER_LOG", (tmp.path() + "/runs.log").c_str()};
  // An install leaves its marker in this directory, and check looks for it. Tests remove the
  // directory, or set the variable to "", to have no browser.
  ScopedEnv marker{"GLIMWADE_FAKE_BROWSER_DIR", (tmp.path() + "/marker").c_str()};
  // When this file exists, its content chooses the install outcome ahead of
  // GLIMWADE_FAKE_BROWSER_INSTALL.
  ScopedEnv outcome_file{"GLIMWADE_FAKE_BROWSER_INSTALL_FILE", (tmp.path() + "/outcome").c_str()};
  // Variables cleared in SetUp or set by set(). They are popped in TearDown.
  std::vector<std::unique_ptr<ScopedEnv>> knobs;

  void SetUp() override {
    // Clears every variable the script reads, so the caller's environment cannot change how it
    // behaves.
    for (const char* name : {"GLIMWADE_FAKE_BROWSER", "GLIMWADE_FAKE_BROWSER_CHECK_OUT", "GLIMWADE_FAKE_BROWSER_CHECK_ERR",
                             "GLIMWADE_FAKE_BROWSER_CHECK_MS", "GLIMWADE_FAKE_BROWSER_INSTALL",
                             "GLIMWADE_FAKE_BROWSER_INSTALL_ERR", "GLIMWADE_FAKE_BROWSER_INSTALL_EXIT",
                             "GLIMWADE_FAKE_BROWSER_STEPS", "GLIMWADE_FAKE_BROWSER_STEP_MS"})
      knobs.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    // The engine, with browser.mjs under sidecar/, is taken from the source tree's dev/engine.
    host.resource_dir_ = source_dir() + "/dev/engine";
    host.manage_state(state);
    // Registers the app commands for host.invoke. Default timings and an empty install slot keep
    // an earlier test's state from carrying over.
    serve_app_commands(host);
    set_timings(Timings{});
    clear_browser_install_slot();
  }

  void TearDown() override {
    // Waits up to a minute for preparations to end before looking at processes, since a
    // preparation that is still running may still have children.
    EXPECT_TRUE(eventually([] { return running_browser_preparations() == 0; }, 60s)) << "a preparation never ended";
    // Every logged run and every member of its group must be gone. The SIGKILL afterwards only
    // keeps a leftover from outliving the test.
    for (const auto& r : runs()) {
      EXPECT_FALSE(process_alive(r.pid)) << r.what << " left running: " << r.pid;
      EXPECT_FALSE(group_has_live_member(r.pid)) << "a process of the group of " << r.pid << " left running";
      ::kill(r.pid, SIGKILL);
    }
    // Reopens the child-group registry, which some tests close with stop_all, so the next test
    // starts with it open.
    child_groups().reopen();
    set_timings(Timings{});
    while (!knobs.empty()) knobs.pop_back();  // newest first, so each restores what it found
  }

  // Sets a variable for the rest of the test; TearDown restores what it replaced.
  void set(const char* name, const std::string& value) {
    knobs.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }

  // Parses runs.log. A line that is exactly a word and a pid, such as "check 1234", is a run; a
  // line with anything after the pid is a note and is skipped.
  std::vector<ScriptRun> runs() {
    std::vector<ScriptRun> out;
    std::ifstream f(tmp / "runs.log");
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream words(line);
      ScriptRun r;
      words >> r.what >> r.pid;
      std::string rest;
      if (words >> rest) continue;  // a note about a run, not a run
      out.push_back(r);
    }
    return out;
  }
  size_t count(const std::string& what) {
    size_t n = 0;
    for (const auto& r : runs()) n += r.what == what;
    return n;
  }
  std::string log_text() { return read_or_empty(tmp / "runs.log"); }
  // A file that cannot be opened yields an empty string.
  static std::string read_or_empty(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Payloads of every event with this name that the host has emitted so far, oldest first.
  std::vector<platform::Json> events(const std::string& name) {
    std::vector<platform::Json> out;
    for (const auto& [event, payload] : host.emitted())
      if (event == name) out.push_back(payload);
    return out;
  }
  // The phase of each browser-status event in order; a browser found at once gives {"checking",
  // "ready"}.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events("browser-status")) out.push_back(e["phase"]);
    return out;
  }
  // The status as currently held in the shared app state.
  BrowserStatus now() { return browser_status_snapshot(*state->browser); }
  bool settled() { return running_browser_preparations() == 0; }

  // Runs work that must not hang: after `limit` every script of the test is
  // killed so the test fails instead of stalling.
  template <typename F>
  auto bounded(F work, std::chrono::seconds limit = 60s) {
    // The work runs on its own thread. If it is not done in time, the process group of each logged
    // run is killed, so the work can return and f.get() does not block forever.
    auto f = std::async(std::launch::async, work);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the run stalled";
      for (const auto& r : runs()) ::killpg(r.pid, SIGKILL);
    }
    return f.get();
  }
};

// ---- the stand-in script itself (other tests rely on these knobs) --------------------

TEST_F(BrowserRuns, StandInScriptFollowsItsKnobs) {
  const std::string script = source_dir() + "/dev/engine/sidecar/browser.mjs";
  // Runs browser.mjs directly with Node, without the app code, adding `env`. A failure to start
  // throws.
  auto run = [&](const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    platform::Command cmd;
    cmd.program = node_exe();
    cmd.args = {script};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env_set = std::move(env);
    auto out = platform::output(cmd);
    if (!out) throw std::runtime_error(out.error());
    return *out;
  };
  // "fetch" is not an operation the script knows, so it prints its usage and ends with 2.
  auto usage = run({"fetch", tmp.path()}, {});
  EXPECT_EQ(usage.status.code, 2);
  EXPECT_NE(usage.stderr_text.find("usage: browser.mjs check|install <root>"), std::string::npos);

  // Not installed until an install leaves its marker.
  const std::map<std::string, std::string> missing{{"GLIMWADE_FAKE_BROWSER", "missing"}};
  // With GLIMWADE_FAKE_BROWSER=missing, check answers ok:false until an install has left its
  // marker.
  EXPECT_NE(run({"check", tmp.path()}, missing).stdout_text.find(R"({"ok":false)"), std::string::npos);
  // The outcome file wins over the variable.
  write_text(tmp / "outcome", "enospc");
  // The file says enospc while the variable says ok. The file wins, so the install exits with 1
  // and names ENOSPC.
  auto failed = run({"install", tmp.path()}, {{"GLIMWADE_FAKE_BROWSER_INSTALL", "ok"}});
  EXPECT_EQ(failed.status.code, 1);
  EXPECT_NE(failed.stderr_text.find("ENOSPC"), std::string::npos);
  write_text(tmp / "outcome", "ok");
  // With "ok" in the file the install leaves its marker, and check then answers ok:true even under
  // "missing".
  EXPECT_TRUE(run({"install", tmp.path()}, {}).status.success());
  EXPECT_NE(run({"check", tmp.path()}, missing).stdout_text.find(R"({"ok":true)"), std::string::npos);

  // Exact output of a check, standard error first.
  auto raw = run({"check", tmp.path()}, {{"GLIMWADE_FAKE_BROWSER_CHECK_OUT", "a\n{}\n"},
                                         {"GLIMWADE_FAKE_BROWSER_CHECK_ERR", "e"}});
  // CHECK_OUT and CHECK_ERR replace what check prints, byte for byte.
  EXPECT_EQ(raw.stdout_text, "a\n{}\n");
  EXPECT_EQ(raw.stderr_text, "e");

  // A SIGTERM-ignoring download that ends by itself takes its child along.
  write_text(tmp / "outcome", "term-ignored");
  // Two steps, then the install ends by itself. The child it started must not outlive it.
  EXPECT_TRUE(run({"install", tmp.path()}, {{"GLIMWADE_FAKE_BROWSER_STEPS", "2"}}).status.success());
  EXPECT_EQ(count("install-child"), 1u);
  for (const auto& r : runs()) {
    if (r.what == "install-child") {
      EXPECT_TRUE(eventually([&] { return !process_alive(r.pid); }, 5s));
    }
  }
  // Three checks and three installs ran above. The "fetch" call added no line to the log.
  EXPECT_EQ(count("check"), 3u);
  EXPECT_EQ(count("install"), 3u);
}

// ---- the command ---------------------------------------------------------------------

TEST_F(BrowserRuns, ScriptCommandRunsNodeWithTheRootAndItsOwnGroup) {
  auto paths = engine_paths(host);
  ASSERT_TRUE(paths.ok()) << paths.error();
  // Builds the command without running it. It must be Node with browser.mjs, the operation and the
  // app root, running in that root with colour off and PATH built from the shim dir and home. It
  // must also run in its own process group, so the whole group can be signalled.
  platform::Command cmd = browser_script_command(*paths, host, "check");
  EXPECT_EQ(cmd.program, node_exe());
  EXPECT_EQ(cmd.args, (std::vector<std::string>{source_dir() + "/dev/engine/sidecar/browser.mjs", "check",
                                                source_dir() + "/dev/engine/glimwade-app"}));
  EXPECT_EQ(cmd.cwd, source_dir() + "/dev/engine/glimwade-app");
  EXPECT_EQ(cmd.env_set["NO_COLOR"], "1");
  EXPECT_EQ(cmd.env_set["PATH"], node_search_path(paths->shim_dir, host.home_dir()));
  EXPECT_TRUE(cmd.own_process_group);
}

// ---- check -----------------------------------------------------------------------------

TEST_F(BrowserRuns, CheckAnswersTheLastJsonLineOrTheStandardError) {
  struct Case {
    std::string scenario;
    bool ok;
    std::string answer;  // compact JSON, or the error
  } cases[] = {
      {"ready", true, R"({"ok":true,"version":")" + kVersion + R"("})"},
      {"missing", true, R"({"error":"Chromium is not installed","ok":false})"},
      {"json-then-lines", true, R"({"error":"Chromium is not installed","ok":false})"},
      {"ok-string", true, R"({"ok":"true","version":"1.0"})"},
      {"broken-last", false, "Chromium check failed: the answer was cut short"},
      {"broken", false, "Chromium check failed: Error: cannot load the browser module"},
      // 200 KiB on standard error before any standard output.
      {"stderr-flood", true, R"({"ok":true,"version":")" + kVersion + R"("})"},
  };
  // Each scenario chooses what check prints. The answer is the last JSON line of standard output,
  // even with other lines after it and even when "ok" is a string. A run with no usable JSON gives
  // an error built from standard error instead.
  for (const auto& c : cases) {
    ScopedEnv scenario("GLIMWADE_FAKE_BROWSER", c.scenario.c_str());
    // The stderr-flood case would stall here if the two streams were not drained together; bounded
    // turns a stall into a failure.
    auto r = bounded([&] { return run_browser_check(host); });
    ASSERT_EQ(r.ok(), c.ok) << c.scenario << ": " << (r.ok() ? r->dump() : r.error());
    EXPECT_EQ(c.ok ? r->dump() : r.error(), c.answer) << c.scenario;
  }
  // One logged run per scenario, and each run removes its group from the registry when it ends.
  EXPECT_EQ(count("check"), std::size(cases));
  EXPECT_TRUE(child_groups().groups().empty()) << "every run gives its group back";
}

TEST_F(BrowserRuns, NodeThatCannotRunFailsBothRunsAndTouchesNothing) {
  // A script with a shebang but mode 0644 exists but cannot be executed, which gives EACCES (os
  // error 13).
  const std::string not_executable = tmp / "node";
  write_text(not_executable, "#!/bin/sh\n");
  ::chmod(not_executable.c_str(), 0644);
  {
    // Fills the install slot with a pid no run uses, so the end of the test can see that neither
    // failed run wrote to it.
    auto slot = browser_install_slot().lock();
    *slot = BrowserInstallSlot{false, 4242, false};
  }
  struct Case {
    std::string node, error;
  } cases[] = {
      {not_executable, "cannot run Node: Permission denied (os error 13)"},
      {tmp / "absent-node", "Node is missing from the app bundle: " + (tmp / "absent-node")},
  };
  // Check and install give the same error for each Node: one for a file that cannot run, one for a
  // path that does not exist.
  for (const auto& c : cases) {
    ScopedEnv node_path("GLIMWADE_DESKTOP_NODE", c.node.c_str());
    auto check = run_browser_check(host);
    ASSERT_FALSE(check.ok());
    EXPECT_EQ(check.error(), c.error);
    auto install = run_browser_install(host, nullptr);
    ASSERT_FALSE(install.ok());
    EXPECT_EQ(install.error(), c.error);
  }
  auto slot = browser_install_slot().lock();
  EXPECT_EQ(slot->pid, 4242) << "the slot is not touched";
  EXPECT_TRUE(child_groups().groups().empty());
  // Node never started, so browser.mjs logged nothing.
  EXPECT_TRUE(runs().empty());
}

TEST_F(BrowserRuns, ARunStartedWhileTheRegistryIsClosedIsKilledAtOnce) {
  set("GLIMWADE_FAKE_BROWSER_CHECK_MS", "3000");
  // The registry is closed before the run starts, so the run is killed as soon as it registers.
  // The 3-second check cannot have answered by then, and the error is the bare prefix with no
  // standard error after it.
  child_groups().stop_all();
  auto r = bounded([&] { return run_browser_check(host); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Chromium check failed: ");
  // The next preparation opens it again and the runs are listed once more.
  EXPECT_EQ(prepare_browser(host).phase, BrowserPhase::Checking);
  EXPECT_FALSE(child_groups().closed());
  EXPECT_TRUE(eventually([&] { return child_groups().groups().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(now().phase, BrowserPhase::Ready);
}

// ---- install -----------------------------------------------------------------------------

TEST_F(BrowserRuns, InstallStreamsEachLineAndExplainsItsFailure) {
  const std::string downloaded = "Chromium " + kVersion + " downloaded";
  struct Case {
    std::string outcome, raw_error, raw_exit;
    std::optional<std::string> error;  // none: success
  } cases[] = {
      {"ok", "", "", std::nullopt},
      {"stderr-flood", "", "", std::nullopt},
      {"nonutf8", "", "", std::nullopt},
      {"enotfound", "", "", kReach + "\nThe Chromium download failed (exit status: 1). Error: getaddrinfo ENOTFOUND "
                                     "storage.example.invalid"},
      {"crash", "", "",
       "The browser download did not finish. Try again.\nThe Chromium download failed (signal: 9 (SIGKILL))."},
      {"ok", "Error: Download failure\nError: boom, server returned code 503\n    at x\n", "3",
       "The download server answered with error 503. Try again later.\nThe Chromium download failed (exit status: "
       "3). Error: boom, server returned code 503"},
  };
  // Each case chooses the install outcome. In the last case standard error and exit code 3 come
  // from the variables, and the message quotes only the line naming code 503, turning it into the
  // "error 503" hint.
  for (const auto& c : cases) {
    ScopedEnv outcome("GLIMWADE_FAKE_BROWSER_INSTALL", c.outcome.c_str());
    ScopedEnv raw_error("GLIMWADE_FAKE_BROWSER_INSTALL_ERR", c.raw_error.empty() ? nullptr : c.raw_error.c_str());
    ScopedEnv raw_exit("GLIMWADE_FAKE_BROWSER_INSTALL_EXIT", c.raw_exit.empty() ? nullptr : c.raw_exit.c_str());
    // Events left by earlier cases are skipped by starting at `before`.
    const size_t before = events("chromium-progress").size();
    std::vector<std::string> seen;
    // Each line is emitted as chromium-progress and also passed to the callback.
    Status r = bounded([&] { return run_browser_install(host, [&](const std::string& l) { seen.push_back(l); }); });
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.outcome;
      EXPECT_EQ(r.error(), *c.error) << c.outcome;
    } else {
      EXPECT_TRUE(r.ok()) << c.outcome << ": " << r.error();
    }
    // Each line went to the pages, then to the callback, in order.
    std::vector<std::string> sent;
    auto all = events("chromium-progress");
    for (size_t i = before; i < all.size(); ++i) sent.push_back(all[i].get<std::string>());
    EXPECT_EQ(sent, seen) << c.outcome;
    ASSERT_FALSE(seen.empty()) << c.outcome;
    // A try begins with its own line; the progress lines follow it.
    EXPECT_EQ(seen.front(), "Downloading Chromium " + kVersion);
    ASSERT_GT(seen.size(), 1u) << c.outcome;
    // The second line is the first progress report.
    EXPECT_EQ(seen[1], "0% of 150.5 MiB") << c.outcome;
    if (!c.error) {
      EXPECT_EQ(seen.back(), downloaded) << c.outcome;
    }
    if (c.outcome == "nonutf8") {
      // One line with bytes that are not UTF-8 does not end the reading.
      EXPECT_NE(std::find(seen.begin(), seen.end(), "bad \xEF\xBF\xBD\xEF\xBF\xBD!"), seen.end());
      EXPECT_GT(seen.size(), 2000u);
    }
    // Whatever the outcome, the run leaves the install slot inactive.
    EXPECT_FALSE(browser_install_slot().lock()->active) << c.outcome;
  }
  EXPECT_TRUE(child_groups().groups().empty());
}

TEST_F(BrowserRuns, ACancelThatArrivesAfterTheLastLineStillCounts) {
  // The mark lands after the script printed its last line, before its run
  // looks at the slot; the script itself then exits with 0.
  Status r = bounded([&] {
    // The cancel mark is set when the final "downloaded" line arrives. The run must still end with
    // kBrowserDownloadCanceled.
    return run_browser_install(host, [](const std::string& line) {
      if (line.find("downloaded") != std::string::npos) browser_install_slot().lock()->canceled = true;
    });
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kBrowserDownloadCanceled);
  EXPECT_FALSE(browser_install_slot().lock()->active);
}

// ---- preparation ---------------------------------------------------------------------------

TEST_F(BrowserRuns, TwoQuickPreparesGiveOneRunAndReadyStaysWithoutAnother) {
  set("GLIMWADE_FAKE_BROWSER_CHECK_MS", "300");
  // The second prepare finds the first one still checking and answers its status without starting
  // a run of its own.
  auto first = host.invoke("main", kSetupPage, "browser_prepare");
  auto second = host.invoke("main", kSetupPage, "browser_prepare");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->dump(), R"({"phase":"checking","version":null,"error":null,"progress":null})");
  EXPECT_EQ((*second)["phase"], "checking");
  ASSERT_TRUE(eventually([&] { return settled() && now().phase == BrowserPhase::Ready; }));
  EXPECT_EQ(count("check"), 1u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(events("browser-status").back()["version"], kVersion);

  // With the registry closed and the phase Ready, a prepare answers ready at once and reopens the
  // registry without a new check.
  child_groups().stop_all();
  auto again = host.invoke("main", kSetupPage, "browser_prepare");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->dump(), R"({"phase":"ready","version":")" + kVersion + R"(","error":null,"progress":null})");
  EXPECT_FALSE(child_groups().closed()) << "a prepare reopens the registry whatever the phase";
  // Gives a check that was started by mistake time to log itself before the count.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("check"), 1u);
  // browser_status answers exactly what the last prepare did.
  EXPECT_EQ(host.invoke("main", kSetupPage, "browser_status")->dump(), again->dump());
}

TEST_F(BrowserRuns, MissingBrowserIsDownloadedThenReady) {
  set("GLIMWADE_FAKE_BROWSER", "missing");
  // A missing browser means a check, an install, then a second check: two checks and one install.
  prepare_browser(host);
  ASSERT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(write_browser_status_json(now()).dump(),
            R"({"phase":"ready","version":")" + kVersion + R"(","error":null,"progress":null})");
  EXPECT_EQ(count("check"), 2u);
  EXPECT_EQ(count("install"), 1u);
  // The progress lines came between "downloading" and "ready".
  size_t downloading = 0, ready = 0, first_progress = 0, last_progress = 0;
  auto all = host.emitted();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].first == "browser-status" && all[i].second["phase"] == "downloading") downloading = i;
    if (all[i].first == "browser-status" && all[i].second["phase"] == "ready") ready = i;
    if (all[i].first == "chromium-progress") {
      if (!first_progress) first_progress = i;
      last_progress = i;
    }
  }
  EXPECT_LT(downloading, first_progress);
  EXPECT_LT(last_progress, ready);
}

TEST_F(BrowserRuns, AFailedPreparationKeepsItsErrorUntilTheNextPrepare) {
  set("GLIMWADE_FAKE_BROWSER", "missing");
  set("GLIMWADE_FAKE_BROWSER_INSTALL", "enotfound");
  prepare_browser(host);
  ASSERT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "downloading", "failed"}));
  BrowserStatus failed = now();
  ASSERT_TRUE(failed.error);
  // rfind with position 0 tests whether the error starts with kReach and a newline.
  EXPECT_EQ(failed.error->rfind(kReach + "\n", 0), 0u) << *failed.error;
  EXPECT_FALSE(failed.progress) << "the failed status carries no progress text";

  // The outcome file now says ok ahead of the enotfound variable. The new prepare clears the old
  // error at once and runs a second install.
  write_text(tmp / "outcome", "ok");
  BrowserStatus restarted = prepare_browser(host);
  EXPECT_EQ(restarted.phase, BrowserPhase::Checking);
  EXPECT_FALSE(restarted.error);
  ASSERT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(now().phase, BrowserPhase::Ready);
  EXPECT_EQ(count("install"), 2u);
}

TEST_F(BrowserRuns, SecondCheckThatStillFindsNothingFails) {
  // The install succeeds but leaves no browser behind.
  set("GLIMWADE_FAKE_BROWSER", "missing");
  set("GLIMWADE_FAKE_BROWSER_DIR", "");
  prepare_browser(host);
  ASSERT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "downloading", "failed"}));
  EXPECT_EQ(now().error, "Chromium is not installed");
}

// ---- commands ----------------------------------------------------------------------------

TEST_F(BrowserRuns, CheckChromiumStoresItsResultAndAnswersTheScriptsObject) {
  set("GLIMWADE_FAKE_BROWSER", "missing");
  // check_chromium answers the script's object even when it is ok:false, and stores it as a failed
  // status with its own event.
  auto missing = host.invoke("main", kSetupPage, "check_chromium");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing->dump(), R"({"error":"Chromium is not installed","ok":false})");
  EXPECT_EQ(events("browser-status").back()["phase"], "failed");
  EXPECT_EQ(now().error, "Chromium is not installed");

  set("GLIMWADE_FAKE_BROWSER", "broken");
  // A check that fails outright is an error answer, and its text becomes the stored error.
  auto broken = host.invoke("main", kSetupPage, "check_chromium");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Chromium check failed: Error: cannot load the browser module");
  EXPECT_EQ(now().error, broken.error());

  set("GLIMWADE_FAKE_BROWSER", "ready");
  auto ready = host.invoke("main", kSetupPage, "check_chromium");
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(write_browser_status_json(now()).dump(),
            R"({"phase":"ready","version":")" + kVersion + R"(","error":null,"progress":null})");
  // One browser-status event for each check_chromium call.
  EXPECT_EQ(events("browser-status").size(), 3u);
}

TEST_F(BrowserRuns, InstallChromiumWaitsForThePreparation) {
  set("GLIMWADE_FAKE_BROWSER", "missing");
  set("GLIMWADE_FAKE_BROWSER_STEPS", "20");
  set("GLIMWADE_FAKE_BROWSER_STEP_MS", "50");
  struct Case {
    std::string outcome;
    std::optional<std::string> error;
    size_t installs;
    std::string phase;
  } cases[] = {
      // Ready: answered without a run of its own.
      {"ok", std::nullopt, 1, "ready"},
      // Failed: one more run, whose failure is the answer.
      {"enotfound", kReach, 2, "failed"},
  };
  for (const auto& c : cases) {
    // Each case starts with no browser, an empty log and the default status, so prepare starts
    // over.
    std::filesystem::remove_all(tmp / "marker");
    std::filesystem::remove(tmp / "runs.log");
    write_text(tmp / "outcome", c.outcome);
    store_browser_status(*state->browser, BrowserStatus{});
    prepare_browser(host);
    ASSERT_TRUE(eventually([&] { return now().phase == BrowserPhase::Downloading; }));
    // The preparation is downloading: 20 steps of 50 ms. If it ends ready, install_chromium
    // answers null without a run of its own. If it fails, install_chromium runs one more install
    // and answers with that failure.
    auto r = bounded([&] { return host.invoke("main", kSetupPage, "install_chromium", platform::Json::object(), 60000); });
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.outcome;
      EXPECT_EQ(r.error().rfind(*c.error, 0), 0u) << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(r->is_null());
    }
    ASSERT_TRUE(eventually([&] { return settled(); }));
    EXPECT_EQ(count("install"), c.installs) << c.outcome;
    EXPECT_EQ(std::string(browser_phase_name(now().phase)), c.phase) << "install_chromium leaves the status alone";
  }
}

TEST_F(BrowserRuns, InstallChromiumRunsBesideAPreparationThatOutlastsTheWait) {
  Timings t;
  // install_chromium waits only 300 ms for a download of about 2 s (40 steps of 50 ms). It then
  // runs its own install beside the preparation, which makes two installs.
  t.browser_install_wait = Ms(300);
  ScopedTimings timings(t);
  set("GLIMWADE_FAKE_BROWSER", "missing");
  set("GLIMWADE_FAKE_BROWSER_STEPS", "40");
  set("GLIMWADE_FAKE_BROWSER_STEP_MS", "50");
  prepare_browser(host);
  ASSERT_TRUE(eventually([&] { return now().phase == BrowserPhase::Downloading; }));
  auto r = bounded([&] { return browser::install_chromium(host); });
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(count("install"), 2u);
  ASSERT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(now().phase, BrowserPhase::Ready);
}

TEST_F(BrowserRuns, CancelWhileOnlyACheckRunsStopsNothing) {
  set("GLIMWADE_FAKE_BROWSER_CHECK_MS", "800");
  prepare_browser(host);
  // A cancel while only the check runs answers false. The check is not stopped and goes on to
  // Ready.
  auto r = host.invoke("main", kSetupPage, "cancel_browser_download");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, false);
  ASSERT_TRUE(eventually([&] { return settled(); }));
  EXPECT_EQ(now().phase, BrowserPhase::Ready);
}

// The script and a child it keeps in its group both ignore SIGTERM: the
// cancel kills the group at its deadline (the default one), and the
// preparation ends idle.
TEST_F(BrowserRuns, CancelStopsADownloadThatIgnoresSigterm) {
  set("GLIMWADE_FAKE_BROWSER", "missing");
  set("GLIMWADE_FAKE_BROWSER_INSTALL", "term-ignored");
  set("GLIMWADE_FAKE_BROWSER_STEPS", "100000");
  set("GLIMWADE_FAKE_BROWSER_STEP_MS", "50");
  prepare_browser(host);
  // Progress lines reach the shared status while it downloads.
  ASSERT_TRUE(eventually([&] {
    BrowserStatus s = now();
    return s.phase == BrowserPhase::Downloading && s.progress && s.progress->find("% of ") != std::string::npos &&
           count("install-child") == 1;
  }));

  auto r = host.invoke("main", kSetupPage, "cancel_browser_download", platform::Json::object(), 30000);
  ASSERT_TRUE(r.ok()) << r.error();
  // true: a download was stopped. The script ignores SIGTERM, so the answer comes only once the
  // group is killed at the deadline.
  EXPECT_EQ(*r, true);
  EXPECT_NE(log_text().find("ignored SIGTERM"), std::string::npos) << "the script saw the SIGTERM first";
  ASSERT_TRUE(eventually([&] { return settled(); }));
  // A cancelled preparation ends idle, not failed, with no version or error kept.
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking", "downloading", "idle"}));
  EXPECT_EQ(write_browser_status_json(now()).dump(),
            R"({"phase":"idle","version":null,"error":null,"progress":null})");
  for (const auto& run : runs()) EXPECT_FALSE(process_alive(run.pid)) << run.what;
  EXPECT_FALSE(browser_install_slot().lock()->active);
  // Nothing runs now: a second cancel has nothing to stop.
  EXPECT_EQ(*host.invoke("main", kSetupPage, "cancel_browser_download"), false);
}

}  // namespace
}  // namespace glimwade::test
