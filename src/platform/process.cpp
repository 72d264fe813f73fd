/*
 * Starts programs with fork and execve, waits for them and reads their output. spawn prepares
 * everything before fork: candidate paths, argv, the environment and the stdio descriptors. The
 * child resets signals, moves descriptors into place, marks the rest close-on-exec and tries each
 * candidate. An exec failure comes back as an errno over a close-on-exec report pipe, so reading
 * end-of-file means exec succeeded. Started children are recorded in a set that is_spawned_child
 * reads and Child's waits clear. fork_lock, held shared by spawn and exclusively by SpawnsSettled,
 * makes a reader of that set wait for any child forked but not yet recorded.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <linux/close_range.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <shared_mutex>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/sys_error.h"

extern char** environ;

namespace glimwade::platform {

// ---- Fd ----

Fd& Fd::operator=(Fd&& o) noexcept {
  // Move-assigning an Fd to itself keeps its descriptor open.
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::reset(int fd) {
  // Resetting to the descriptor already held does not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

void set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// ---- exit status ----

std::string describe_exit(const ExitStatus& status) {
  // An exit code takes precedence over a signal. A status with neither reads "unknown", and signal
  // 9 reads "signal: 9 (SIGKILL)".
  if (status.code) return "exit status: " + std::to_string(*status.code);
  if (status.signal) {
    std::string text = "signal: " + std::to_string(*status.signal);
    if (const char* abbrev = sigabbrev_np(*status.signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  return "exit status: unknown";
}

namespace {

ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  return s;
}

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct Prepared {
  std::vector<std::string> candidates;  // program paths to try in order
  std::vector<std::string> argv_store;
  std::vector<char*> argv;
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  // fd_limit is used only by the loop that runs when close_range fails. It is capped at 1<<20 so
  // the loop stays bounded.
  int fd_limit = 1024;  // where the fallback of close_range stops
};

std::string path_search_list(const Command& cmd) {
  // The child's PATH when it is changed, else ours.
  auto set = cmd.env_set.find("PATH");
  if (set != cmd.env_set.end()) return set->second;
  // When PATH is removed, or unset in our own environment, the search uses the fixed list.
  for (const auto& r : cmd.env_remove)
    if (r == "PATH") return "/usr/local/bin:/usr/bin:/bin";
  const char* p = std::getenv("PATH");
  return p ? p : "/usr/local/bin:/usr/bin:/bin";
}

Prepared prepare(const Command& cmd) {
  Prepared p;
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    p.fd_limit = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
  // A name containing a slash is tried as given, without searching. An empty name gets no
  // candidates.
  if (cmd.program.find('/') != std::string::npos) {
    p.candidates.push_back(cmd.program);
  } else if (!cmd.program.empty()) {
    std::string list = path_search_list(cmd);
    size_t start = 0;
    // Using <= lets a trailing colon produce a final empty entry, which is skipped: "/a::/b" with
    // "prog" gives "/a/prog" and "/b/prog".
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string dir = list.substr(start, end - start);
      // An empty entry would mean the working folder: never searched.
      if (!dir.empty()) p.candidates.push_back(dir + "/" + cmd.program);
      start = end + 1;
    }
  }
  p.argv_store.push_back(cmd.program);
  for (const auto& a : cmd.args) p.argv_store.push_back(a);
  // The pointers are taken only after argv_store is complete, so growth of the vector cannot leave
  // them pointing at moved strings.
  for (auto& a : p.argv_store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);

  // The child's environment is ours, minus env_remove, plus env_set. Entries without "=" or with
  // an empty name are dropped, and emplace keeps the first of duplicate names.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& r : cmd.env_remove) env.erase(r);
  for (const auto& [k, v] : cmd.env_set) env[k] = v;
  for (const auto& [k, v] : env) p.env_store.push_back(k + "=" + v);
  for (auto& e : p.env_store) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// The descriptors the child gets as 0, 1 and 2 (-1: keep what it inherits).
struct ChildEnds {
  Fd parent[3];  // our ends of pipes
  Fd child[3];   // what becomes the child's 0, 1, 2
};

Status open_stdio(const Stdio& s, int target, ChildEnds& ends) {
  switch (s.kind) {
    case StdioKind::Inherit:
      return {};
    case StdioKind::Null: {
      // Every descriptor here is opened close-on-exec; only the dup2 copies made in the child
      // survive exec.
      int fd = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Err(last_os_error());
      ends.child[target].reset(fd);
      return {};
    }
    case StdioKind::Pipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return Err(last_os_error());
      // For stdin the child reads and we write; for stdout and stderr it is the other way round.
      if (target == 0) {
        ends.child[0].reset(fds[0]);
        ends.parent[0].reset(fds[1]);
      } else {
        ends.parent[target].reset(fds[0]);
        ends.child[target].reset(fds[1]);
      }
      return {};
    }
    case StdioKind::File: {
      // The caller's descriptor is copied at 3 or above, so the caller keeps and closes its own.
      int fd = fcntl(s.file_fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return Err(last_os_error());
      ends.child[target].reset(fd);
      return {};
    }
  }
  return {};
}

[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t r;
  do {
    r = ::write(report_fd, &err, sizeof err);
  } while (r < 0 && errno == EINTR);
  _exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void child_exec(const Command& cmd, Prepared& p, ChildEnds& ends, int report_fd) {
  // Default dispositions for every signal, then an empty mask (the parent
  // blocked everything around fork, so no handler runs in between).
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Dispositions are reset because ignored signals would otherwise stay ignored across exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);  // reserved signals answer EINVAL: fine
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  // The group is also set from the parent, so it exists whichever side runs first.
  if (cmd.own_process_group && setpgid(0, 0) != 0) child_fail(report_fd, errno);

  // Move every source above 2 first so one dup2 cannot clobber another's source.
  int src[3];
  // Without this step, if stdout's source were descriptor 0, the dup2 onto 0 for stdin would close
  // that source before it is copied to 1.
  for (int i = 0; i < 3; ++i) {
    src[i] = -1;
    if (!ends.child[i].valid()) continue;
    int fd = fcntl(ends.child[i].get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) child_fail(report_fd, errno);
    src[i] = fd;
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] < 0) continue;
    if (dup2(src[i], i) < 0) child_fail(report_fd, errno);  // the copy is not close-on-exec
  }

  // Every descriptor above 2 ends at exec, also those the shell itself
  // inherited without close-on-exec (the report pipe stays until then).
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.fd_limit; ++fd) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }

  if (cmd.cwd && chdir(cmd.cwd->c_str()) != 0) child_fail(report_fd, errno);

  // EACCES is remembered but reported only if no later candidate runs, and not-found errors move
  // on. If /a/prog gives EACCES and /b/prog gives ENOENT, the result is EACCES; any other error
  // ends the search at once.
  int err = ENOENT;
  bool saw_eacces = false;
  for (const auto& cand : p.candidates) {
    execve(cand.c_str(), p.argv.data(), p.envp.data());
    int e = errno;
    if (e == EACCES) {
      saw_eacces = true;
      continue;
    }
    if (e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT) {
      err = e;
      continue;
    }
    child_fail(report_fd, e);
  }
  child_fail(report_fd, saw_eacces ? EACCES : err);
}

// Held shared by spawn from its fork until the child is recorded (or
// collected after a failed exec), exclusively by SpawnsSettled.
std::shared_mutex& fork_lock() {
  // The lock is never destroyed, so threads still using it while the process exits do not touch a
  // destroyed object.
  static auto* lock = new std::shared_mutex();  // lives until the process ends
  return *lock;
}

// The children spawn made that were not collected through their Child.
std::mutex g_spawned_m;
std::set<pid_t>& spawned_children() {
  static auto* pids = new std::set<pid_t>();  // lives until the process ends
  return *pids;
}
void note_spawned(pid_t pid, bool running) {
  std::lock_guard<std::mutex> l(g_spawned_m);
  if (running) spawned_children().insert(pid);
  else spawned_children().erase(pid);
}

}  // namespace

bool is_spawned_child(pid_t pid) {
  std::lock_guard<std::mutex> l(g_spawned_m);
  return spawned_children().count(pid) > 0;
}

// The exclusive lock waits until every spawn in progress has recorded or collected its child.
SpawnsSettled::SpawnsSettled() { fork_lock().lock(); }
SpawnsSettled::~SpawnsSettled() { fork_lock().unlock(); }

// ---- spawn ----

Result<Child> spawn(const Command& cmd) {
  if (cmd.program.empty()) return Err(os_error_text(ENOENT));
  Prepared p = prepare(cmd);

  ChildEnds ends;
  if (auto s = open_stdio(cmd.stdin_, 0, ends); !s) return Err(s.error());
  if (auto s = open_stdio(cmd.stdout_, 1, ends); !s) return Err(s.error());
  if (auto s = open_stdio(cmd.stderr_, 2, ends); !s) return Err(s.error());

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Err(last_os_error());
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  // The shared lock lasts until spawn returns, covering both the recording and the collection
  // after a failed exec.
  std::shared_lock<std::shared_mutex> forking(fork_lock());
  sigset_t all, old;
  sigfillset(&all);
  // All signals are blocked so that no handler of ours runs in the child before its dispositions
  // are reset.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    report_read.reset();
    child_exec(cmd, p, ends, report_write.get());
  }
  // errno is saved before pthread_sigmask can overwrite it.
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Err(os_error_text(fork_errno));

  if (cmd.own_process_group) setpgid(pid, pid);  // closes the race with a kill of the group; may fail after exec
  // Our write end must close, or the read below would never see end-of-file after a successful
  // exec.
  report_write.reset();
  for (auto& c : ends.child) c.reset();

  int child_errno = 0;
  size_t got = 0;
  // A full read of the int means exec failed; end-of-file first means it succeeded.
  while (got < sizeof child_errno) {
    ssize_t r = ::read(report_read.get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == sizeof child_errno) {
    int st;
    // A child whose exec failed is collected here, so it is never recorded and never lingers.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Err(os_error_text(child_errno));
  }

  note_spawned(pid, true);
  Child child;
  child.pid_ = pid;
  child.stdin_pipe = std::move(ends.parent[0]);
  child.stdout_pipe = std::move(ends.parent[1]);
  child.stderr_pipe = std::move(ends.parent[2]);
  return child;
}

// ---- waiting ----

Result<ExitStatus> Child::wait() {
  // The status is kept, so later waits answer the same without calling waitpid again.
  if (status_) return *status_;
  if (pid_ <= 0) return Err(os_error_text(ECHILD));
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    wait_error_ = {errno, last_os_error()};
    // ECHILD means the child was collected elsewhere, so it leaves the set.
    if (wait_error_.errnum == ECHILD) note_spawned(pid_, false);
    return Err(wait_error_.text);
  }
  note_spawned(pid_, false);
  status_ = from_wait_status(st);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return std::optional<ExitStatus>(*status_);
  if (pid_ <= 0) {
    wait_error_ = {ECHILD, os_error_text(ECHILD)};
    return Err(wait_error_.text);
  }
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    wait_error_ = {errno, last_os_error()};
    if (wait_error_.errnum == ECHILD) note_spawned(pid_, false);
    return Err(wait_error_.text);
  }
  // 0 from WNOHANG means the child is still running.
  if (r == 0) return std::optional<ExitStatus>();
  note_spawned(pid_, false);
  status_ = from_wait_status(st);
  return std::optional<ExitStatus>(*status_);
}

// ---- reading output ----

Status pump_pipes(Fd& out, Fd& err, const std::function<void(bool from_err, std::string_view bytes)>& take) {
  Status result;
  char buf[65536];
  // The loop ends once both pipes are closed.
  while (out.valid() || err.valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    Fd* owners[2];
    bool from_err[2];
    if (out.valid()) {
      fds[n] = {out.get(), POLLIN, 0};
      owners[n] = &out;
      from_err[n++] = false;
    }
    if (err.valid()) {
      fds[n] = {err.get(), POLLIN, 0};
      owners[n] = &err;
      from_err[n++] = true;
    }
    int pr = ::poll(fds, n, -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      result = Err(last_os_error());
      out.reset();
      err.reset();
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up with no data reads 0, which closes that side. An invalid descriptor fails its
      // read, so it is closed with the error recorded.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        take(from_err[i], std::string_view(buf, static_cast<size_t>(r)));
      } else if (r == 0) {
        owners[i]->reset();
      } else if (errno != EINTR) {
        // Only the first error is kept; reading goes on from the other pipe.
        if (result.ok()) result = Err(last_os_error());
        owners[i]->reset();
      }
    }
  }
  return result;
}

Status read_pipes(Fd& out, Fd& err, std::string& out_text, std::string& err_text) {
  return pump_pipes(out, err, [&](bool from_err, std::string_view bytes) {
    (from_err ? err_text : out_text).append(bytes);
  });
}

Result<Output> output(Command cmd) {
  // An inherited stdin becomes /dev/null; a stdin the caller chose is kept.
  if (cmd.stdin_.kind == StdioKind::Inherit) cmd.stdin_ = Stdio::null();
  cmd.stdout_ = Stdio::pipe();
  cmd.stderr_ = Stdio::pipe();
  auto spawned = spawn(cmd);
  if (!spawned) return Err(spawned.error());
  Child& child = *spawned;
  child.stdin_pipe.reset();  // nothing is ever written to it
  Output out;
  Status read = read_pipes(child.stdout_pipe, child.stderr_pipe, out.stdout_text, out.stderr_text);
  // The child is waited for even when reading failed, so it is collected. A wait error is reported
  // ahead of a read error.
  auto status = child.wait();
  if (!status) return Err(status.error());
  if (!read) return Err(read.error());
  out.status = *status;
  return out;
}

}  // namespace glimwade::platform
