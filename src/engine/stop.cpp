// Watching whether the engine still runs, and stopping it and its process group.
#include "engine/stop.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store/data_home.h"
#include "engine/local_http.h"
#include "platform/app_paths.h"
#include "platform/orphans.h"
#include "platform/task_runtime.h"
#include "platform/url.h"
#include "store/privacy.h"
#include "store/project.h"
#include "util/files.h"
#include "util/log.h"
#include "util/sys_error.h"
#include "util/text.h"
#include "util/timings.h"
#include "engine/engine.h"
#include "engine/support.h"
#include "engine/engine_orphans.h"

namespace glimwade {

using namespace engine_detail;

namespace {

// The first time the shell learns how the engine ended: kept, and said in
// its log, so the log holds why the engine is gone.
void record_end(EngineProcess& engine, const platform::ExitStatus& status) {
  engine.exit_status = status;
  if (engine.log)
    engine.log->write("--- GlimWade app server on 127.0.0.1:" + std::to_string(engine.port) + " ended (" +
                      exit_text(status) + ")\n");
}

// After the engine ended: SIGTERM to what is left of its group, then SIGKILL
// to a group that still answers at the deadline. Runs once per engine.
void clean_up_group(EngineProcess& engine) {
  if (engine.group_stopped) return;
  engine.group_stopped = true;
  const pid_t group = engine.child.pid();
  if (group <= 0) return;
  if (::killpg(group, SIGTERM) != 0) return;
  const auto& t = timings();
  const auto deadline = std::chrono::steady_clock::now() + t.engine_group_cleanup_deadline;
  for (;;) {
    // Members that came to us when their parent ended are gone once
    // collected: a group of only those counts as ended.
    platform::reap_group_zombies(group);
    if (::killpg(group, 0) != 0) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    sleep_for(t.engine_group_cleanup_poll);
  }
  ::killpg(group, SIGKILL);
}

}  // namespace

std::optional<platform::ExitStatus> engine_try_wait(EngineProcess& engine) {
  if (!engine.exit_status) {
    if (engine.child.pid() <= 0) return std::nullopt;
    auto r = engine.child.try_wait();
    if (r.ok()) {
      if (!r->has_value()) return std::nullopt;
      record_end(engine, **r);
    } else if (engine.child.last_wait_error().errnum == ECHILD) {
      // Somebody else collected it: it has ended, with a status nobody knows.
      record_end(engine, platform::ExitStatus{});
    } else {
      // Not proof of anything: it counts as running, and nobody is signalled.
      return std::nullopt;
    }
  }
  clean_up_group(engine);
  return engine.exit_status;
}

void stop_engine(EngineProcess& engine) {
  engine.stdin_fd.reset();
  if (engine.child.pid() <= 0) return;
  if (engine_try_wait(engine)) return;
  const pid_t group = engine.child.pid();
  ::killpg(group, SIGTERM);
  const auto& t = timings();
  const auto deadline = std::chrono::steady_clock::now() + t.engine_stop_deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (engine_try_wait(engine)) return;
    sleep_for(t.engine_stop_poll);
  }
  if (engine_try_wait(engine)) return;
  if (::killpg(group, 0) == 0) ::killpg(group, SIGKILL);
  if (!engine.exit_status) {
    ::kill(engine.child.pid(), SIGKILL);
    auto waited = engine.child.wait();
    if (waited.ok()) record_end(engine, *waited);
  }
  engine.group_stopped = true;
}

void release_engine_process(EngineProcess& engine) {
  if (engine.owns_child()) {
    stop_engine(engine);
    // What it started in a session or group of its own ends with it.
    end_engine_orphans(engine.mark);
  }
  engine.child.stdin_pipe.reset();
  engine.child.stdout_pipe.reset();
  engine.child.stderr_pipe.reset();
  engine.stdin_fd.reset();
  std::fill(engine.person_key.begin(), engine.person_key.end(), '\0');
  engine.person_key.clear();
  engine.log_path.clear();
  engine.log.reset();
  engine.mark.clear();
  engine.disown();
}

void stop_starting_engine(AppState& state) {
  std::optional<pid_t> group;
  {
    auto g = state.starting_group.lock();
    group = *g;
    g->reset();
  }
  if (!group || *group <= 0) return;
  const pid_t pid = *group;
  ::killpg(pid, SIGTERM);
  const auto& t = timings();
  const auto deadline = std::chrono::steady_clock::now() + t.engine_stop_deadline;
  // The start still owns the child and collects it; look without reaping.
  auto ended = [pid] {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r != 0) return errno == ECHILD;
    return info.si_pid == pid;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended()) break;
    sleep_for(t.engine_stop_poll);
  }
  if (::killpg(pid, 0) == 0) ::killpg(pid, SIGKILL);
}


}  // namespace glimwade
