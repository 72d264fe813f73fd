// Stopping the engine and the script groups for real, the exit path, and
// the job watcher against a running stand-in engine.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <sys/wait.h>
#include <thread>

#include "engine_fixture.h"
#include "engine/job_watcher.h"
#include "platform/process.h"
#include "util/log.h"

namespace glimwade {
namespace {

using test::EngineFixture;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Fixture for the stopping tests; it adds helpers that read the engine's grandchild from its state
// page and wait briefly for a process to vanish.
class EngineStop : public EngineFixture {
 protected:
  // The engine's grandchild (remembered for the leak check).
  pid_t grandchild_of(uint16_t port) {
    const pid_t pid = get_json(port, "/api/state")["grandchild"].get<pid_t>();
    seen_pids.insert(pid);
    return pid;
  }
  // True once the process is gone, waiting up to half a second.
  static bool gone_soon(pid_t pid) {
    // 50 checks of 10 ms each give the half second.
    for (int i = 0; i < 50 && test::process_alive(pid); ++i) std::this_thread::sleep_for(Ms(10));
    return !test::process_alive(pid);
  }
};

// Launches and takes the record out of the slot's way.
EngineProcess launch(platform::WindowHost& host) {
  // A failed launch throws, so a test using this helper fails at once instead of working on an
  // empty record.
  auto r = launch_engine(host);
  if (!r.ok()) throw std::runtime_error(r.error());
  auto state = host.state<AppState>();
  // Resetting starting_group leaves the returned process owned only by the caller; during a start
  // that field holds the pid of the engine still starting, as
  // ExitDuringAStartLeavesNoEngineRunning reads it.
  auto g = state->starting_group.lock();
  g->reset();
  return std::move(*r);
}

// stop_engine's time depends on the engine: one that ends on SIGTERM returns within 0.8 s, one
// that ignores it is killed near the 1.5 s deadline, so that case allows 1.4 to 3.5 s.
TEST_F(EngineStop, StopTimingFollowsTheEngine) {
  struct Case {
    const char* mode;
    double min_s, max_s;  // with a 1.5 s deadline
  };
  const Case cases[] = {
      {"", 0.0, 0.8},                // ends on SIGTERM (or on end of input)
      {"ignore-sigterm", 1.4, 3.5},  // killed at the deadline
  };
  for (const auto& c : cases) {
    test::ScopedEnv mode("GLIMWADE_FAKE_MODE", c.mode);
    EngineProcess e = launch(host);
    remember(e.port);
    const pid_t pid = e.child.pid();
    auto t0 = Clock::now();
    stop_engine(e);
    double took = seconds_since(t0);
    EXPECT_GE(took, c.min_s) << c.mode;
    EXPECT_LE(took, c.max_s) << c.mode;
    // After a stop the record holds the exit status and marks the group as stopped; the second
    // stop_engine relies on these to return within 50 ms.
    EXPECT_TRUE(e.exit_status.has_value());
    EXPECT_TRUE(e.group_stopped);
    EXPECT_FALSE(test::process_alive(pid));
    // Stopping again does nothing more.
    auto t1 = Clock::now();
    stop_engine(e);
    EXPECT_LT(seconds_since(t1), 0.05);
    // Releases this case's record before the next case launches another engine.
    release_engine_process(e);
  }
}

// The grandchild ignores SIGTERM, so it is gone afterwards only if stop_engine signals the whole
// group and follows with SIGKILL.
TEST_F(EngineStop, GrandchildInTheGroupIsGoneAfterwards) {
  test::ScopedEnv mode("GLIMWADE_FAKE_MODE", "grandchild-traps-term");
  EngineProcess e = launch(host);
  const pid_t grandchild = grandchild_of(e.port);
  ASSERT_TRUE(test::process_alive(grandchild));
  stop_engine(e);
  EXPECT_TRUE(gone_soon(grandchild));
}

// Only the engine is killed, so its group, grandchild included, is cleaned up by engine_try_wait
// when it notices the end; a second call returns the same status within 50 ms without cleaning
// again.
TEST_F(EngineStop, EngineThatEndedByItselfHasItsGroupCleanedOnce) {
  test::ScopedEnv mode("GLIMWADE_FAKE_MODE", "grandchild-traps-term");
  EngineProcess e = launch(host);
  const pid_t grandchild = grandchild_of(e.port);
  ::kill(e.child.pid(), SIGKILL);  // the engine alone
  std::optional<platform::ExitStatus> status;
  // Polls up to 200 times at 10 ms, about 2 s, for the killed engine to be noticed.
  for (int i = 0; i < 200 && !status; ++i) {
    status = engine_try_wait(e);
    if (!status) std::this_thread::sleep_for(Ms(10));
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(e.group_stopped);
  EXPECT_TRUE(gone_soon(grandchild)) << "SIGKILL follows the ignored SIGTERM";
  auto t0 = Clock::now();
  EXPECT_EQ(engine_try_wait(e)->signal, SIGKILL);
  EXPECT_LT(seconds_since(t0), 0.05);
}

// After the engine's pid has been reaped by another waitpid, engine_try_wait still reports it
// ended, with neither an exit code nor a signal, and stop_engine then does not wait for its
// deadline.
TEST_F(EngineStop, EngineCollectedElsewhereCountsAsEndedWithoutBlocking) {
  EngineProcess e = launch(host);
  const pid_t pid = e.child.pid();
  ::kill(pid, SIGKILL);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);  // somebody else reaps it
  auto status = engine_try_wait(e);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->code.has_value());
  EXPECT_FALSE(status->signal.has_value());
  auto t0 = Clock::now();
  stop_engine(e);
  EXPECT_LT(seconds_since(t0), 0.5);
}

// A sleeper in its own group is registered beside the engine; exit_stop must end both, the sleeper
// by SIGTERM, and leave the registry closed and empty.
TEST_F(EngineStop, ExitStopsTheEngineAndTheScriptGroups) {
  ASSERT_TRUE(ensure_engine(host, false).ok());
  remember(running_port());
  platform::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  sleeper.own_process_group = true;
  auto child = platform::spawn(sleeper);
  ASSERT_TRUE(child.ok());
  auto reg = add_child_group(*child);
  EXPECT_EQ(child_groups().groups(), std::vector<pid_t>{child->pid()});

  exit_stop(host);
  EXPECT_FALSE(engine_port(host).has_value());
  auto waited = child->wait();
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->signal, SIGTERM);
  EXPECT_TRUE(child_groups().closed());
  EXPECT_TRUE(child_groups().groups().empty());
}

// The slow-start mode delays the engine by 60 s, so the start is still in progress when exit_stop
// runs; exit must finish within 3 s, make the pending start fail and kill the engine found in
// starting_group.
TEST_F(EngineStop, ExitDuringAStartLeavesNoEngineRunning) {
  test::ScopedEnv mode("GLIMWADE_FAKE_MODE", "slow-start");
  test::ScopedEnv delay("GLIMWADE_FAKE_DELAY_MS", "60000");
  Result<std::string> started = Err("");
  std::thread starter([&] { started = ensure_engine(host, false); });
  pid_t pid = 0;
  // Polls up to 500 times at 10 ms, about 5 s, for the start to publish its pid.
  for (int i = 0; i < 500 && !pid; ++i) {
    {
      auto g = state->starting_group.lock();
      if (g->has_value()) pid = **g;
    }
    if (!pid) std::this_thread::sleep_for(Ms(10));
  }
  ASSERT_NE(pid, 0);
  seen_pids.insert(pid);
  auto t0 = Clock::now();
  exit_stop(host);
  EXPECT_LT(seconds_since(t0), 3.0);
  starter.join();
  EXPECT_FALSE(started.ok());
  EXPECT_FALSE(engine_port(host).has_value());
  EXPECT_FALSE(test::process_alive(pid));
  // A start after the exit began is refused at once.
  EXPECT_FALSE(ensure_engine(host, false).ok());
}

// The watcher notices an engine that ended on its own: when jobs were running it navigates with
// stopped=job, when the engine ends again at once after a restart it uses stopped=again, and each
// time it prints the same line once.
TEST_F(EngineStop, WatcherNoticesAnEngineThatEndedOnItsOwn) {
  test::ScopedEnv jobs("GLIMWADE_FAKE_JOBS", "long:1000");
  std::vector<std::string> lines;
  set_stderr_sink([&](const std::string& l) { lines.push_back(l); });
  JobWatcher watcher;
  host.with_window("main", [](test::FakeWindow& w) { w.url = "http://127.0.0.1:1/"; });

  ASSERT_TRUE(ensure_engine(host, false).ok());
  const uint16_t port = running_port();
  remember(port);
  watcher.pass(host);  // polls: one running job
  EXPECT_TRUE(watcher.running_jobs_seen);
  EXPECT_EQ(watcher.polled_port, port);
  ::kill(running_pid(), SIGKILL);
  // Each pass may notice the end; the loop stops as soon as the engine's port is cleared.
  for (int i = 0; i < 200 && engine_port(host); ++i) {
    watcher.pass(host);
    if (engine_port(host)) std::this_thread::sleep_for(Ms(10));
  }
  EXPECT_FALSE(engine_port(host).has_value());
  EXPECT_EQ(host.window("main").navigations.back(), "glimwade-app://localhost/index.html?stopped=job");

  // Started again and ended again at once: "again".
  ASSERT_TRUE(ensure_engine(host, false).ok());
  remember(running_port());
  ::kill(running_pid(), SIGKILL);
  for (int i = 0; i < 200 && engine_port(host); ++i) {
    watcher.pass(host);
    if (engine_port(host)) std::this_thread::sleep_for(Ms(10));
  }
  set_stderr_sink(nullptr);
  EXPECT_EQ(host.window("main").navigations.back(), "glimwade-app://localhost/index.html?stopped=again");
  EXPECT_EQ(lines, std::vector<std::string>(2, "GlimWade's engine ended on its own (see the engine log)"));
}

// The fake job list makes a and b finish on the second pass and c fail on the third, while the
// window is unfocused.
TEST_F(EngineStop, WatcherBadgesJobsThatFinishInTheBackground) {
  test::ScopedEnv jobs("GLIMWADE_FAKE_JOBS", "a:1,b:1,c:2:failed");
  badge_count = 0;
  ASSERT_TRUE(ensure_engine(host, false).ok());
  remember(running_port());
  host.with_window("main", [](test::FakeWindow& w) { w.focused = false; });
  JobWatcher watcher;
  watcher.pass(host);  // all three running
  EXPECT_EQ(watcher.tracked.size(), 3u);
  watcher.pass(host);  // a and b done
  watcher.pass(host);  // c failed
  // badge_count counts all three finished jobs; the badge history shows the running total after
  // each pass with finishes, 2 then 3, and each of those two passes asks for attention once.
  EXPECT_EQ(badge_count.load(), 3u);
  EXPECT_EQ(host.badge_history(), (std::vector<std::optional<int64_t>>{2, 3}));
  EXPECT_EQ(host.window("main").attention_requests, 2);
  EXPECT_FALSE(watcher.running_jobs_seen);
  // badge_count is shared, so it is reset for later tests.
  badge_count = 0;
}

// ---- Script groups ---------------------------------------------------------------

pid_t spawn_group(const std::string& script) {
  // Running in its own process group makes the shell's pid also its group id, which the registry
  // is given.
  platform::Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  c.own_process_group = true;
  auto child = platform::spawn(c);
  if (!child.ok()) throw std::runtime_error(child.error());
  pid_t pid = child->pid();
  // Reaped by a waiter so the group disappears when the script ends.
  std::thread([ch = std::make_shared<platform::Child>(std::move(*child))] { (void)ch->wait(); }).detach();
  return pid;
}

// The short deadline of 800 ms makes the SIGTERM-ignoring script take at least 0.75 s, while one
// that execs sleep ends on SIGTERM well under 0.4 s.
TEST(ChildGroupsTest, StopTimingAndClosedRegistry) {
  Timings t;
  t.child_groups_deadline = Ms(800);
  t.child_groups_poll = Ms(20);
  set_timings(t);
  struct Case {
    const char* script;
    double min_s, max_s;
  };
  const Case cases[] = {
      {"exec sleep 30", 0.0, 0.4},
      {"trap '' TERM; sleep 30 & wait; sleep 30", 0.75, 2.0},  // ignores SIGTERM
  };
  for (const auto& c : cases) {
    ChildGroups registry;
    pid_t group = spawn_group(c.script);
    std::this_thread::sleep_for(Ms(100));  // let the trap be set
    registry.add(group);
    auto t0 = Clock::now();
    registry.stop_all();
    double took = seconds_since(t0);
    EXPECT_GE(took, c.min_s) << c.script;
    EXPECT_LE(took, c.max_s) << c.script;
    // Allows up to 1 s for the group's members to disappear after stop_all returns.
    for (int i = 0; i < 100 && test::group_has_live_member(group); ++i) std::this_thread::sleep_for(Ms(10));
    EXPECT_FALSE(test::group_has_live_member(group)) << c.script;
    EXPECT_TRUE(registry.closed());
  }

  // Closed: a new group is killed at once and not listed; reopened: listed.
  ChildGroups registry;
  // A registry that has stopped is closed: add then kills the new group at once without listing
  // it, until reopen.
  registry.stop_all();
  pid_t late = spawn_group("exec sleep 30");
  auto t0 = Clock::now();
  registry.add(late);
  EXPECT_TRUE(registry.groups().empty());
  for (int i = 0; i < 100 && test::group_has_live_member(late); ++i) std::this_thread::sleep_for(Ms(10));
  EXPECT_FALSE(test::group_has_live_member(late));
  EXPECT_LT(seconds_since(t0), 0.5);
  registry.reopen();
  pid_t listed = spawn_group("exec sleep 30");
  registry.add(listed);
  // Removing an id twice is harmless and leaves only the real group listed.
  registry.add(4'000'000);
  registry.remove(4'000'000);
  registry.remove(4'000'000);
  EXPECT_EQ(registry.groups(), std::vector<pid_t>{listed});
  registry.stop_all();

  // The final SIGKILL goes only to groups that still answered: an id whose
  // group is gone may already name another program's group.
  {
    std::mutex m;
    std::vector<std::pair<pid_t, int>> sent;
    // The registry takes the function it signals with; signal 0 only checks that a group still
    // exists, so it is left out of the record.
    ChildGroups recording([&](pid_t group, int signal) {
      {
        std::lock_guard<std::mutex> l(m);
        if (signal != 0) sent.emplace_back(group, signal);
      }
      return ::killpg(group, signal);
    });
    pid_t polite = spawn_group("exec sleep 30");
    pid_t stubborn = spawn_group("trap '' TERM; sleep 30 & wait; sleep 30");
    std::this_thread::sleep_for(Ms(100));
    recording.add(polite);
    recording.add(stubborn);
    recording.stop_all();
    std::lock_guard<std::mutex> l(m);
    EXPECT_EQ(sent, (std::vector<std::pair<pid_t, int>>{{polite, SIGTERM}, {stubborn, SIGTERM}, {stubborn, SIGKILL}}));
  }

  // A poisoned registry does nothing at all.
  ChildGroups poisoned;
  pid_t kept = spawn_group("exec sleep 30");
  poisoned.add(kept);
  // Once poisoned, stop_all neither closes the registry nor signals kept, which killpg with 0 then
  // shows is still alive.
  poisoned.poison_for_test();
  poisoned.stop_all();
  EXPECT_FALSE(poisoned.closed());
  EXPECT_EQ(::killpg(kept, 0), 0);
  ::killpg(kept, SIGKILL);
  // Timings are global, so the defaults are restored for later tests.
  set_timings(Timings{});
}

}  // namespace
}  // namespace glimwade
