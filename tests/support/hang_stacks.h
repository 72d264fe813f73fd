#pragma once
// For a test binary's watchdog: writes the stacks of every thread of this
// process to standard error before the binary is ended, so a hang seen
// once on a busy machine says where it hung. Safe inside a signal handler
// (fork, exec and waitpid only); without gdb it writes nothing.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace glimwade::test {

inline void write_own_stacks() {
  char pid[24];
  int n = 0;
  char digits[24];
  for (pid_t p = getpid(); p > 0; p /= 10) digits[n++] = char('0' + p % 10);
  for (int i = 0; i < n; ++i) pid[i] = digits[n - 1 - i];
  pid[n] = '\0';
  pid_t child = fork();
  if (child == 0) {
    dup2(2, 1);
    execlp("gdb", "gdb", "-batch", "-nx", "-p", pid, "-ex", "thread apply all bt", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
  }
}

}  // namespace glimwade::test
