#pragma once
// Child processes. Every descriptor the shell opens is close-on-exec; the
// child starts with default signal dispositions and an empty signal mask.
// Nothing else reaps our children: SIGCHLD is never ignored and GLib never
// spawns them.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "util/result.h"

namespace glimwade::platform {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class StdioKind { Inherit, Null, Pipe, File };

struct Stdio {
  StdioKind kind = StdioKind::Inherit;
  int file_fd = -1;  // for File: an open descriptor, duplicated into the child (not taken)
  static Stdio inherit() { return {StdioKind::Inherit, -1}; }
  static Stdio null() { return {StdioKind::Null, -1}; }
  static Stdio pipe() { return {StdioKind::Pipe, -1}; }
  static Stdio file(int fd) { return {StdioKind::File, fd}; }
};

struct Command {
  std::string program;  // a path, or a name looked up through PATH
  std::vector<std::string> args;
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;
  std::optional<std::string> cwd;
  Stdio stdin_ = Stdio::inherit();
  Stdio stdout_ = Stdio::inherit();
  Stdio stderr_ = Stdio::inherit();
  bool own_process_group = false;  // the child leads a new process group
};

struct ExitStatus {
  std::optional<int> code;    // exited normally
  std::optional<int> signal;  // killed by a signal
  bool success() const { return code && *code == 0; }
};

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_exit(const ExitStatus& status);

// Error of a wait, with the errno that caused it.
struct WaitError {
  int errnum = 0;
  std::string text;
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      pid_ = o.pid_;
      o.pid_ = -1;
      stdin_pipe = std::move(o.stdin_pipe);
      stdout_pipe = std::move(o.stdout_pipe);
      stderr_pipe = std::move(o.stderr_pipe);
      status_ = std::move(o.status_);
      wait_error_ = std::move(o.wait_error_);
    }
    return *this;
  }
  pid_t pid() const { return pid_; }
  // The parent's ends of piped streams (invalid when not piped or taken).
  Fd stdin_pipe;
  Fd stdout_pipe;
  Fd stderr_pipe;
  // Blocks until the child ends (EINTR is retried).
  Result<ExitStatus> wait();
  // Answers none while the child runs. On failure, the errno is kept in
  // last_wait_error() (EINTR is retried; ECHILD is reported, not hidden).
  Result<std::optional<ExitStatus>> try_wait();
  const WaitError& last_wait_error() const { return wait_error_; }
  // The status once reaped.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  friend Result<Child> spawn(const Command& cmd);
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  WaitError wait_error_;
};

Result<Child> spawn(const Command& cmd);
// Whether `pid` is a child spawn made that nobody has collected through its
// Child yet (the orphan clean-up leaves those to their owners).
bool is_spawned_child(pid_t pid);

// While one is alive, no spawn is between its fork and recording its child,
// so is_spawned_child answers for every child of this process: whoever
// collects children that are not spawn's holds one around its choice and
// its waitpid.
class SpawnsSettled {
 public:
  SpawnsSettled();
  ~SpawnsSettled();
  SpawnsSettled(const SpawnsSettled&) = delete;
  SpawnsSettled& operator=(const SpawnsSettled&) = delete;
};

struct Output {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs to the end with standard input null (unless set otherwise) and both
// output streams captured.
Result<Output> output(Command cmd);

// Reads both pipes to their ends at once (poll), so a child that fills one
// while we wait on the other cannot stall. Either may be invalid; both are
// closed on return. The first read error is answered after both are done.
Status read_pipes(Fd& out, Fd& err, std::string& out_text, std::string& err_text);
// The same, handing each read's bytes on as they come (`from_err` tells the
// pipe), so a child that writes much to one stream never stalls on the other.
Status pump_pipes(Fd& out, Fd& err, const std::function<void(bool from_err, std::string_view bytes)>& take);

// Makes a descriptor close-on-exec; used for every descriptor we open.
void set_cloexec(int fd);

}  // namespace glimwade::platform
