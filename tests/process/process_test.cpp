// Child processes: real children through /bin/sh and a few system tools.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>

#include <set>
#include <sstream>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "test_env.h"

using namespace glimwade;
using namespace glimwade::platform;
using glimwade::test::ScopedEnv;
using glimwade::test::TempDir;

namespace {

// Builds a command that runs the script through `sh -c`. The program is named without a folder, so
// it is looked up on the PATH the child sees, as the working-folder test shows for its own tool.
Command shell(const std::string& script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", script};
  return c;
}

// A failed start is recorded as a non-fatal failure carrying the error text, and a default Output
// comes back, so the caller's later comparisons still run and report their own mismatches.
Output run(const Command& c) {
  auto out = output(c);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  return out.ok() ? *out : Output{};
}

// Kills and reaps a child a test left running, whatever happened.
struct Reaper {
  // Held by reference, so the Reaper must be destroyed before the Child it watches; every use
  // below declares it after the Child for that reason.
  Child& child;
  ~Reaper() {
    // Acts only while no status has been recorded and the pid is real. SIGKILL followed by wait
    // keeps a `sleep 30` from outliving a failed test and leaves no zombie behind.
    if (!child.status() && child.pid() > 0) {
      kill(child.pid(), SIGKILL);
      (void)child.wait();
    }
  }
};

// Blocks until the child has ended without reaping it.
void wait_exited_unreaped(pid_t pid) {
  // WNOWAIT waits for the exit but leaves the child reapable, so the next try_wait finds a
  // finished child every time instead of racing its exit. The loop repeats only on EINTR; any
  // other error ends the wait.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

}  // namespace

// `${VAR-unset}` prints "unset" only when the variable is absent, not when it is empty, so a
// removed variable is told apart from one set to nothing. The expected text shows each case:
// inherited, removed, overridden, and newly added with a value that keeps its '=' and space whole.
TEST(Process, EnvironmentIsSetRemovedAndOtherwiseInherited) {
  ScopedEnv keep("GW_PROC_KEEP", "kept");
  ScopedEnv drop("GW_PROC_DROP", "dropped");
  ScopedEnv over("GW_PROC_OVER", "old");
  Command c = shell("printf '%s|%s|%s|%s' \"${GW_PROC_KEEP-unset}\" \"${GW_PROC_DROP-unset}\" "
                    "\"${GW_PROC_OVER-unset}\" \"${GW_PROC_NEW-unset}\"");
  c.env_remove = {"GW_PROC_DROP"};
  c.env_set = {{"GW_PROC_OVER", "new value"}, {"GW_PROC_NEW", "a=b c"}};
  Output out = run(c);
  EXPECT_EQ(out.stdout_text, "kept|unset|new value|a=b c");
  EXPECT_TRUE(out.status.success());
}

TEST(Process, WorkingFolderAndPathLookupThroughTheChildsPath) {
  TempDir dir;
  std::string tool = dir / "gw-proc-tool";
  // The tool prints the folder it runs in, so one output proves both the lookup and the working
  // folder.
  test::write_text(tool, "#!/bin/sh\necho \"tool in $(pwd)\"\n");
  chmod(tool.c_str(), 0755);
  Command c;
  c.program = "gw-proc-tool";
  // PATH is given only to the child, so the tool is found only if lookup uses the child's PATH
  // rather than this process's PATH.
  c.env_set = {{"PATH", dir.path() + ":/usr/bin:/bin"}};
  c.cwd = dir.path();
  Output out = run(c);
  char real[PATH_MAX];
  // The expected folder goes through realpath, so the comparison still holds where the temporary
  // folder's path runs through a symbolic link.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(out.stdout_text, std::string("tool in ") + real + "\n");
}

// Error texts take the form "<system text> (os error N)". Every case goes through both spawn and
// output, and the two must give the same text. In the last case /bin/true exists, so the error can
// only come from entering the missing working folder.
TEST(Process, SpawnFailuresCarryTheSystemErrorText) {
  TempDir dir;
  std::string plain = dir / "not-executable";
  test::write_text(plain, "#!/bin/sh\n");
  // Mode 0644 has no execute bit, which gives the "Permission denied" case, unlike the 0755 tool
  // in the test above.
  chmod(plain.c_str(), 0644);
  struct Case {
    const char* what;
    std::string program;
    std::optional<std::string> cwd;
    std::string error;
  } cases[] = {
      {"missing path", "/nonexistent/gw-tool", {}, "No such file or directory (os error 2)"},
      {"missing on PATH", "gw-no-such-program-anywhere", {}, "No such file or directory (os error 2)"},
      {"not executable", plain, {}, "Permission denied (os error 13)"},
      {"missing working folder", "/bin/true", dir / "gone", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.program = c.program;
    cmd.cwd = c.cwd;
    auto child = spawn(cmd);
    ASSERT_FALSE(child.ok()) << c.what;
    EXPECT_EQ(child.error(), c.error) << c.what;
    auto out = output(cmd);
    ASSERT_FALSE(out.ok()) << c.what;
    EXPECT_EQ(out.error(), c.error) << c.what;
  }
}

// `kill -KILL $$` makes the shell signal itself, so the status has a signal and no code. In those
// cases `c.code == 0` compares an empty optional with 0 and yields false, which matches success()
// being false.
TEST(Process, ExitStatusTexts) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, {}, "exit status: 0"},
      {"exit 1", 1, {}, "exit status: 1"},
      {"exit 255", 255, {}, "exit status: 255"},
      {"kill -KILL $$", {}, 9, "signal: 9 (SIGKILL)"},
      {"kill -TERM $$", {}, 15, "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    Output out = run(shell(c.script));
    EXPECT_EQ(out.status.code, c.code) << c.script;
    EXPECT_EQ(out.status.signal, c.signal) << c.script;
    EXPECT_EQ(describe_exit(out.status), c.text) << c.script;
    EXPECT_EQ(out.status.success(), c.code == 0) << c.script;
  }
}

TEST(Process, OwnProcessGroupOnlyWhenAsked) {
  // Each pass declares its own Reaper, so the sleeper from the first pass is killed before the
  // second pass starts.
  for (bool own : {true, false}) {
    Command c;
    c.program = "sleep";
    c.args = {"30"};
    c.own_process_group = own;
    auto child = spawn(c);
    ASSERT_TRUE(child.ok()) << child.error();
    Reaper reaper{*child};
    // With a group of its own, the child leads it and the group id equals its pid. Without one, it
    // stays in this test's group.
    if (own) EXPECT_EQ(getpgid(child->pid()), child->pid());
    else EXPECT_EQ(getpgid(child->pid()), getpgrp());
  }
}

TEST(Process, TryWaitAnswersNoneWhileRunningThenTheStatus) {
  // exec: killing the shell must not leave its sleep behind.
  auto sleeper = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(sleeper.ok()) << sleeper.error();
  {
    Reaper reaper{*sleeper};
    // A running child gives an ok answer holding an empty optional, not an error.
    auto running = sleeper->try_wait();
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_FALSE(running->has_value());
  }

  auto quick = spawn(shell("exit 3"));
  ASSERT_TRUE(quick.ok()) << quick.error();
  // The child has surely exited but has not been reaped yet, so the first try_wait must already
  // return code 3.
  wait_exited_unreaped(quick->pid());
  auto done = quick->try_wait();
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->code, 3);
  // Once reaped, both ways keep answering the same status.
  auto again = quick->wait();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->code, 3);
  auto again_try = quick->try_wait();
  ASSERT_TRUE(again_try.ok() && again_try->has_value());
  EXPECT_EQ((*again_try)->code, 3);
}

TEST(Process, OurPipeEndsNeverLeakIntoOtherChildren) {
  // cat ends only when the write end of its input is closed everywhere; a
  // sleeper started while we hold that end must not hold a copy.
  Command cat;
  cat.program = "cat";
  // Both ends on this side belong to the Child as stdin_pipe and stdout_pipe and are closed
  // through those handles.
  cat.stdin_ = Stdio::pipe();
  cat.stdout_ = Stdio::pipe();
  auto reader = spawn(cat);
  ASSERT_TRUE(reader.ok()) << reader.error();
  Reaper reap_reader{*reader};

  Command sleep_cmd;
  sleep_cmd.program = "sleep";
  sleep_cmd.args = {"30"};
  auto sleeper = spawn(sleep_cmd);
  ASSERT_TRUE(sleeper.ok()) << sleeper.error();
  Reaper reap_sleeper{*sleeper};

  ASSERT_EQ(write(reader->stdin_pipe.get(), "hello", 5), 5);
  // Closing our write end should be the last copy anywhere. If the sleeper had inherited one, cat
  // would never see end of input.
  reader->stdin_pipe.reset();

  std::string got;
  char buf[64];
  for (;;) {
    pollfd p{reader->stdout_pipe.get(), POLLIN, 0};
    // The 10-second poll limit turns a hang into a failing assertion instead of a stuck test.
    int r = poll(&p, 1, 10'000);
    ASSERT_EQ(r, 1) << "no end of output: a child holds the pipe";
    ssize_t n = read(reader->stdout_pipe.get(), buf, sizeof buf);
    ASSERT_GE(n, 0);
    // A read of 0 means every write end of cat's output pipe is closed: cat has exited and no
    // other child holds a copy.
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, "hello");
  auto st = reader->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
}

TEST(Process, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // The parent ignores and blocks signals; none of that reaches the child.
  struct sigaction ign {}, old_term{}, old_pipe{}, old_hup{};
  ign.sa_handler = SIG_IGN;
  // The old dispositions and mask are saved here so they can be restored further down. The other
  // tests in this binary depend on them.
  sigaction(SIGTERM, &ign, &old_term);
  sigaction(SIGPIPE, &ign, &old_pipe);
  sigaction(SIGHUP, &ign, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Command status;
  status.program = "grep";
  // grep is itself the child, so /proc/self/status describes the child after exec. SigBlk and
  // SigIgn are hexadecimal masks, and all zeros means nothing is blocked and nothing is ignored.
  status.args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"};
  Output masks = run(status);
  // If the parent's ignored SIGTERM or blocked SIGINT carried over, each shell would survive its
  // own kill and reach `exit 0`. Dying by the signal proves it did not.
  Output killed = run(shell("kill -TERM $$; exit 0"));
  Output interrupted = run(shell("kill -INT $$; exit 0"));

  // Restored before any comparison, so the rest of the binary runs with the former dispositions
  // whatever the results.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);

  EXPECT_EQ(masks.stdout_text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  EXPECT_EQ(describe_exit(killed.status), "signal: 15 (SIGTERM)");
  EXPECT_EQ(describe_exit(interrupted.status), "signal: 2 (SIGINT)");
}

// cat ends only when its input ends at once, so this also checks that output() gives the child an
// input that is empty from the start. `in:$?` then reports cat's status 0 at the end of standard
// error.
TEST(Process, OutputCapturesLargeInterleavedStreamsWithNullInput) {
  // A megabyte on standard error before a megabyte on standard output:
  // reading one stream to its end first would stall the child for good.
  Output out = run(shell("head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                         "head -c 1048576 /dev/zero | tr '\\0' o; "
                         "head -c 1 /dev/zero | tr '\\0' x >&2; "
                         "cat; echo \"in:$?\" >&2"));
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_text, std::string(1048576, 'o'));
  // Standard error holds its megabyte, then the single x, then the line from echo, in the order
  // the shell wrote them.
  EXPECT_EQ(out.stderr_text, std::string(1048576, 'e') + "x" + "in:0\n");
}

TEST(Process, StandardStreamsFromAndToOpenFiles) {
  TempDir dir;
  test::write_text(dir / "in.txt", "from a file\n");
  int in = open((dir / "in.txt").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  Command c = shell("cat; echo to-stderr >&2");
  c.stdin_ = Stdio::file(in);
  c.stdout_ = Stdio::file(out);
  // Standard output and standard error share one descriptor, so both writes land in the same file
  // in the order they were made.
  c.stderr_ = Stdio::file(out);
  auto child = spawn(c);
  ASSERT_TRUE(child.ok()) << child.error();
  auto st = child->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->success());
  // The descriptors were duplicated, not taken: still ours to use and close.
  EXPECT_EQ(fcntl(in, F_GETFD), FD_CLOEXEC);
  close(in);
  close(out);
  EXPECT_EQ(test::read_text(dir / "out.txt"), "from a file\nto-stderr\n");

  // All three streams go to null: the echoes are discarded without failing, cat ends at once, and
  // the shell succeeds.
  Command null_out = shell("echo lost; echo lost >&2; cat");
  null_out.stdin_ = Stdio::null();
  null_out.stdout_ = Stdio::null();
  null_out.stderr_ = Stdio::null();
  auto quiet = spawn(null_out);
  ASSERT_TRUE(quiet.ok());
  auto qs = quiet->wait();
  ASSERT_TRUE(qs.ok());
  EXPECT_TRUE(qs->success());
}

TEST(Process, DescriptorsTheShellInheritedWithoutCloseOnExecEndAtExec) {
  // Descriptors as a parent process would have handed them down: a file,
  // a socket and a pipe end, none close-on-exec, some far up the table.
  TempDir t;
  int file = ::open((t.path() + "/secret").c_str(), O_RDWR | O_CREAT, 0600);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Moved up the table, so the few the child opens itself are not mistaken for them.
  std::vector<int> planted;
  for (int fd : {file, sock, ends[0], ends[1]}) {
    // F_DUPFD gives the lowest free descriptor at or above 100+i, here 100 to 103, and clears
    // close-on-exec on the copy. Closing the original leaves only the high copy.
    planted.push_back(::fcntl(fd, F_DUPFD, 100 + int(planted.size())));
    ::close(fd);
  }
  // A second copy of the file at 900 or above checks a descriptor far up the table.
  planted.push_back(::fcntl(planted[0], F_DUPFD, 900));
  for (int fd : planted) ASSERT_GE(fd, 100);
  auto out = run(shell("ls /proc/self/fd"));
  // Closed only after the run, so these descriptors were open in this process while the child
  // started.
  for (int fd : planted) ::close(fd);
  std::set<std::string> open_fds;
  std::istringstream lines(out.stdout_text);
  for (std::string line; std::getline(lines, line);) open_fds.insert(line);
  // ls itself holds one more for reading the folder.
  EXPECT_TRUE(open_fds.count("0") && open_fds.count("1") && open_fds.count("2")) << out.stdout_text;
  for (int fd : planted) EXPECT_FALSE(open_fds.count(std::to_string(fd))) << "descriptor " << fd << " leaked";
  // The child should hold 0, 1 and 2 plus the one ls opens on /proc/self/fd, which makes at most 4
  // entries.
  EXPECT_LE(open_fds.size(), 4u) << out.stdout_text;
}
