// Small helpers the engine supervisor's files share.
#include "engine/support.h"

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
#include "platform/task_runtime.h"
#include "platform/url.h"
#include "store/privacy.h"
#include "store/project.h"
#include "util/files.h"
#include "util/log.h"
#include "util/sys_error.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade::engine_detail {


std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}


bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes all of `data`; SIGPIPE is held back for this thread so a reader
// that went away gives EPIPE instead of ending the application.
Status write_all_fd(int fd, std::string_view data) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int err = 0;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == EPIPE) {
    // Take the pending SIGPIPE of this thread before unblocking.
    timespec zero{0, 0};
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) return Err(os_error_text(err));
  return {};
}

void sleep_for(Ms d) { std::this_thread::sleep_for(d); }

std::string exit_text(const platform::ExitStatus& status) {
  if (!status.code && !status.signal) return "exit status unknown";
  return platform::describe_exit(status);
}


}  // namespace glimwade::engine_detail
