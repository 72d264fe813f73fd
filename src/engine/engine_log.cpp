// The engine's log: its folder, the rotation once per run and its last lines.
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

}  // namespace glimwade
