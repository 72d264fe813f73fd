#pragma once
// A fake window host wired to the stand-in engine in dev/engine, with the
// machine's node, temporary folders and short timings. Everything a test
// starts is stopped by exit_stop when the fixture ends.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/app_state.h"
#include "engine/engine.h"
#include "fake_host.h"
#include "engine/local_http.h"
#include "test_env.h"
#include "util/timings.h"

namespace glimwade::test {

// True while a process that is not a zombie belongs to the group (zombies
// wait for whoever reaps orphans, which may take a moment in a container).
inline bool group_has_live_member(pid_t group) {
  for (const auto& p : all_proc_stats())
    if (p.pgid == group && p.state != 'Z') return true;
  return false;
}

// Waits (up to 2 s) until a child of this process has ended, without
// collecting it.
inline bool wait_until_ended(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return true;
    ::usleep(10'000);
  }
  return false;
}

class EngineFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeHost host{tmp.path()};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  ScopedEnv node{"GLIMWADE_DESKTOP_NODE", node_exe().c_str()};
  ScopedEnv root{"GLIMWADE_DESKTOP_ROOT", nullptr};
  ScopedEnv config_home{"GLIMWADE_DESKTOP_CONFIG_HOME", nullptr};
  ScopedEnv data_home{"GLIMWADE_HOME", (tmp.path() + "/glimwade-home").c_str()};
  ScopedEnv project{"GLIMWADE_PROJECT", nullptr};
  ScopedEnv keychain{"GLIMWADE_KEYCHAIN_SERVICE", "inherited-service"};
  ScopedEnv mode{"GLIMWADE_FAKE_MODE", nullptr};
  ScopedEnv jobs{"GLIMWADE_FAKE_JOBS", nullptr};
  ScopedEnv ready_line{"GLIMWADE_FAKE_READY_LINE", nullptr};
  std::set<pid_t> seen_pids;  // checked for leftovers at the end

  void SetUp() override {
    host.resource_dir_ = source_dir() + "/dev/engine";
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = platform::WindowUrl::App("index.html");
    host.create_window(spec);
    host.manage_state(state);
    Timings t;
    t.engine_ready_timeout = Ms(20'000);
    t.engine_stop_deadline = Ms(1'500);
    t.engine_stop_poll = Ms(50);
    t.engine_group_cleanup_deadline = Ms(300);
    t.child_groups_deadline = Ms(800);
    set_timings(t);
    reset_log_rotation_for_test();
  }

  void TearDown() override {
    exit_stop(host);
    child_groups().reopen();
    for (pid_t pid : seen_pids) {
      EXPECT_FALSE(process_alive(pid)) << "left running: " << pid;
      ::kill(pid, SIGKILL);
    }
    set_port_source(nullptr);
    set_timings(Timings{});
  }

  // GET path on the engine's port as JSON (status 200 required).
  static nlohmann::json get_json(uint16_t port, const std::string& path) {
    auto r = local_http_get(port, path);
    if (!r.ok()) throw std::runtime_error(path + ": " + r.error());
    if (r->status != 200) throw std::runtime_error(path + ": HTTP " + std::to_string(r->status));
    return nlohmann::json::parse(r->body);
  }

  uint16_t running_port() {
    auto g = state->engine.lock();
    if (!g->has_value()) throw std::runtime_error("no engine in the slot");
    return (*g)->port;
  }
  pid_t running_pid() {
    auto g = state->engine.lock();
    if (!g->has_value()) throw std::runtime_error("no engine in the slot");
    return (*g)->child.pid();
  }
  // Remembers the engine's process and its grandchild (if any) for the leak check.
  void remember(uint16_t port) {
    auto s = get_json(port, "/api/state");
    seen_pids.insert(s["pid"].get<pid_t>());
    if (s["grandchild"].is_number()) seen_pids.insert(s["grandchild"].get<pid_t>());
  }
};

}  // namespace glimwade::test
