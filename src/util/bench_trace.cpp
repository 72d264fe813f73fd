// The bench marks: one O_APPEND write per mark, so lines of several threads
// never mix.
#include "util/bench_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace glimwade {
namespace {

int trace_fd() {
  static const int fd = [] {
    const char* path = std::getenv("GLIMWADE_BENCH_TRACE");
    if (!path || !*path) return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  return fd;
}

}  // namespace

void bench_mark(std::string_view name) {
  const int fd = trace_fd();
  if (fd < 0) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  std::string line(name);
  line += ' ';
  line += std::to_string(static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec);
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace glimwade
