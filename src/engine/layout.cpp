// Where the engine lives, its Node search path and its launcher scripts.
#include "engine/layout.h"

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

Result<EnginePaths> engine_paths(platform::WindowHost& host) {
  auto resources = host.resource_dir();
  if (!resources) return Err("no resource dir: the window host has no resource folder");
  auto data_dir = host.app_data_dir();
  if (!data_dir) return Err("no app data dir: the window host has no data folder");
  std::string config_home;
  // The override names a parent folder: "/tmp/cfg" gives a config home of
  // "/tmp/cfg/.glimwade-app", and the shim folder is then "/tmp/cfg/.glimwade-app/bin".
  if (auto over = env_value("GLIMWADE_DESKTOP_CONFIG_HOME")) config_home = join_path(*over, ".glimwade-app");
  else config_home = *data_dir;

  EnginePaths p;
  if (auto over = env_value("GLIMWADE_DESKTOP_NODE")) {
    p.node = *over;
  } else {
    auto exe = platform::executable_path();
    if (!exe) return Err("cannot find the app executable: " + last_os_error());
    auto slash = exe->rfind('/');
    if (slash == std::string::npos) return Err("the app executable has no directory");
    // The Node binary sits beside the executable. For "/opt/g/glimwade" the slash is at 6 and
    // gives "/opt/g/glimwade-node"; for "/glimwade" the slash is at 0, so the directory is kept as
    // "/" instead of becoming an empty string.
    p.node = join_path(exe->substr(0, slash == 0 ? 1 : slash), "glimwade-node");
  }
  if (auto over = env_value("GLIMWADE_DESKTOP_ROOT")) p.root = *over;
  else p.root = join_path(*resources, "glimwade-app");
  p.sidecar = join_path(*resources, "sidecar");
  p.shim_dir = join_path(config_home, "bin");

  // These are checked in this order, and the first path that is not a regular file ends the lookup
  // with an error naming its label.
  const std::pair<const char*, std::string> required[] = {
      {"Node", p.node},
      {"GlimWade", p.root + "/bin/glimwade.mjs"},
      {"the GlimWade server", p.root + "/server/main.mjs"},
      {"the sidecar launcher", p.sidecar + "/launch.mjs"},
  };
  for (const auto& [label, path] : required) {
    if (!is_regular_file(path))
      return Err(std::string(label) + " is missing from the app bundle: " + path);
  }
  return p;
}

namespace {

// The engine paths kept for a host, with the inputs they were found from.
struct KeptEnginePaths {
  std::mutex m;
  std::vector<std::optional<std::string>> inputs;
  std::optional<EnginePaths> paths;
};

}  // namespace

// Caches the result per host, keyed by the five inputs that engine_paths reads. It recomputes only
// when one of them changes. The lock is held through the lookup, so two concurrent callers never
// both compute.
Result<EnginePaths> kept_engine_paths(platform::WindowHost& host) {
  auto kept = host.state_or_make<KeptEnginePaths>();
  std::vector<std::optional<std::string>> inputs = {
      host.resource_dir(), host.app_data_dir(), env_value("GLIMWADE_DESKTOP_CONFIG_HOME"),
      env_value("GLIMWADE_DESKTOP_NODE"), env_value("GLIMWADE_DESKTOP_ROOT")};
  std::lock_guard<std::mutex> lock(kept->m);
  if (kept->paths && kept->inputs == inputs) return *kept->paths;
  auto paths = engine_paths(host);
  // The cache is cleared before storing, so a failed lookup leaves nothing stale behind and the
  // next call tries again.
  kept->paths.reset();
  if (paths) {
    kept->paths = *paths;
    kept->inputs = std::move(inputs);
  }
  return paths;
}

namespace {

// The comparable form of a folder: its components without empty and "."
// parts, so "/usr/local/bin/" and "/usr//local/./bin" equal "/usr/local/bin".
std::string folder_key(const std::string& entry) {
  std::string key = entry.starts_with('/') ? "/" : "";
  size_t i = 0;
  // The bound is <= rather than <, so the last piece is still read when no slash follows it.
  // Example: "/usr//local/./bin" starts the key with "/", skips the empty and "." pieces, and ends
  // as "/usr/local/bin".
  while (i <= entry.size()) {
    size_t j = entry.find('/', i);
    if (j == std::string::npos) j = entry.size();
    std::string part = entry.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    i = j + 1;
  }
  return key;
}

}  // namespace

// Returns "" when `first` or `home` holds a colon, since such an entry would be split into two.
// Otherwise the order is `first`, home/.local/bin, /opt/homebrew/bin, /usr/local/bin, then the
// inherited entries.
std::string node_search_path_from(const std::string& first, const std::optional<std::string>& home,
                                  const std::optional<std::string>& inherited) {
  if (first.find(':') != std::string::npos) return "";
  if (home && home->find(':') != std::string::npos) return "";
  std::vector<std::string> entries{first};
  if (home) entries.push_back(join_path(*home, ".local/bin"));
  entries.push_back("/opt/homebrew/bin");
  entries.push_back("/usr/local/bin");
  if (inherited) {
    size_t i = 0;
    while (true) {
      size_t j = inherited->find(':', i);
      // Empty pieces are kept here, including those from a leading, trailing or doubled colon;
      // they are dropped in the loop below.
      entries.push_back(inherited->substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  std::vector<std::string> seen;
  std::string out;
  for (const auto& e : entries) {
    // An empty entry means "the working folder" to a program lookup; the
    // engine's working folder is not a place to look for programs.
    if (e.empty()) continue;
    // A repeat is judged by folder_key, but the first spelling is the one written out. With an
    // inherited "/usr/local/bin/::/bin", the trailing-slash entry repeats the fixed /usr/local/bin
    // and is dropped, the empty entry is skipped, and "/bin" is appended.
    std::string key = folder_key(e);
    bool repeat = false;
    for (const auto& s : seen)
      if (s == key) repeat = true;
    if (repeat) continue;
    seen.push_back(key);
    if (!out.empty()) out += ':';
    out += e;
  }
  return out;
}

std::string node_search_path(const std::string& first, const std::optional<std::string>& home) {
  // When PATH is unset, only the fixed entries and `first` remain.
  const char* path = std::getenv("PATH");
  return node_search_path_from(first, home, path ? std::optional<std::string>(path) : std::nullopt);
}

std::string shell_quote_path(const std::string& path) { return shell_quote(utf8_lossy(path)); }

std::string node_script_text(const EnginePaths& p) {
  // The shim forwards every argument unchanged to the bundled Node, with its path shell-quoted.
  return "#!/bin/sh\nexec " + shell_quote_path(p.node) + " \"$@\"\n";
}

std::string mcp_script_text(const EnginePaths& p) {
  // Putting the shim folder first on PATH makes a bare "node" inside the MCP server resolve to the
  // bundled Node shim.
  return "#!/bin/sh\n"
         "# GlimWade MCP server (stdio), written by the GlimWade desktop app.\n"
         "PATH=" + shell_quote_path(p.shim_dir) + ":\"$PATH\"\n"
         "export PATH\n"
         "exec " + shell_quote_path(p.node) + " " + shell_quote_path(p.root + "/bin/glimwade.mjs") +
         " mcp \"$@\"\n";
}

namespace {

// The temporary names of the scripts are fixed, so two writers in this
// process would write into the same file: they take turns.
std::mutex g_shim_mutex;

Status write_one_script(const std::string& dir, const std::string& name, const std::string& content) {
  const std::string path = join_path(dir, name);
  auto existing = read_file(path);
  // A file that already has this exact content is left alone, so its timestamps and mode stay
  // unchanged.
  if (existing.ok() && *existing == content) return {};
  const std::string tmp = path + ".tmp-glimwade";
  WriteStep step = WriteStep::Open;
  if (auto w = atomic_write(path, tmp, content, 0700, &step); !w)
    return Err("cannot write " + (step == WriteStep::Rename ? path : tmp) + ": " + w.error());
  // The umask may have narrowed the mode; the scripts must run for the owner.
  if (::chmod(path.c_str(), 0700) != 0) return Err(last_os_error());
  return {};
}

}  // namespace

// Writes both scripts, then deletes every other regular file or symbolic link in the shim folder.
// lstat makes a link itself go rather than its target, and subfolders stay.
Status write_shim_scripts(const EnginePaths& paths) {
  std::lock_guard<std::mutex> lock(g_shim_mutex);
  if (auto made = create_dir_all(paths.shim_dir); !made)
    return Err("cannot create " + paths.shim_dir + ": " + made.error());
  if (auto w = write_one_script(paths.shim_dir, "node", node_script_text(paths)); !w) return w;
  if (auto w = write_one_script(paths.shim_dir, "glimwade-mcp", mcp_script_text(paths)); !w) return w;
  // If the folder cannot be listed, or an unlink fails, the cleanup is skipped silently and the
  // call still succeeds.
  if (DIR* d = ::opendir(paths.shim_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "node" || name == "glimwade-mcp") continue;
      std::string path = join_path(paths.shim_dir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(d);
  }
  return {};
}


}  // namespace glimwade
