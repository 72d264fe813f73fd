// Starting the engine: the person key, a free port, the spawn with the key on
// standard input, the readiness wait, and a new start on a new port when
// another program took the port before the engine could listen.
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
#include "engine/engine_output.h"
#include "engine/engine_orphans.h"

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
  std::string key = hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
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

namespace {

// Starts on newly found ports while another program takes the port first.
constexpr int kStartsForPort = 4;

// What every start of this launch shares.
struct StartPlan {
  platform::WindowHost& host;
  platform::Command cmd;  // all but the arguments
  std::string launcher;
  std::string root;
  std::string project_dir;
  std::string log_dir;
};

// One start on one newly found port. `port_taken`: the engine could not
// have its port because another program holds it (`error` then holds the
// log's tail).
struct StartOutcome {
  std::optional<EngineProcess> engine;
  std::string error;
  bool port_taken = false;
  uint16_t port = 0;
};

StartOutcome failed(std::string text) {
  StartOutcome out;
  out.error = std::move(text);
  return out;
}

StartOutcome start_once(StartPlan& plan) {
  auto port = find_free_port();
  if (!port) return failed(port.error());

  rotate_engine_logs_once(plan.log_dir);
  const std::string log_path = join_path(plan.log_dir, "engine.log");
  move_aside_when_full(log_path);
  auto opened = open_engine_log(log_path);
  if (!opened) return failed(opened.error());
  auto log = std::make_shared<EngineLogWriter>(log_path, std::move(*opened));
  log->write("--- starting GlimWade app server on 127.0.0.1:" + std::to_string(*port) + "\n");

  auto key = new_person_key();
  if (!key) return failed(key.error());

  platform::Command cmd = plan.cmd;
  const std::string mark = next_engine_mark();
  cmd.env_set[kEngineRunVariable] = mark;
  cmd.args = {plan.launcher, plan.root, std::to_string(*port), plan.project_dir, "--person-key-stdin"};
  auto spawned = platform::spawn(cmd);
  if (!spawned) return failed("cannot start " + cmd.program + ": " + spawned.error());

  EngineProcess engine;
  engine.log_path = log_path;
  engine.log = log;
  engine.mark = mark;
  engine.person_key = *key;
  engine.port = *port;
  engine.child = std::move(*spawned);

  AppState* state = plan.host.state<AppState>().get();
  const pid_t pid = engine.child.pid();
  if (!register_starting(state, pid)) {
    release_engine_process(engine);
    return failed("GlimWade is quitting");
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

  // Both output streams go through the reader, so the log keeps its size
  // rule while the engine runs.
  auto ready = std::make_shared<ReadyChannel>();
  if (engine.child.stdout_pipe.valid() || engine.child.stderr_pipe.valid()) {
    std::thread(watch_engine_output, std::move(engine.child.stdout_pipe), std::move(engine.child.stderr_pipe), log,
                engine.port, ready)
        .detach();
  } else {
    ready->close();
  }

  if (!handed) {
    stop_engine(engine);
    std::string text = "could not hand the person key to the GlimWade server: " + handed.error();
    release_engine_process(engine);
    return failed(text);
  }

  auto port_taken = [&](std::string tail) {
    StartOutcome out;
    out.port_taken = true;
    out.port = engine.port;
    out.error = std::move(tail);
    release_engine_process(engine);
    return out;
  };

  const auto& t = timings();
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (auto status = engine_try_wait(engine)) {
      std::string tail = engine_log_tail(log_path);
      // An engine that ended while another program listens on its port
      // could not have that port.
      if (auto owner = port_owner(engine.port, pid); owner && *owner == PortOwner::Other) return port_taken(tail);
      std::string text = "GlimWade stopped while starting (" + exit_text(*status) + ").\n" + tail;
      release_engine_process(engine);
      return failed(text);
    }
    // Only the engine's own process group may answer for it: once the probe
    // has its 200, every listener that a connection to 127.0.0.1 can reach
    // on the port must be the group's. A program that holds such a listener
    // took the port, and the start goes again elsewhere; listeners
    // elsewhere (another loopback address, IPv6 only) do not count. The
    // probe carries nothing secret, so it may reach whoever listens.
    // A port already held by another program is not probed (the probe
    // would wait for an answer that program need not give).
    auto owner = port_owner(engine.port, pid);
    std::optional<Result<uint16_t>> probe;
    if (owner && *owner != PortOwner::Other) {
      probe = probe_engine_state(engine.port);
      owner = port_owner(engine.port, pid);
    }
    if (!owner) {
      stop_engine(engine);
      std::string tail = engine_log_tail(log_path);
      release_engine_process(engine);
      return failed("GlimWade could not start: cannot tell which program listens on its port " +
                    std::to_string(engine.port) + ": " + owner.error() + "\n" + tail);
    }
    if (*owner == PortOwner::Other) {
      stop_engine(engine);
      return port_taken(engine_log_tail(log_path));
    }
    if (*owner == PortOwner::Group && probe && probe->ok() && **probe == 200) {
      bench_mark("engine-ready");
      unregister.armed = false;  // ensure_engine drops it once the engine is stored
      StartOutcome out;
      out.engine = std::move(engine);
      return out;
    }
    if (std::chrono::steady_clock::now() - started > t.engine_ready_timeout) {
      // Read once it is stopped, so the tail ends with how it ended.
      stop_engine(engine);
      std::string tail = engine_log_tail(log_path);
      release_engine_process(engine);
      return failed("GlimWade did not answer within " + seconds_text(t.engine_ready_timeout) +
                    " s while starting.\n" + tail);
    }
    bool closed = false;
    if (!ready->wait(t.engine_probe_interval, &closed) && closed) sleep_for(t.engine_probe_interval);
  }
}

}  // namespace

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

  if (auto made = create_dir_all(*log_dir); !made) return Err("cannot create " + *log_dir + ": " + made.error());

  cmd.program = paths->node;
  cmd.cwd = paths->root;
  cmd.env_set["PATH"] = node_search_path(paths->shim_dir, home);
  cmd.env_set["NO_COLOR"] = "1";
  cmd.stdin_ = platform::Stdio::pipe();
  cmd.stdout_ = platform::Stdio::pipe();
  cmd.stderr_ = platform::Stdio::pipe();
  cmd.own_process_group = true;

  StartPlan plan{host, cmd, join_path(paths->sidecar, "launch.mjs"), paths->root, project_dir, *log_dir};
  // A port is free when it is found, and nothing holds it until the engine
  // binds it: another program may take it in between. Such a start goes
  // again on a newly found port.
  std::vector<uint16_t> taken;
  for (int attempt = 0; attempt < kStartsForPort; ++attempt) {
    auto outcome = start_once(plan);
    if (!outcome.port_taken) {
      if (outcome.engine) return std::move(*outcome.engine);
      return Err(outcome.error);
    }
    taken.push_back(outcome.port);
    if (attempt + 1 == kStartsForPort) {
      std::string ports;
      for (uint16_t p : taken) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
      return Err("GlimWade could not start: another program took its port before it could listen, at each of " +
                 std::to_string(kStartsForPort) + " starts (ports " + ports + ").\n" + outcome.error);
    }
  }
  return Err("GlimWade could not start");
}

}  // namespace glimwade
