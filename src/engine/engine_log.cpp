// The engine's log: its folder, the rotation once per run, the size rule
// (also while an engine runs: its writer moves a full log aside) and its
// last lines.
#include "engine/engine_log.h"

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
#include "engine/engine.h"
#include "engine/support.h"

namespace glimwade {

using namespace engine_detail;

Result<std::string> engine_log_dir(platform::WindowHost& host) {
  auto dir = host.app_log_dir();
  if (!dir) return Err("no log dir: the window host has no log folder");
  if (auto over = env_value("GLIMWADE_DESKTOP_CONFIG_HOME")) return join_path(*over, ".glimwade-app/logs");
  return *dir;
}


std::string engine_log_tail(const std::string& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return "";
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

void rotate_engine_logs(const std::string& dir) {
  auto at = [&](const char* name) { return join_path(dir, name); };
  ::unlink(at("engine.4.log").c_str());
  ::rename(at("engine.3.log").c_str(), at("engine.4.log").c_str());
  ::rename(at("engine.2.log").c_str(), at("engine.3.log").c_str());
  ::rename(at("engine.1.log").c_str(), at("engine.2.log").c_str());
  ::rename(at("engine.log").c_str(), at("engine.1.log").c_str());
  ::unlink(at("engine.log.1").c_str());
}


namespace {
std::atomic<bool> g_logs_rotated{false};
}  // namespace

void rotate_engine_logs_once(const std::string& dir) {
  if (!g_logs_rotated.exchange(true)) rotate_engine_logs(dir);
}

void reset_log_rotation_for_test() { g_logs_rotated = false; }

namespace {
std::atomic<uint64_t> g_log_limit{kLogRotateSize};
}  // namespace

uint64_t log_size_limit() { return g_log_limit; }

void set_log_size_limit_for_test(uint64_t bytes) { g_log_limit = bytes ? bytes : kLogRotateSize; }

void move_aside_when_full(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > log_size_limit())
    ::rename(path.c_str(), (path + ".1").c_str());
}

Result<platform::Fd> open_engine_log(const std::string& path) {
  // The engine (and the project code it runs) can write this folder: a link
  // put in the log's place is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err("cannot open " + path + ": " + last_os_error());
  return platform::Fd(fd);
}

void EngineLogWriter::write(std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard<std::mutex> l(m_);
  struct stat now {};
  if (fd_.valid() && ::fstat(fd_.get(), &now) == 0 && now.st_size > 0 &&
      static_cast<uint64_t>(now.st_size) + bytes.size() > log_size_limit()) {
    // Only while the name is still our file: once a later start has moved
    // it aside, the name is that start's log, and what is left of ours
    // (an engine on its way out) is not written past the limit.
    struct stat named {};
    if (::stat(path_.c_str(), &named) != 0 || named.st_ino != now.st_ino || named.st_dev != now.st_dev) return;
    ::rename(path_.c_str(), (path_ + ".1").c_str());
    auto fresh = open_engine_log(path_);
    fd_ = fresh ? std::move(*fresh) : platform::Fd();
  }
  if (fd_.valid()) (void)write_all_fd(fd_.get(), bytes);
}

}  // namespace glimwade
