// What comes to the shell and ends is collected. The binary is a child
// subreaper with the orphan reaper running, as the application is, on a
// desktop of its own: a program opened through GIO (which starts it in a
// double fork), a member of the engine's group that outlives the engine,
// and an orphan with the engine's mark that ends by itself each leave no
// zombie child behind, and the engine's stop does not wait its group's
// deadline for them. A child spawn started keeps its status for its waiter.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/app_state.h"
#include "engine/engine_orphans.h"
#include "engine/stop.h"
#include "own_desktop.h"
#include "platform/open_external.h"
#include "platform/orphans.h"
#include "platform/process.h"
#include "test_env.h"
#include "util/timings.h"

namespace glimwade {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Reaping : public test::OwnDesktop {
 public:
  void SetUp() override {
    test::OwnDesktop::SetUp();
    Timings t;
    t.orphans_reap_interval = Ms(50);
    t.engine_stop_deadline = Ms(5'000);
    t.engine_stop_poll = Ms(20);
    // Far longer than a stop may take here: a stop that waits for it fails.
    t.engine_group_cleanup_deadline = Ms(20'000);
    t.engine_group_cleanup_poll = Ms(20);
    set_timings(t);
    ASSERT_TRUE(platform::become_subreaper());
  }
};
[[maybe_unused]] const auto* const kReaping = ::testing::AddGlobalTestEnvironment(new Reaping);

std::vector<test::ProcStat> children() { return test::children_of(::getpid()); }
std::vector<pid_t> zombie_children() { return test::zombie_children_of(::getpid()); }

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (ok()) return true;
  return ok();
}

// An engine as launch makes one: its own process group, the mark in its
// environment.
EngineProcess engine(const std::string& script) {
  platform::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", script};
  cmd.stdin_ = platform::Stdio::null();
  cmd.own_process_group = true;
  EngineProcess e;
  e.mark = next_engine_mark();
  cmd.env_set[kEngineRunVariable] = e.mark;
  auto child = platform::spawn(cmd);
  if (!child) throw std::runtime_error(child.error());
  e.child = std::move(*child);
  return e;
}

TEST(OrphanReaping, WhatComesToUsAndEndsLeavesNoZombieAndNoWaitedDeadline) {
  struct Case {
    const char* what;
    std::string engine_script;
    // While the engine runs: waits until what comes to us is there (and,
    // for what ends by itself, has ended).
    std::function<void(const EngineProcess&)> meanwhile;
  };
  const std::string work = test::OwnDesktop::root() + "/work";
  const std::string opened = work + "/opened.txt";
  const std::string orphan_pid = work + "/orphan.pid";
  test::write_text(opened, "text\n");
  const Case cases[] = {
      {"a program opened through GIO", "exec sleep 30",
       [&](const EngineProcess&) {
         platform::open_with_system(opened);
         ASSERT_EQ(test::OwnDesktop::recorded(1).size(), 1u) << "the handler did not run";
       }},
      {"a member of the engine's group that outlives the engine", "sleep 30 & exec sleep 30",
       [](const EngineProcess& e) {
         ASSERT_TRUE(eventually([&] { return !test::children_of(e.child.pid()).empty(); }, 5s));
       }},
      {"an orphan with the engine's mark that ends by itself",
       "(setsid sh -c 'echo $$ > " + orphan_pid + "; sleep 0.2' &); exec sleep 30",
       [&](const EngineProcess&) {
         pid_t pid = 0;
         ASSERT_TRUE(eventually(
             [&] {
               std::ifstream in(orphan_pid);
               return bool(in >> pid);
             },
             5s));
         ASSERT_TRUE(eventually([&] { return !test::process_alive(pid); }, 5s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(test::OwnDesktop::log().c_str());
    std::remove(orphan_pid.c_str());
    EngineProcess e = engine(c.engine_script);
    c.meanwhile(e);
    const auto t0 = Clock::now();
    release_engine_process(e);
    const auto took = Clock::now() - t0;
    EXPECT_LT(took, 10s) << "the stop waited for the group's clean-up deadline";
    EXPECT_TRUE(eventually([] { return zombie_children().empty(); }, 5s))
        << zombie_children().size() << " zombie children left";
    EXPECT_TRUE(children().empty()) << children().size() << " children left";
  }
}

TEST(OrphanReaping, AChildOfSpawnKeepsItsStatusForItsWaiter) {
  platform::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exit 7"};
  auto child = platform::spawn(cmd);
  ASSERT_TRUE(child) << child.error();
  // Many of the reaper's looks go by with it ended and uncollected.
  ASSERT_TRUE(eventually([&] { return zombie_children().size() == 1; }, 5s));
  std::this_thread::sleep_for(timings().orphans_reap_interval * 10);
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->code, 7);
}

}  // namespace
}  // namespace glimwade
