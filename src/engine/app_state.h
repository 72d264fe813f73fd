#pragma once
// The application state shared by every concern (one per process, managed by
// the window host), the process-wide registry of child-script process groups,
// and the exit path that stops the engine and those groups.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "engine/browser_status.h"
#include "engine/engine_log.h"
#include "platform/process.h"
#include "platform/window_host.h"
#include "util/sync.h"

namespace glimwade {

// ---- The running engine ------------------------------------------------------

// The engine in the engine slot. The record owns the child: destroying a
// record whose engine still runs stops it (release_engine_process), so an
// engine is never left running without a record.
struct EngineProcess {
  std::string log_path;
  std::string person_key;  // 64 lowercase hexadecimal characters
  platform::Child child;
  platform::Fd stdin_fd;   // the write end of the engine's standard input, kept open
  uint16_t port = 0;
  bool group_stopped = false;
  // The exit status once known; an engine reaped elsewhere has one with
  // neither a code nor a signal.
  std::optional<platform::ExitStatus> exit_status;
  // The writer of engine.log for this engine (shared with its output reader).
  std::shared_ptr<EngineLogWriter> log;
  // The mark in its environment that its orphans carry (engine_orphans).
  std::string mark;

  EngineProcess() = default;
  EngineProcess(EngineProcess&& o) noexcept;
  EngineProcess& operator=(EngineProcess&& o) noexcept;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();

  // False for a moved-from or released record.
  bool owns_child() const { return owns_child_; }
  void disown() { owns_child_ = false; }

 private:
  bool owns_child_ = true;
};

// ---- The application state ----------------------------------------------------

struct AppState {
  std::shared_ptr<BrowserShared> browser = std::make_shared<BrowserShared>();
  // The engine slot.
  PoisonMutex<std::optional<EngineProcess>> engine;
  // Held for a whole engine start or restart (before the slot, never after it).
  PoisonMutex<> start_lock;

  // Exit bookkeeping: an engine that is still starting when the application
  // exits must not outlive it. The start registers its group here right after
  // the spawn and removes it when the start has finished; the exit path sets
  // `exiting` and stops the group it finds.
  std::atomic<bool> exiting{false};
  PoisonMutex<std::optional<pid_t>> starting_group;
};

// The running engine's port: none when there is no AppState, no engine or
// the slot's lock is poisoned.
std::optional<uint16_t> engine_port(platform::WindowHost& host);

// ---- Child process groups -----------------------------------------------------

// A registry of process groups of child scripts (each script leads its own
// group, so its pid is its group id).
class ChildGroups {
 public:
  // How a signal reaches a group (killpg unless a test records them).
  using GroupSignal = std::function<int(pid_t group, int signal)>;
  explicit ChildGroups(GroupSignal send = nullptr);

  // Lists the group; while the registry is closed the group is killed at
  // once (SIGKILL) and not listed. A poisoned lock does nothing.
  void add(pid_t group);
  // Removes every entry equal to the id (order of the others kept).
  void remove(pid_t group);
  // Closes the registry and stops every listed group: SIGTERM, then signal-0
  // checks until all are gone or the deadline passed, then SIGKILL to the
  // groups that still answered. No signal is sent while the lock is held.
  void stop_all();
  // Opens the registry again (the browser preparation does this).
  void reopen();

  // For status and tests.
  std::vector<pid_t> groups();
  bool closed();
  // Tests reach the poisoned branches through this.
  void poison_for_test() { data_.poison(); }

 private:
  struct Data {
    std::vector<pid_t> groups;
    bool closed = false;
  };
  PoisonMutex<Data> data_;
  GroupSignal send_;
};

// The process-wide registry.
ChildGroups& child_groups();

// A registration of one group; releasing it (destruction or release())
// removes the id from the registry it came from.
class ChildGroupRegistration {
 public:
  ChildGroupRegistration() = default;
  ChildGroupRegistration(ChildGroups* registry, pid_t group) : registry_(registry), group_(group) {}
  ChildGroupRegistration(ChildGroupRegistration&& o) noexcept
      : registry_(o.registry_), group_(o.group_) { o.registry_ = nullptr; }
  ChildGroupRegistration& operator=(ChildGroupRegistration&& o) noexcept;
  ChildGroupRegistration(const ChildGroupRegistration&) = delete;
  ChildGroupRegistration& operator=(const ChildGroupRegistration&) = delete;
  ~ChildGroupRegistration() { release(); }
  void release();
  pid_t group() const { return group_; }

 private:
  ChildGroups* registry_ = nullptr;
  pid_t group_ = -1;
};

// On the process-wide registry.
ChildGroupRegistration add_child_group(const platform::Child& child);
void remove_child_group(pid_t group);
void stop_child_groups();

// The exit path: stops the engine in the slot (holding the slot's lock while
// it stops), an engine that is still starting, then every child group.
void exit_stop(platform::WindowHost& host);

}  // namespace glimwade
