/*
 * Supervises the local engine process: it resolves the bundled Node executable and scripts, writes
 * launcher scripts into the shim folder, picks a loopback port and spawns the engine in its own
 * process group, sending a random key on standard input. A detached reader thread copies the
 * engine's standard output into the log and signals a ReadyChannel when the ready line for the
 * chosen port appears. Meanwhile launch_engine polls probe_engine_state until it answers 200, the
 * child exits or the start time-out passes. ensure_engine holds the start lock and reuses or
 * replaces the engine stored in AppState, and open_engine_page runs it as a blocking task before
 * navigating the main window. A starting engine's pid is registered in AppState so
 * stop_starting_engine can signal its group during exit, and the stop paths signal whole groups
 * with SIGTERM and then SIGKILL.
 */
#include "engine.h"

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

#include "data_home.h"
#include "local_http.h"
#include "platform/app_paths.h"
#include "platform/task_runtime.h"
#include "platform/url.h"
#include "privacy.h"
#include "project.h"
#include "util/files.h"
#include "util/log.h"
#include "util/sys_error.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade {

namespace {

// Compared with host.identifier() in launch_engine: only a different identifier is passed to the
// engine as GLIMWADE_KEYCHAIN_SERVICE, and this one removes that variable from the child's
// environment.
constexpr const char* kDefaultIdentifier = "ch.corvanel.glimwade";
// Checked before each open of engine.log: a file above 5,242,880 bytes is renamed to engine.log.1,
// which the next rotate_engine_logs deletes.
constexpr uint64_t kLogRotateSize = 5 * 1024 * 1024;  // larger than this moves aside

// An unset variable and one set to the empty string both count as absent, so an empty override
// falls back to the default.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A regular file once symbolic links are followed.
bool is_regular_file(const std::string& path) {
  // Uses stat, not lstat, so a link to a regular file passes; a missing path, a folder or a failed
  // stat all answer false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes all of `data`; SIGPIPE is held back for this thread so a reader
// that went away gives EPIPE instead of ending the application.
Status write_all_fd(int fd, std::string_view data) {
  // The mask is per thread, so other threads keep their own SIGPIPE handling; the old mask is
  // restored before every return.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  int err = 0;
  size_t done = 0;
  // Short writes resume from `done`; EINTR retries, and any other error stops the loop with its
  // errno kept, so a partial write still reports failure.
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
    // A zero timeout makes sigtimedwait only poll: it drains every SIGPIPE pending for this thread
    // so restoring the old mask cannot deliver one.
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) return Err(os_error_text(err));
  return {};
}

void sleep_for(Ms d) { std::this_thread::sleep_for(d); }

std::string exit_text(const platform::ExitStatus& status) {
  // An ExitStatus with neither code nor signal, such as the default one engine_try_wait records
  // after ECHILD, prints as unknown.
  if (!status.code && !status.signal) return "exit status unknown";
  return platform::describe_exit(status);
}

}  // namespace

// ---- Layout and launcher scripts ---------------------------------------------

Result<EnginePaths> engine_paths(platform::WindowHost& host) {
  // Both host folders are required even when environment overrides replace the paths built from
  // them; the sidecar folder always comes from the resources.
  auto resources = host.resource_dir();
  if (!resources) return Err("no resource dir: the window host has no resource folder");
  auto data_dir = host.app_data_dir();
  if (!data_dir) return Err("no app data dir: the window host has no data folder");
  std::string config_home;
  // With the override, the shim folder becomes <override>/.glimwade-app/bin, next to
  // engine_log_dir's <override>/.glimwade-app/logs.
  if (auto over = env_value("GLIMWADE_DESKTOP_CONFIG_HOME")) config_home = join_path(*over, ".glimwade-app");
  else config_home = *data_dir;

  EnginePaths p;
  if (auto over = env_value("GLIMWADE_DESKTOP_NODE")) {
    p.node = *over;
  } else {
    // Without an override Node sits beside the app executable: "/a/b/app" gives
    // "/a/b/glimwade-node", and an executable directly in "/" (slash at 0) keeps "/" as the
    // folder.
    auto exe = platform::executable_path();
    if (!exe) return Err("cannot find the app executable: " + last_os_error());
    auto slash = exe->rfind('/');
    if (slash == std::string::npos) return Err("the app executable has no directory");
    p.node = join_path(exe->substr(0, slash == 0 ? 1 : slash), "glimwade-node");
  }
  if (auto over = env_value("GLIMWADE_DESKTOP_ROOT")) p.root = *over;
  else p.root = join_path(*resources, "glimwade-app");
  p.sidecar = join_path(*resources, "sidecar");
  p.shim_dir = join_path(config_home, "bin");

  // Checked in this order, so the error names the first missing file; a folder with the right name
  // fails too.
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

// The comparable form of a folder: its components without empty and "."
// parts, so "/usr/local/bin/" and "/usr//local/./bin" equal "/usr/local/bin".
std::string folder_key(const std::string& entry) {
  // The leading slash is kept, so absolute and relative spellings stay different keys; ".." is
  // kept as a part, so parent folders are not resolved.
  std::string key = entry.starts_with('/') ? "/" : "";
  size_t i = 0;
  // Using <= lets the part after the last slash be read: for "a/b" (size 3) i takes 0, 2 and then
  // 4, which ends the loop.
  while (i <= entry.size()) {
    size_t j = entry.find('/', i);
    if (j == std::string::npos) j = entry.size();
    std::string part = entry.substr(i, j - i);
    if (!part.empty() && part != ".") {
      // A slash goes only between parts, so "/" followed by "usr" gives "/usr", not "//usr".
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    i = j + 1;
  }
  return key;
}

}  // namespace

std::string node_search_path_from(const std::string& first, const std::optional<std::string>& home,
                                  const std::optional<std::string>& inherited) {
  // PATH separates entries with ":", so a first entry or home folder holding one cannot be written
  // into it; the answer is then empty.
  if (first.find(':') != std::string::npos) return "";
  if (home && home->find(':') != std::string::npos) return "";
  std::vector<std::string> entries{first};
  if (home) entries.push_back(join_path(*home, ".local/bin"));
  entries.push_back("/opt/homebrew/bin");
  entries.push_back("/usr/local/bin");
  // Splitting on every ":" keeps empty entries: "/bin::/usr/bin" gives "/bin", "" and "/usr/bin",
  // and the empty one is dropped below.
  if (inherited) {
    size_t i = 0;
    while (true) {
      size_t j = inherited->find(':', i);
      entries.push_back(inherited->substr(i, j == std::string::npos ? std::string::npos : j - i));
      if (j == std::string::npos) break;
      i = j + 1;
    }
  }
  // Repeats are found by folder_key, but the first spelling is the one written: first "/s" and
  // inherited "/s/:/bin" give "/s:<home>/.local/bin:/opt/homebrew/bin:/usr/local/bin:/bin".
  std::vector<std::string> seen;
  std::string out;
  for (const auto& e : entries) {
    // An empty entry means "the working folder" to a program lookup; the
    // engine's working folder is not a place to look for programs.
    if (e.empty()) continue;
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
  // An unset PATH is passed as none; a set but empty PATH becomes one empty entry, which is
  // skipped.
  const char* path = std::getenv("PATH");
  return node_search_path_from(first, home, path ? std::optional<std::string>(path) : std::nullopt);
}

std::string shell_quote_path(const std::string& path) { return shell_quote(utf8_lossy(path)); }

std::string node_script_text(const EnginePaths& p) {
  // exec replaces the shim's shell with Node, passing every argument through unchanged.
  return "#!/bin/sh\nexec " + shell_quote_path(p.node) + " \"$@\"\n";
}

std::string mcp_script_text(const EnginePaths& p) {
  // The shim folder goes first on PATH, so the MCP server and its children find the `node` shim
  // before any other Node.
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

// Identical content skips the write and the chmod, leaving the file untouched; a failed read only
// means the file is written again.
Status write_one_script(const std::string& dir, const std::string& name, const std::string& content) {
  const std::string path = join_path(dir, name);
  auto existing = read_file(path);
  if (existing.ok() && *existing == content) return {};
  const std::string tmp = path + ".tmp-glimwade";
  // atomic_write sets `step` to the stage that failed: a failed rename names the final path, any
  // earlier stage the temporary file.
  WriteStep step = WriteStep::Open;
  if (auto w = atomic_write(path, tmp, content, 0700, &step); !w)
    return Err("cannot write " + (step == WriteStep::Rename ? path : tmp) + ": " + w.error());
  // The umask may have narrowed the mode; the scripts must run for the owner.
  if (::chmod(path.c_str(), 0700) != 0) return Err(last_os_error());
  return {};
}

}  // namespace

Status write_shim_scripts(const EnginePaths& paths) {
  // The lock covers the folder creation, both writes and the cleanup scan, so a second caller sees
  // a finished folder.
  std::lock_guard<std::mutex> lock(g_shim_mutex);
  if (auto made = create_dir_all(paths.shim_dir); !made)
    return Err("cannot create " + paths.shim_dir + ": " + made.error());
  if (auto w = write_one_script(paths.shim_dir, "node", node_script_text(paths)); !w) return w;
  if (auto w = write_one_script(paths.shim_dir, "glimwade-mcp", mcp_script_text(paths)); !w) return w;
  // Every other entry, such as a leftover temporary file, is deleted; lstat means links themselves
  // are removed, not their targets, and subfolders stay. Failures to open, stat or unlink are
  // ignored.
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

// ---- Start -------------------------------------------------------------------------

Result<std::string> engine_log_dir(platform::WindowHost& host) {
  // The host's log folder must exist even when GLIMWADE_DESKTOP_CONFIG_HOME replaces it.
  auto dir = host.app_log_dir();
  if (!dir) return Err("no log dir: the window host has no log folder");
  if (auto over = env_value("GLIMWADE_DESKTOP_CONFIG_HOME")) return join_path(*over, ".glimwade-app/logs");
  return *dir;
}

Result<std::string> new_person_key() {
  // O_CLOEXEC keeps this descriptor out of the engine spawned later.
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("no system random source: " + last_os_error());
  platform::Fd f(fd);
  unsigned char bytes[32];
  size_t got = 0;
  // A read may return fewer bytes, so it loops until all 32 arrive; end of file before that is an
  // error, not a shorter key.
  while (got < sizeof bytes) {
    ssize_t n = ::read(f.get(), bytes + got, sizeof bytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("no system random source: " + last_os_error());
    }
    if (n == 0) return Err("no system random source: unexpected end of file");
    got += static_cast<size_t>(n);
  }
  bool all_zero = true;
  for (unsigned char b : bytes)
    if (b) all_zero = false;
  if (all_zero) return Err("the system random source returned zeros");
  static const char* hex = "0123456789abcdef";
  std::string key;
  // Each byte becomes two hex digits, high half first: 0xA7 gives "a7", so 32 bytes give 64
  // characters.
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

std::string engine_log_tail(const std::string& path) {
  auto text = read_file(path);
  // A read error or invalid UTF-8 gives an empty tail, and the caller's message then ends after
  // its first line.
  if (!text || !is_valid_utf8(*text)) return "";
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // One "\r" before each "\n" is stripped, but a last line without "\n" keeps its "\r"; a trailing
  // newline adds no empty line.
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
  // Renames run from the oldest so each file moves into the slot just freed: engine.4.log is
  // deleted, then 3 becomes 4, and so on down to engine.log becoming engine.1.log. Missing files
  // make single calls fail quietly, and engine.log.1, the size-based spare, is dropped.
  auto at = [&](const char* name) { return join_path(dir, name); };
  ::unlink(at("engine.4.log").c_str());
  ::rename(at("engine.3.log").c_str(), at("engine.4.log").c_str());
  ::rename(at("engine.2.log").c_str(), at("engine.3.log").c_str());
  ::rename(at("engine.1.log").c_str(), at("engine.2.log").c_str());
  ::rename(at("engine.log").c_str(), at("engine.1.log").c_str());
  ::unlink(at("engine.log.1").c_str());
}

bool is_reserved_port(uint16_t port) {
  // find_free_port tries again when one of these comes back.
  static const uint16_t reserved[] = {4500, 4610, 4720, 4721, 4770, 4800, 4900, 4901, 4985, 4990};
  for (uint16_t r : reserved)
    if (r == port) return true;
  return false;
}

namespace {

std::mutex g_port_source_mutex;
// Empty means listener_port is used; set_port_source replaces it under g_port_source_mutex.
std::function<Result<uint16_t>()> g_port_source;

Result<uint16_t> listener_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err(last_os_error());
  platform::Fd sock(fd);
  int one = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Err(last_os_error());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Err(last_os_error());
  if (::listen(sock.get(), 128) != 0) return Err(last_os_error());
  socklen_t len = sizeof addr;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return Err(last_os_error());
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

// Set by the first launch_engine, so the numbered logs rotate once per run, not on every restart.
std::atomic<bool> g_logs_rotated{false};

}  // namespace

void set_port_source(std::function<Result<uint16_t>()> source) {
  std::lock_guard<std::mutex> l(g_port_source_mutex);
  g_port_source = std::move(source);
}

void reset_log_rotation_for_test() { g_logs_rotated = false; }

Result<uint16_t> find_free_port() {
  // The source is copied under the lock and called after it is released, so a slow source never
  // holds up set_port_source.
  std::function<Result<uint16_t>()> source;
  {
    std::lock_guard<std::mutex> l(g_port_source_mutex);
    source = g_port_source;
  }
  // At most 20 tries: an error ends the search at once, and only a reserved port leads to another
  // try.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto port = source ? source() : listener_port();
    if (!port) return Err("no free port: " + port.error());
    if (!is_reserved_port(*port)) return *port;
  }
  return Err("no free port outside the reserved ones");
}

namespace {

// One-way channel of empty messages from the output reader.
struct ReadyChannel {
  std::mutex m;
  std::condition_variable cv;
  // Counts sends not yet taken; watch_engine_stdout sends at most once per start.
  int messages = 0;
  // Set when the reader ends. From then on wait returns at once, though a message still pending is
  // delivered first.
  bool closed = false;

  void send() {
    std::lock_guard<std::mutex> l(m);
    ++messages;
    cv.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> l(m);
    closed = true;
    cv.notify_all();
  }
  // True when a message arrived (and was taken); false after the time-out
  // or when the channel is closed (`*was_closed` tells which).
  bool wait(Ms timeout, bool* was_closed) {
    std::unique_lock<std::mutex> l(m);
    // A send made before the wait starts is not lost, because it is counted, not only notified;
    // the predicate also covers spurious wake-ups.
    cv.wait_for(l, timeout, [&] { return messages > 0 || closed; });
    *was_closed = false;
    if (messages > 0) {
      --messages;
      return true;
    }
    *was_closed = closed;
    return false;
  }
};

// Runs on a detached thread that holds the engine's stdout pipe and a duplicate of the log
// descriptor; `ready` is shared so the channel outlives whichever side finishes first.
void watch_engine_stdout(platform::Fd out, platform::Fd log, uint16_t port, std::shared_ptr<ReadyChannel> ready) {
  // The line must name this start's port, so a ready line for another port does not count.
  const std::string expected = "GLIMWADE_READY " + std::to_string(port);
  bool seen = false;
  std::string pending;
  char buf[8192];
  auto handle_line = [&](const std::string& line) {
    (void)write_all_fd(log.get(), line);
    if (seen) return;
    // White space at the end (any kind) does not count; at the start it does.
    const std::string text = utf8_lossy(line);
    // With port 4242, "GLIMWADE_READY 4242\r\n" matches after trimming, " GLIMWADE_READY 4242"
    // fails the prefix test and "GLIMWADE_READY 42420" fails the equality.
    if (starts_with(text, expected) && trim_unicode(text) == expected) {
      seen = true;
      ready->send();
    }
  };
  // Reads until end of file or an error other than EINTR; `pending` carries a partial line across
  // reads.
  for (;;) {
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      handle_line(pending.substr(0, nl + 1));
      pending.erase(0, nl + 1);
    }
  }
  // A last line without newline is still logged and checked.
  if (!pending.empty()) handle_line(pending);
  // Both descriptors are released before the channel closes, so once wait reports closed the
  // thread holds nothing of the engine's.
  out.reset();
  log.reset();
  ready->close();
}

// Registers the group of an engine that is starting, so the exit path can
// stop it. False when the application is already exiting.
bool register_starting(AppState* state, pid_t pid) {
  // Without an AppState nothing is registered and the start goes on.
  if (!state) return true;
  auto g = state->starting_group.lock();
  if (state->exiting) return false;
  *g = pid;
  return true;
}

void unregister_starting(AppState* state, pid_t pid) {
  if (!state) return;
  auto g = state->starting_group.lock();
  // Clears only its own pid, so an older start's cleanup cannot drop a newer start's registration.
  if (g->has_value() && **g == pid) g->reset();
}

std::string seconds_text(Ms d) {
  auto ms = d.count();
  // Whole seconds print as integers, others with %.3g: 15000 ms gives "15", 2500 ms "2.5" and
  // 12345 ms "12.3".
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(ms) / 1000.0);
  return buf;
}

}  // namespace

Result<EngineProcess> launch_engine(platform::WindowHost& host) {
  auto paths = engine_paths(host);
  if (!paths) return Err(paths.error());
  auto log_dir = engine_log_dir(host);
  if (!log_dir) return Err(log_dir.error());

  platform::Command cmd;
  // Set only when the executable path is found; otherwise this code does not set the variable.
  if (auto exe = platform::executable_path()) cmd.env_set["GLIMWADE_TOKEN_STORE"] = utf8_lossy(*exe);
  if (host.identifier() != kDefaultIdentifier) cmd.env_set["GLIMWADE_KEYCHAIN_SERVICE"] = host.identifier();
  else cmd.env_remove.push_back("GLIMWADE_KEYCHAIN_SERVICE");
  cmd.env_set["GLIMWADE_SHIM_DIR"] = paths->shim_dir;
  cmd.env_set["GLIMWADE_MCP_COMMAND"] = join_path(paths->shim_dir, "glimwade-mcp");

  auto home = host.home_dir();

  auto settings = project_settings_path(host);
  if (!settings) return Err(settings.error());
  // The project folder is resolved from the saved settings with the home folder, and it is created
  // before the start because its path is an argument.
  auto project = resolve_project_folder(*settings, home);
  if (!project) return Err(project.error());
  const std::string project_dir = project->path;
  if (auto made = create_dir_all(project_dir); !made)
    return Err("cannot create the project folder " + project_dir + ": " + made.error());

  // The scripts are written on every launch, so they name the current Node and engine paths.
  if (auto w = write_shim_scripts(*paths); !w) return Err(w.error());

  auto port = find_free_port();
  if (!port) return Err(port.error());

  if (auto made = create_dir_all(*log_dir); !made) return Err("cannot create " + *log_dir + ": " + made.error());
  // exchange makes exactly one launch per process rotate, even when launches overlap.
  if (!g_logs_rotated.exchange(true)) rotate_engine_logs(*log_dir);
  const std::string log_path = join_path(*log_dir, "engine.log");
  {
    struct stat st {};
    // rename replaces any earlier engine.log.1, so appending starts on a fresh file.
    if (::stat(log_path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kLogRotateSize)
      ::rename(log_path.c_str(), (log_path + ".1").c_str());
  }
  // O_APPEND lets the child's stderr and the reader thread write to the same file, each write
  // landing at its end; mode 0600 limits the file to the owner.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) return Err("cannot open " + log_path + ": " + last_os_error());
  platform::Fd log(log_fd);
  (void)write_all_fd(log.get(), "--- starting GlimWade app server on 127.0.0.1:" + std::to_string(*port) + "\n");
  // Two duplicates at descriptor 3 or above: one becomes the child's stderr and the other goes to
  // the reader thread, so `log` can be closed once both are handed out.
  int e1 = ::fcntl(log.get(), F_DUPFD_CLOEXEC, 3);
  if (e1 < 0) return Err(last_os_error());
  platform::Fd err_dup(e1);
  int e2 = ::fcntl(log.get(), F_DUPFD_CLOEXEC, 3);
  if (e2 < 0) return Err(last_os_error());
  platform::Fd reader_dup(e2);

  // The key goes only to the engine's standard input, never into its arguments or environment.
  auto key = new_person_key();
  if (!key) return Err(key.error());

  cmd.program = paths->node;
  cmd.args = {join_path(paths->sidecar, "launch.mjs"), paths->root, std::to_string(*port), project_dir,
              "--person-key-stdin"};
  cmd.cwd = paths->root;
  // The shim folder comes first, so `node` in the engine's children resolves to the shim.
  cmd.env_set["PATH"] = node_search_path(paths->shim_dir, home);
  cmd.env_set["NO_COLOR"] = "1";
  cmd.stdin_ = platform::Stdio::pipe();
  cmd.stdout_ = platform::Stdio::pipe();
  cmd.stderr_ = platform::Stdio::file(err_dup.get());
  // Its own group lets killpg, with the child's pid as group id, reach the engine and everything
  // it started.
  cmd.own_process_group = true;

  auto spawned = platform::spawn(cmd);
  // Closed whether or not the spawn worked: the child holds its own stderr, and after a failure
  // the duplicate is useless.
  err_dup.reset();  // the child has its own copy
  if (!spawned) return Err("cannot start " + paths->node + ": " + spawned.error());

  EngineProcess engine;
  engine.log_path = log_path;
  engine.person_key = *key;
  engine.port = *port;
  engine.child = std::move(*spawned);

  AppState* state = host.state<AppState>().get();
  const pid_t pid = engine.child.pid();
  // When the app is already exiting, the new engine is stopped and released at once instead of
  // running on.
  if (!register_starting(state, pid)) {
    release_engine_process(engine);
    return Err("GlimWade is quitting");
  }
  // Every way out of here from now on stops the engine and drops the
  // exit path's reference to it.
  struct Unregister {
    AppState* state;
    pid_t pid;
    bool armed = true;
    ~Unregister() {
      if (armed) unregister_starting(state, pid);
    }
  } unregister{state, pid};

  // Starts as an error, so a child without a stdin pipe fails like a failed write.
  Status handed = Err("no stdin");
  if (engine.child.stdin_pipe.valid()) {
    // The pipe moves into stdin_fd, which stop_engine closes first; a newline ends the key.
    engine.stdin_fd = std::move(engine.child.stdin_pipe);
    handed = write_all_fd(engine.stdin_fd.get(), engine.person_key + "\n");
  }

  auto ready = std::make_shared<ReadyChannel>();
  if (engine.child.stdout_pipe.valid()) {
    // The stdout pipe and reader_dup are moved into the thread; without a stdout pipe the channel
    // is closed at once and the loop below falls back to sleeping.
    std::thread(watch_engine_stdout, std::move(engine.child.stdout_pipe), std::move(reader_dup), engine.port, ready)
        .detach();
  } else {
    ready->close();
  }
  // The child and the thread write through their own duplicates, so the original descriptor is
  // closed here.
  log.reset();

  if (!handed) {
    stop_engine(engine);
    std::string text = "could not hand the person key to the GlimWade server: " + handed.error();
    release_engine_process(engine);
    return Err(text);
  }

  const auto& t = timings();
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // Checked first on each round, so an early exit is reported with its status and the last 20
    // log lines instead of waiting for the time-out.
    if (auto status = engine_try_wait(engine)) {
      std::string text = "GlimWade stopped while starting (" + exit_text(*status) + ").\n" + engine_log_tail(log_path);
      release_engine_process(engine);
      return Err(text);
    }
    auto probe = probe_engine_state(engine.port);
    // Only the probe's 200 decides readiness; the ready line just wakes the loop early.
    if (probe.ok() && *probe == 200) {
      unregister.armed = false;  // ensure_engine drops it once the engine is stored
      return engine;
    }
    // Measured on the steady clock, so changes to wall-clock time do not move the time-out.
    if (std::chrono::steady_clock::now() - started > t.engine_ready_timeout) {
      std::string tail = engine_log_tail(log_path);
      stop_engine(engine);
      release_engine_process(engine);
      return Err("GlimWade did not answer within " + seconds_text(t.engine_ready_timeout) + " s while starting.\n" +
                 tail);
    }
    bool closed = false;
    // wait returns after one probe interval or at once on the ready message; a closed channel
    // makes it return at once every time, so the explicit sleep keeps the loop from spinning.
    if (!ready->wait(t.engine_probe_interval, &closed) && closed) sleep_for(t.engine_probe_interval);
  }
}

// ---- Liveness and stop -------------------------------------------------------------

namespace {

// After the engine ended: SIGTERM to what is left of its group, then SIGKILL
// to a group that still answers at the deadline. Runs once per engine.
void clean_up_group(EngineProcess& engine) {
  // stop_engine sets the same flag, so a later engine_try_wait does not signal the group again.
  if (engine.group_stopped) return;
  engine.group_stopped = true;
  const pid_t group = engine.child.pid();
  // killpg with 0 would signal this process's own group, so non-positive pids are skipped.
  if (group <= 0) return;
  // A failure, such as no member being left, ends the cleanup at once.
  if (::killpg(group, SIGTERM) != 0) return;
  const auto& t = timings();
  const auto deadline = std::chrono::steady_clock::now() + t.engine_group_cleanup_deadline;
  for (;;) {
    // Signal 0 only tests whether any member still exists; once none does, cleanup ends before the
    // deadline.
    if (::killpg(group, 0) != 0) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    sleep_for(t.engine_group_cleanup_poll);
  }
  ::killpg(group, SIGKILL);
}

}  // namespace

std::optional<platform::ExitStatus> engine_try_wait(EngineProcess& engine) {
  // The status is cached, so after the first observed exit, calls skip waiting and only reach
  // clean_up_group, which acts once.
  if (!engine.exit_status) {
    if (engine.child.pid() <= 0) return std::nullopt;
    // Ok with an empty value means still running, ok with a status means ended, and an error is
    // handled by errno below.
    auto r = engine.child.try_wait();
    if (r.ok()) {
      if (!r->has_value()) return std::nullopt;
      engine.exit_status = **r;
    } else if (engine.child.last_wait_error().errnum == ECHILD) {
      // Somebody else collected it: it has ended, with a status nobody knows.
      engine.exit_status = platform::ExitStatus{};
    } else {
      // Not proof of anything: it counts as running, and nobody is signalled.
      return std::nullopt;
    }
  }
  clean_up_group(engine);
  return engine.exit_status;
}

void stop_engine(EngineProcess& engine) {
  // The key pipe is closed first, before any signal is sent.
  engine.stdin_fd.reset();
  if (engine.child.pid() <= 0) return;
  // An engine that already ended only gets the group cleanup that engine_try_wait runs.
  if (engine_try_wait(engine)) return;
  const pid_t group = engine.child.pid();
  ::killpg(group, SIGTERM);
  const auto& t = timings();
  const auto deadline = std::chrono::steady_clock::now() + t.engine_stop_deadline;
  // Each engine_try_wait that sees the exit also runs clean_up_group for the rest of the group.
  while (std::chrono::steady_clock::now() < deadline) {
    if (engine_try_wait(engine)) return;
    sleep_for(t.engine_stop_poll);
  }
  if (engine_try_wait(engine)) return;
  // SIGKILL goes to the group only if a member is still there.
  if (::killpg(group, 0) == 0) ::killpg(group, SIGKILL);
  // A leader not yet collected is killed directly and waited for with a blocking wait; a failed
  // wait leaves exit_status unset.
  if (!engine.exit_status) {
    ::kill(engine.child.pid(), SIGKILL);
    auto waited = engine.child.wait();
    if (waited.ok()) engine.exit_status = *waited;
  }
  engine.group_stopped = true;
}

void release_engine_process(EngineProcess& engine) {
  // owns_child decides only whether the process is stopped; every descriptor is closed either way.
  if (engine.owns_child()) stop_engine(engine);
  engine.child.stdin_pipe.reset();
  engine.child.stdout_pipe.reset();
  engine.child.stderr_pipe.reset();
  engine.stdin_fd.reset();
  // The key's characters are overwritten in place before clear.
  std::fill(engine.person_key.begin(), engine.person_key.end(), '\0');
  engine.person_key.clear();
  engine.log_path.clear();
  engine.disown();
}

void stop_starting_engine(AppState& state) {
  std::optional<pid_t> group;
  {
    // Taking the pid and clearing the slot under one lock means only one caller signals a given
    // start, and a later unregister_starting finds nothing.
    auto g = state.starting_group.lock();
    group = *g;
    g->reset();
  }
  if (!group || *group <= 0) return;
  const pid_t pid = *group;
  ::killpg(pid, SIGTERM);
  const auto& t = timings();
  const auto deadline = std::chrono::steady_clock::now() + t.engine_stop_deadline;
  // The start still owns the child and collects it; look without reaping.
  auto ended = [pid] {
    siginfo_t info{};
    int r;
    do {
      // WNOWAIT leaves the child waitable, so the start's own engine_try_wait can still collect
      // its status; WNOHANG makes each check return at once.
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    // ECHILD means no such waitable child, so it counts as ended; other errors count as still
    // running.
    if (r != 0) return errno == ECHILD;
    // With WNOHANG and no exited child, si_pid stays 0, as info{} set it, so the check reads as
    // not ended.
    return info.si_pid == pid;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (ended()) break;
    sleep_for(t.engine_stop_poll);
  }
  // SIGKILL is sent only if some member of the group is left, whether or not the leader ended.
  if (::killpg(pid, 0) == 0) ::killpg(pid, SIGKILL);
}

// ---- Opening the engine page -------------------------------------------------------

namespace {
std::mutex g_hooks_mutex;
// Hooks are copied out under g_hooks_mutex before each call, so they run without the lock held.
std::function<void(platform::WindowHost&)> g_browser_preparer;
std::function<void(platform::WindowHost&, const std::string&)> g_privacy_waiter;
}  // namespace

void set_browser_preparer(std::function<void(platform::WindowHost&)> prepare) {
  std::lock_guard<std::mutex> l(g_hooks_mutex);
  g_browser_preparer = std::move(prepare);
}

void set_privacy_waiter(std::function<void(platform::WindowHost&, const std::string&)> start) {
  std::lock_guard<std::mutex> l(g_hooks_mutex);
  g_privacy_waiter = std::move(start);
}

std::string engine_address(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

bool is_usable_section(std::string_view section) {
  // "privacy" and "auto-start" pass; "Privacy", "a b" and "" do not.
  if (section.empty() || section.size() > 24) return false;
  for (char c : section)
    if (!(c == '-' || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

std::string engine_page_target(const std::string& address, const std::optional<std::string>& section) {
  // An unusable section is dropped and the plain address returned, so section text never reaches
  // the URL unchecked.
  if (section && is_usable_section(*section)) return address + "?settings&sec=" + *section;
  return address;
}

Result<std::string> ensure_engine(platform::WindowHost& host, bool force_restart) {
  auto state = host.state<AppState>();
  if (!state) return Err("state poisoned");
  // Checked before the start lock, so a call during exit does not queue behind a start in
  // progress.
  if (state->exiting) return Err("GlimWade is quitting");
  // Held for the rest of the call, launch_engine included, so at most one start runs at a time;
  // the engine slot is locked separately.
  auto start = state->start_lock.lock();
  if (start.poisoned()) return Err("state poisoned");
  {
    auto slot = state->engine.lock();
    if (slot.poisoned()) return Err("state poisoned");
    if (slot->has_value()) {
      EngineProcess& current = **slot;
      bool ended = engine_try_wait(current).has_value();
      // A running engine is reused unless force_restart is set; an ended one is replaced either
      // way.
      if (!ended && !force_restart) return engine_address(current.port);
      // Moved out so the slot is empty before release_engine_process stops the old engine.
      EngineProcess old = std::move(current);
      slot->reset();
      release_engine_process(old);
    }
  }

  auto data_dir = data_home(host);
  if (!data_dir) {
    stop_child_groups();
    return Err(data_dir.error());
  }
  // The data folder must be writable before any engine starts.
  if (auto writable = check_folder_writable(*data_dir); !writable) {
    stop_child_groups();
    return Err(writable.error());
  }
  auto launched = launch_engine(host);
  if (!launched) {
    stop_child_groups();
    return Err(launched.error());
  }
  EngineProcess engine = std::move(*launched);
  const pid_t pid = engine.child.pid();

  // The pid is unregistered and the engine stored under the same slot lock.
  auto slot = state->engine.lock();
  unregister_starting(state.get(), pid);
  if (slot.poisoned()) {
    release_engine_process(engine);
    return Err("state poisoned");
  }
  // A start that finishes after exiting began is released instead of stored.
  if (state->exiting) {
    release_engine_process(engine);
    return Err("GlimWade is quitting");
  }
  // Anything found in the slot at this point is released, and the new engine takes its place.
  if (slot->has_value()) {
    EngineProcess stale = std::move(**slot);
    slot->reset();
    release_engine_process(stale);
  }
  const uint16_t port = engine.port;
  slot->emplace(std::move(engine));
  return engine_address(port);
}

Status open_engine_page(platform::WindowHost& host, const std::optional<std::string>& section, bool force_restart) {
  std::function<void(platform::WindowHost&)> prepare;
  {
    std::lock_guard<std::mutex> l(g_hooks_mutex);
    prepare = g_browser_preparer;
  }
  if (prepare) prepare(host);

  Result<std::string> address = Err("");
  try {
    // ensure_engine runs on a blocking task and join waits for its result; exceptions that reach
    // this call become errors.
    address = platform::TaskRuntime::instance()
                  .spawn_blocking([&host, force_restart] { return ensure_engine(host, force_restart); })
                  .join();
  } catch (const std::exception& e) {
    return Err(std::string("the engine start failed: ") + e.what());
  } catch (...) {
    return Err("the engine start failed");
  }
  if (!address) return Err(address.error());
  const std::string target = engine_page_target(*address, section);
  // Checked after the start, so a window closed while the engine was starting is still noticed.
  if (!host.has_window("main")) return Err("the main window is closed");
  if (!platform::parse_url(target)) return Err("bad url " + target + ": invalid URL");
  if (auto nav = host.navigate("main", target); !nav) return Err(nav.error());
  return {};
}

void signal_engine_error(platform::WindowHost& host) {
  // Does nothing without a main window; the script's result is ignored.
  if (!host.has_window("main")) return;
  (void)host.eval_script("main", "window.dispatchEvent(new CustomEvent('shell:engine-error'))");
}

Result<nlohmann::json> start_engine(platform::WindowHost& host, const std::optional<std::string>& section) {
  if (auto opened = open_engine_page(host, section, false); !opened) return Err(opened.error());
  // The waiter starts only after a successful open at "privacy" with no saved choice; if the data
  // folder cannot be found, it is skipped without an error.
  if (section && *section == "privacy") {
    auto data_dir = data_home(host);
    if (data_dir && !read_privacy_choice(*data_dir).chosen) {
      std::function<void(platform::WindowHost&, const std::string&)> waiter;
      {
        std::lock_guard<std::mutex> l(g_hooks_mutex);
        waiter = g_privacy_waiter;
      }
      if (waiter) waiter(host, *data_dir);
    }
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> restart_engine(platform::WindowHost& host, const std::optional<std::string>& section) {
  if (auto opened = open_engine_page(host, section, true); !opened) {
    // A failed restart is logged, and the page gets the shell:engine-error event before the error
    // is returned.
    eprintln("restart failed: " + opened.error());
    signal_engine_error(host);
    return Err(opened.error());
  }
  return nlohmann::json(nullptr);
}

// The result is dropped; restart_engine has already logged and signalled any failure.
void restart_engine_from_menu(platform::WindowHost& host) { (void)restart_engine(host, std::nullopt); }

}  // namespace glimwade
