#include "engine/app_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>

#include "engine/engine.h"
#include "engine/engine_orphans.h"
#include "util/timings.h"

namespace glimwade {

// ---- EngineProcess ownership ----------------------------------------------------

EngineProcess::EngineProcess(EngineProcess&& o) noexcept
    : log_path(std::move(o.log_path)), person_key(std::move(o.person_key)), child(std::move(o.child)),
      stdin_fd(std::move(o.stdin_fd)), port(o.port), group_stopped(o.group_stopped),
      exit_status(std::move(o.exit_status)), log(std::move(o.log)), mark(std::move(o.mark)), owns_child_(o.owns_child_) {
  o.owns_child_ = false;
}

EngineProcess& EngineProcess::operator=(EngineProcess&& o) noexcept {
  if (this == &o) return *this;
  if (owns_child_) release_engine_process(*this);
  log_path = std::move(o.log_path);
  person_key = std::move(o.person_key);
  child = std::move(o.child);
  stdin_fd = std::move(o.stdin_fd);
  port = o.port;
  group_stopped = o.group_stopped;
  exit_status = std::move(o.exit_status);
  log = std::move(o.log);
  mark = std::move(o.mark);
  owns_child_ = o.owns_child_;
  o.owns_child_ = false;
  return *this;
}

EngineProcess::~EngineProcess() {
  if (owns_child_) release_engine_process(*this);
}

// ---- AppState helpers ------------------------------------------------------------

std::optional<uint16_t> engine_port(platform::WindowHost& host) {
  auto state = host.state<AppState>();
  if (!state) return std::nullopt;
  auto g = state->engine.lock();
  if (g.poisoned() || !g->has_value()) return std::nullopt;
  return (*g)->port;
}

// ---- Child groups ------------------------------------------------------------------

ChildGroups::ChildGroups(GroupSignal send)
    : send_(send ? std::move(send) : GroupSignal([](pid_t group, int signal) { return ::killpg(group, signal); })) {}

void ChildGroups::add(pid_t group) {
  auto g = data_.lock();
  if (g.poisoned()) return;
  if (g->closed) {
    send_(group, SIGKILL);
    return;
  }
  g->groups.push_back(group);
}

void ChildGroups::remove(pid_t group) {
  auto g = data_.lock();
  if (g.poisoned()) return;
  auto& v = g->groups;
  v.erase(std::remove(v.begin(), v.end(), group), v.end());
}

void ChildGroups::reopen() {
  auto g = data_.lock();
  if (g.poisoned()) return;
  g->closed = false;
}

std::vector<pid_t> ChildGroups::groups() {
  auto g = data_.lock();
  if (g.poisoned()) return {};
  return g->groups;
}

bool ChildGroups::closed() {
  auto g = data_.lock();
  return !g.poisoned() && g->closed;
}

void ChildGroups::stop_all() {
  std::vector<pid_t> taken;
  {
    auto g = data_.lock();
    if (g.poisoned()) return;
    g->closed = true;
    taken.swap(g->groups);
  }
  if (taken.empty()) return;
  for (pid_t group : taken) send_(group, SIGTERM);

  const auto& t = timings();
  const auto deadline = std::chrono::steady_clock::now() + t.child_groups_deadline;
  std::vector<pid_t> alive;
  for (;;) {
    // Each pass looks at every group, so the final SIGKILL reaches only the
    // groups that still answered: a group id that is gone may already name
    // somebody else's new group.
    alive.clear();
    for (pid_t group : taken)
      if (send_(group, 0) == 0) alive.push_back(group);
    if (alive.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(t.child_groups_poll);
  }
  for (pid_t group : alive) send_(group, SIGKILL);
}

ChildGroups& child_groups() {
  static ChildGroups* registry = new ChildGroups();  // lives until the process ends
  return *registry;
}

ChildGroupRegistration& ChildGroupRegistration::operator=(ChildGroupRegistration&& o) noexcept {
  if (this != &o) {
    release();
    registry_ = o.registry_;
    group_ = o.group_;
    o.registry_ = nullptr;
  }
  return *this;
}

void ChildGroupRegistration::release() {
  if (registry_) registry_->remove(group_);
  registry_ = nullptr;
}

ChildGroupRegistration add_child_group(const platform::Child& child) {
  child_groups().add(child.pid());
  return ChildGroupRegistration(&child_groups(), child.pid());
}

void remove_child_group(pid_t group) { child_groups().remove(group); }

void stop_child_groups() { child_groups().stop_all(); }

// ---- Exit --------------------------------------------------------------------------

void exit_stop(platform::WindowHost& host) {
  if (auto state = host.state<AppState>()) {
    // Set before the slot is looked at: a start that finishes from now on
    // stops its engine instead of storing it.
    state->exiting = true;
    auto g = state->engine.lock();
    if (!g.poisoned() && g->has_value()) {
      EngineProcess engine = std::move(**g);
      g->reset();
      release_engine_process(engine);  // under the slot's lock
    }
    // A start hands its engine over under the slot's lock, so while we hold
    // it an engine still starting is found here and nowhere else.
    stop_starting_engine(*state);
  }
  stop_child_groups();
  // Nothing an engine started outlives the application.
  end_all_engine_orphans();
}

}  // namespace glimwade
