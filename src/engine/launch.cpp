// Starting the engine: the person key, a free port, the spawn with the key on
// standard input, and the readiness wait.
#include "engine/launch.h"
#include "util/bench_trace.h"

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
#include "engine/port_owner.h"
#include "engine/support.h"

namespace glimwade {

using namespace engine_detail;

namespace {
std::mutex g_keys_m;
std::vector<std::string>& keys_handed_out() {
  static auto* keys = new std::vector<std::string>();
  return *keys;
}
}  // namespace

std::vector<std::string> person_keys_of_this_run() {
  std::lock_guard<std::mutex> l(g_keys_m);
  return keys_handed_out();
}

Result<std::string> new_person_key() {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("no system random source: " + last_os_error());
  platform::Fd f(fd);
  unsigned char bytes[32];
  size_t got = 0;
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
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  {
    std::lock_guard<std::mutex> l(g_keys_m);
    keys_handed_out().push_back(key);
  }
  return key;
}

bool is_reserved_port(uint16_t port) {
  static const uint16_t reserved[] = {4500, 4610, 4720, 4721, 4770, 4800, 4900, 4901, 4985, 4990};
  for (uint16_t r : reserved)
    if (r == port) return true;
  return false;
}

namespace {

std::mutex g_port_source_mutex;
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

}  // namespace

void set_port_source(std::function<Result<uint16_t>()> source) {
  std::lock_guard<std::mutex> l(g_port_source_mutex);
  g_port_source = std::move(source);
}

Result<uint16_t> find_free_port() {
  std::function<Result<uint16_t>()> source;
  {
    std::lock_guard<std::mutex> l(g_port_source_mutex);
    source = g_port_source;
  }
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
  int messages = 0;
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

void watch_engine_stdout(platform::Fd out, platform::Fd log, uint16_t port, std::shared_ptr<ReadyChannel> ready) {
  const std::string expected = "GLIMWADE_READY " + std::to_string(port);
  bool seen = false;
  std::string pending;
  char buf[8192];
  auto handle_line = [&](const std::string& line) {
    (void)write_all_fd(log.get(), line);
    if (seen) return;
    // White space at the end (any kind) does not count; at the start it does.
    const std::string text = utf8_lossy(line);
    if (starts_with(text, expected) && trim_unicode(text) == expected) {
      seen = true;
      ready->send();
    }
  };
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
  if (!pending.empty()) handle_line(pending);
  out.reset();
  log.reset();
  ready->close();
}

std::string seconds_text(Ms d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(ms) / 1000.0);
  return buf;
}

}  // namespace

namespace engine_detail {

// Registers the group of an engine that is starting, so the exit path can
// stop it. False when the application is already exiting.
bool register_starting(AppState* state, pid_t pid) {
  if (!state) return true;
  auto g = state->starting_group.lock();
  if (state->exiting) return false;
  *g = pid;
  return true;
}

void unregister_starting(AppState* state, pid_t pid) {
  if (!state) return;
  auto g = state->starting_group.lock();
  if (g->has_value() && **g == pid) g->reset();
}

}  // namespace engine_detail

Result<EngineProcess> launch_engine(platform::WindowHost& host) {
  auto paths = engine_paths(host);
  if (!paths) return Err(paths.error());
  auto log_dir = engine_log_dir(host);
  if (!log_dir) return Err(log_dir.error());

  platform::Command cmd;
  if (auto exe = platform::executable_path()) cmd.env_set["GLIMWADE_TOKEN_STORE"] = utf8_lossy(*exe);
  if (host.identifier() != kDefaultIdentifier) cmd.env_set["GLIMWADE_KEYCHAIN_SERVICE"] = host.identifier();
  else cmd.env_remove.push_back("GLIMWADE_KEYCHAIN_SERVICE");
  cmd.env_set["GLIMWADE_SHIM_DIR"] = paths->shim_dir;
  cmd.env_set["GLIMWADE_MCP_COMMAND"] = join_path(paths->shim_dir, "glimwade-mcp");

  auto home = host.home_dir();

  auto settings = project_settings_path(host);
  if (!settings) return Err(settings.error());
  auto project = resolve_project_folder(*settings, home);
  if (!project) return Err(project.error());
  const std::string project_dir = project->path;
  if (auto made = create_dir_all(project_dir); !made)
    return Err("cannot create the project folder " + project_dir + ": " + made.error());

  if (auto w = write_shim_scripts(*paths); !w) return Err(w.error());

  auto port = find_free_port();
  if (!port) return Err(port.error());

  if (auto made = create_dir_all(*log_dir); !made) return Err("cannot create " + *log_dir + ": " + made.error());
  rotate_engine_logs_once(*log_dir);
  const std::string log_path = join_path(*log_dir, "engine.log");
  {
    struct stat st {};
    if (::stat(log_path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kLogRotateSize)
      ::rename(log_path.c_str(), (log_path + ".1").c_str());
  }
  // The engine (and the project code it runs) can write this folder: a link
  // put in the log's place is not followed.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) return Err("cannot open " + log_path + ": " + last_os_error());
  platform::Fd log(log_fd);
  (void)write_all_fd(log.get(), "--- starting GlimWade app server on 127.0.0.1:" + std::to_string(*port) + "\n");
  int e1 = ::fcntl(log.get(), F_DUPFD_CLOEXEC, 3);
  if (e1 < 0) return Err(last_os_error());
  platform::Fd err_dup(e1);
  int e2 = ::fcntl(log.get(), F_DUPFD_CLOEXEC, 3);
  if (e2 < 0) return Err(last_os_error());
  platform::Fd reader_dup(e2);

  auto key = new_person_key();
  if (!key) return Err(key.error());

  cmd.program = paths->node;
  cmd.args = {join_path(paths->sidecar, "launch.mjs"), paths->root, std::to_string(*port), project_dir,
              "--person-key-stdin"};
  cmd.cwd = paths->root;
  cmd.env_set["PATH"] = node_search_path(paths->shim_dir, home);
  cmd.env_set["NO_COLOR"] = "1";
  cmd.stdin_ = platform::Stdio::pipe();
  cmd.stdout_ = platform::Stdio::pipe();
  cmd.stderr_ = platform::Stdio::file(err_dup.get());
  cmd.own_process_group = true;

  auto spawned = platform::spawn(cmd);
  err_dup.reset();  // the child has its own copy
  if (!spawned) return Err("cannot start " + paths->node + ": " + spawned.error());

  EngineProcess engine;
  engine.log_path = log_path;
  engine.person_key = *key;
  engine.port = *port;
  engine.child = std::move(*spawned);

  AppState* state = host.state<AppState>().get();
  const pid_t pid = engine.child.pid();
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

  Status handed = Err("no stdin");
  if (engine.child.stdin_pipe.valid()) {
    engine.stdin_fd = std::move(engine.child.stdin_pipe);
    handed = write_all_fd(engine.stdin_fd.get(), engine.person_key + "\n");
  }

  auto ready = std::make_shared<ReadyChannel>();
  if (engine.child.stdout_pipe.valid()) {
    std::thread(watch_engine_stdout, std::move(engine.child.stdout_pipe), std::move(reader_dup), engine.port, ready)
        .detach();
  } else {
    ready->close();
  }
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
    if (auto status = engine_try_wait(engine)) {
      std::string text = "GlimWade stopped while starting (" + exit_text(*status) + ").\n" + engine_log_tail(log_path);
      release_engine_process(engine);
      return Err(text);
    }
    // Only the engine's own process group may answer for it: once the probe
    // has its 200, every listener that a connection to 127.0.0.1 can reach
    // on the port must be the group's. A program of another account that
    // holds such a listener ends the start; listeners elsewhere (another
    // loopback address, IPv6 only) do not count. The probe carries nothing
    // secret, so it may reach whoever listens.
    auto probe = probe_engine_state(engine.port);
    auto owner = port_owner(engine.port, pid);
    if (!owner || *owner == PortOwner::Other) {
      std::string tail = engine_log_tail(log_path);
      stop_engine(engine);
      release_engine_process(engine);
      if (!owner)
        return Err("GlimWade could not start: cannot tell which program listens on its port " +
                   std::to_string(engine.port) + ": " + owner.error() + "\n" + tail);
      return Err("GlimWade could not start: another program is listening on its port " +
                 std::to_string(engine.port) + ".\n" + tail);
    }
    if (*owner == PortOwner::Group && probe.ok() && *probe == 200) {
      bench_mark("engine-ready");
      unregister.armed = false;  // ensure_engine drops it once the engine is stored
      return engine;
    }
    if (std::chrono::steady_clock::now() - started > t.engine_ready_timeout) {
      std::string tail = engine_log_tail(log_path);
      stop_engine(engine);
      release_engine_process(engine);
      return Err("GlimWade did not answer within " + seconds_text(t.engine_ready_timeout) + " s while starting.\n" +
                 tail);
    }
    bool closed = false;
    if (!ready->wait(t.engine_probe_interval, &closed) && closed) sleep_for(t.engine_probe_interval);
  }
}


}  // namespace glimwade
