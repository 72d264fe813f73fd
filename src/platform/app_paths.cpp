#include "platform/app_paths.h"

#include <mutex>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace glimwade::platform {
namespace {

std::optional<std::string> env_abs(const char* name) {
  const char* v = std::getenv(name);
  // The XDG rules say relative values are invalid and must be ignored.
  if (v && v[0] == '/') return std::string(v);
  return std::nullopt;
}

std::optional<std::string> xdg(const char* var, const char* fallback) {
  if (auto v = env_abs(var)) return v;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/" + fallback;
}

}  // namespace

std::optional<std::string> home_dir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return std::string(res->pw_dir);
  return std::nullopt;
}

std::optional<std::string> app_data_dir(const std::string& id) {
  auto b = xdg("XDG_DATA_HOME", ".local/share");
  if (!b) return std::nullopt;
  return *b + "/" + id;
}

std::optional<std::string> app_config_dir(const std::string& id) {
  auto b = xdg("XDG_CONFIG_HOME", ".config");
  if (!b) return std::nullopt;
  return *b + "/" + id;
}

std::optional<std::string> app_log_dir(const std::string& id) {
  auto b = xdg("XDG_STATE_HOME", ".local/state");
  if (!b) return std::nullopt;
  return *b + "/" + id + "/logs";
}

std::optional<std::string> executable_path() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

namespace {
std::mutex g_restart_m;
std::optional<std::string> g_restart_exe;
}  // namespace

void set_restart_executable(const std::string& path) {
  std::lock_guard<std::mutex> l(g_restart_m);
  g_restart_exe = path;
}

std::optional<std::string> restart_executable() {
  std::lock_guard<std::mutex> l(g_restart_m);
  return g_restart_exe;
}

}  // namespace glimwade::platform
