/*
 * Resolves the user's home folder and the XDG base folders, builds the per-application data,
 * config and log paths under them, and strips relative XDG values from the process environment.
 * Each per-application path goes through xdg(), which takes an absolute environment value or else
 * joins home_dir() with a fixed relative fallback. A none at any step makes the whole path none. A
 * mutex guards the restart executable path that set_restart_executable and restart_executable
 * share.
 */
#include "platform/app_paths.h"

#include <mutex>
#include <string_view>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace glimwade::platform {
namespace {

// An unset variable, an empty value and a relative value all give none, because each fails the
// leading '/' test.
std::optional<std::string> env_abs(const char* name) {
  const char* v = std::getenv(name);
  // The XDG rules say relative values are invalid and must be ignored.
  if (v && v[0] == '/') return std::string(v);
  return std::nullopt;
}

// Example: XDG_CONFIG_HOME unset and HOME=/home/u gives "/home/u/.config". With no usable home
// folder the result is none, not a relative path.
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
  // sysconf returns -1 when the system sets no limit, so a 16384-byte buffer is used instead.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw, *res = nullptr;
  // getpwuid_r can return 0 with res null when the user has no entry, so res and a non-empty
  // pw_dir are both checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return std::string(res->pw_dir);
  return std::nullopt;
}

std::optional<std::string> data_home_base() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::optional<std::string> config_home_base() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::optional<std::string> cache_home_base() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::optional<std::string> app_data_dir(const std::string& id) {
  auto b = data_home_base();
  if (!b) return std::nullopt;
  return *b + "/" + id;
}

std::optional<std::string> app_config_dir(const std::string& id) {
  auto b = config_home_base();
  if (!b) return std::nullopt;
  return *b + "/" + id;
}

// Only a value that is set and does not start with '/' is removed; absolute values and unset
// variables are left alone.
void drop_relative_xdg_values() {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* v = std::getenv(name);
    if (v && v[0] != '/') ::unsetenv(name);
  }
  // The search lists keep their absolute entries, in order.
  for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    std::string kept;
    std::string_view rest(v);
    for (;;) {
      const size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // Example: "a:/usr/share::/opt" keeps "/usr/share:/opt". Empty entries and relative entries
      // are dropped, and a ':' goes in only between kept entries.
      if (!entry.empty() && entry[0] == '/') kept += (kept.empty() ? "" : ":") + std::string(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    // setenv runs only when something was dropped. A list with no absolute entry is removed
    // entirely rather than set to an empty value.
    if (kept.empty()) ::unsetenv(name);
    else if (kept != v) ::setenv(name, kept.c_str(), 1);
  }
}

std::optional<std::string> app_log_dir(const std::string& id) {
  // Example: with XDG_STATE_HOME unset, HOME=/home/u and id "app", this gives
  // "/home/u/.local/state/app/logs".
  auto b = xdg("XDG_STATE_HOME", ".local/state");
  if (!b) return std::nullopt;
  return *b + "/" + id + "/logs";
}

std::optional<std::string> executable_path() {
  std::vector<char> buf(4096);
  // readlink writes no terminating NUL, so the string is built from the returned byte count n.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

namespace {
// Guards g_restart_exe, so that set and read can happen from different threads.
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
