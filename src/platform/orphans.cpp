// Processes that come to the shell as orphans: the subreaper setting, and
// ending those of one origin (an environment entry) with what they started.
#include "platform/orphans.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/process.h"
#include "util/files.h"
#include "util/timings.h"

namespace glimwade::platform {

namespace {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t group = 0;
  char state = 0;
};

std::vector<ProcEntry> all_processes() {
  std::vector<ProcEntry> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    auto stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    ProcEntry p;
    p.pid = static_cast<pid_t>(pid);
    long ppid = 0, group = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %ld %ld", &p.state, &ppid, &group) != 3) continue;
    p.ppid = static_cast<pid_t>(ppid);
    p.group = static_cast<pid_t>(group);
    out.push_back(p);
  }
  ::closedir(proc);
  return out;
}

bool environment_has(pid_t pid, const std::string& prefix) {
  auto env = read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!env) return false;
  size_t at = 0;
  while (at < env->size()) {
    size_t end = env->find('\0', at);
    if (end == std::string::npos) end = env->size();
    if (env->compare(at, prefix.size(), prefix) == 0 && end - at >= prefix.size()) return true;
    at = end + 1;
  }
  return false;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Whether some child of ours has ended and waits to be collected (looked
// at without collecting it): the cheap question before reading /proc.
bool any_zombie_child() {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r != 0 && errno == EINTR);
  return r == 0 && info.si_pid != 0;
}

// Our children that have ended and that spawn did not start. Called with
// SpawnsSettled held.
std::vector<ProcEntry> unowned_zombies() {
  std::vector<ProcEntry> out;
  const pid_t self = ::getpid();
  for (const auto& p : all_processes())
    if (p.ppid == self && p.state == 'Z' && !is_spawned_child(p.pid)) out.push_back(p);
  return out;
}

bool collect(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

void reap_forever() {
  std::set<pid_t> lingering;
  for (;;) {
    std::this_thread::sleep_for(timings().orphans_reap_interval);
    lingering = reap_lingering_zombies(lingering);
  }
}

}  // namespace

bool become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  static std::once_flag reaper;
  std::call_once(reaper, [] { std::thread(reap_forever).detach(); });
  return true;
}

std::set<pid_t> reap_lingering_zombies(const std::set<pid_t>& before) {
  std::set<pid_t> left;
  if (!any_zombie_child()) return left;
  SpawnsSettled settled;
  for (const auto& p : unowned_zombies())
    if (!before.count(p.pid) || !collect(p.pid)) left.insert(p.pid);
  return left;
}

int reap_group_zombies(pid_t group) {
  if (group <= 0 || !any_zombie_child()) return 0;
  SpawnsSettled settled;
  int collected = 0;
  for (const auto& p : unowned_zombies())
    if (p.group == group && collect(p.pid)) ++collected;
  return collected;
}

int end_orphans(const std::string& entry_prefix) {
  const pid_t self = ::getpid();
  const auto procs = all_processes();
  std::multimap<pid_t, pid_t> children;  // parent -> child
  for (const auto& p : procs) children.emplace(p.ppid, p.pid);

  std::vector<pid_t> roots;
  for (const auto& p : procs)
    if (p.ppid == self && p.state != 'Z' && !is_spawned_child(p.pid) && environment_has(p.pid, entry_prefix))
      roots.push_back(p.pid);
  if (roots.empty()) return 0;

  // Each orphan and everything below it, parents before their children.
  std::vector<pid_t> tree;
  std::set<pid_t> seen;
  for (size_t i = 0; i < roots.size(); ++i) tree.push_back(roots[i]);
  for (size_t i = 0; i < tree.size(); ++i) {
    if (!seen.insert(tree[i]).second) continue;
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  for (pid_t pid : tree) ::kill(pid, SIGSTOP);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);

  // What ends below a killed parent comes to us as well: collect until all
  // are gone (a short while; a process that stays is left to the next call).
  std::set<pid_t> pending(tree.begin(), tree.end());
  const auto deadline = std::chrono::steady_clock::now() + timings().orphans_collect_deadline;
  while (!pending.empty() && std::chrono::steady_clock::now() < deadline) {
    for (auto it = pending.begin(); it != pending.end();) {
      int st = 0;
      pid_t r = ::waitpid(*it, &st, WNOHANG);
      if (r == *it || (r < 0 && gone(*it))) it = pending.erase(it);
      else ++it;
    }
    if (!pending.empty()) std::this_thread::sleep_for(timings().orphans_collect_poll);
  }
  return static_cast<int>(roots.size());
}

}  // namespace glimwade::platform
