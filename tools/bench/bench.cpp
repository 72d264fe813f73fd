// The performance bench (run by scripts/bench.sh on a display of its own):
// the shell against the bare WebKitGTK probe, runs alternating, and the
// figures side by side (minimum, median, maximum, ratio of medians).
//
//   glimwade-bench <app folder> <probe> <page folder> [runs] [idle seconds]
#include "platform/process.h"  // before Xlib, whose macros clash with its names

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using glimwade::platform::Command;
using glimwade::platform::Stdio;

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds t, std::chrono::milliseconds step = 5ms) {
  auto end = std::chrono::steady_clock::now() + t;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "<name...> <ns>" lines; the first time of each name (or of a name prefix).
struct Trace {
  std::vector<std::pair<std::string, int64_t>> marks;
  static Trace read(const std::string& path) {
    Trace t;
    std::istringstream in(read_all(path));
    for (std::string line; std::getline(in, line);) {
      auto sp = line.rfind(' ');
      if (sp == std::string::npos) continue;
      try {
        t.marks.emplace_back(line.substr(0, sp), std::stoll(line.substr(sp + 1)));
      } catch (...) {
      }
    }
    return t;
  }
  std::optional<int64_t> first(const std::string& prefix, size_t nth = 0) const {
    for (const auto& [name, ns] : marks)
      if (name.rfind(prefix, 0) == 0 && nth-- == 0) return ns;
    return std::nullopt;
  }
  std::optional<std::string> line(const std::string& prefix) const {
    for (const auto& [name, ns] : marks)
      if (name.rfind(prefix, 0) == 0) return name;
    return std::nullopt;
  }
};

// ---- processes ---------------------------------------------------------------

struct Proc {
  pid_t pid, ppid, pgid;
  std::string cmdline;
};

std::vector<Proc> processes() {
  std::vector<Proc> out;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = read_all("/proc/" + std::string(e->d_name) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    Proc p{pid, 0, 0, ""};
    rest >> state >> p.ppid >> p.pgid;
    p.cmdline = read_all("/proc/" + std::string(e->d_name) + "/cmdline");
    std::replace(p.cmdline.begin(), p.cmdline.end(), '\0', ' ');
    out.push_back(p);
  }
  closedir(d);
  return out;
}

// Proportional set size of a process and its descendants, in KiB, leaving
// out the engine (the stand-in's launcher) and what it started.
long tree_pss_kib(pid_t root) {
  auto all = processes();
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (tree.count(p.ppid) && !tree.count(p.pid) && p.cmdline.find("launch.mjs") == std::string::npos) {
        tree.insert(p.pid);
        grew = true;
      }
  }
  long total = 0;
  for (pid_t pid : tree) {
    std::istringstream in(read_all("/proc/" + std::to_string(pid) + "/smaps_rollup"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
  }
  return total;
}

double cpu_seconds(pid_t pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // utime and stime are fields 14 and 15 (index 11 and 12 after the name).
  return (std::stod(f[11]) + std::stod(f[12])) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of a process: thread id -> (name, seconds).
std::map<std::string, std::pair<std::string, double>> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, std::pair<std::string, double>> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string stat = read_all(base + "/" + e->d_name + "/stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Run time in nanoseconds (schedstat), finer than the tick counts of stat.
    std::istringstream sched(read_all(base + "/" + e->d_name + "/schedstat"));
    double ns = 0;
    if (!(sched >> ns)) continue;
    out[e->d_name] = {stat.substr(open + 1, close - open - 1), ns / 1e9};
  }
  closedir(d);
  return out;
}

// Idle CPU of a process over `seconds`, in all and by thread name. Threads
// come and go: they are sampled often and each one's first and last reading
// kept, so the CPU of a thread that ended is still counted.
void measure_idle(pid_t pid, int seconds, std::map<std::string, double>& f) {
  const double cpu0 = cpu_seconds(pid);
  auto first = thread_cpu_seconds(pid), seen = first;
  const auto idle_end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < idle_end) {
    std::this_thread::sleep_for(100ms);
    for (const auto& [tid, v] : thread_cpu_seconds(pid)) {
      if (!first.count(tid)) first[tid] = {v.first, 0.0};
      seen[tid] = v;
    }
  }
  f["idle CPU % of a core"] = 100.0 * (cpu_seconds(pid) - cpu0) / seconds;
  std::map<std::string, double> by_name;
  if (std::getenv("GLIMWADE_BENCH_THREADS"))
    for (const auto& [tid, v] : seen)
      std::fprintf(stderr, "  thread %s %s: %.2f ms\n", tid.c_str(), v.first.c_str(), 1000 * (v.second - first[tid].second));
  for (const auto& [tid, v] : seen)
    by_name[tid == std::to_string(pid) ? v.first + " (main)" : v.first] += v.second - first[tid].second;
  for (const auto& [name, used] : by_name)
    if (used > 0.0005 * seconds) f["phase: idle CPU % in threads " + name] = 100.0 * used / seconds;
}

uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// ---- the display ---------------------------------------------------------------

struct X {
  Display* d = XOpenDisplay(nullptr);
  X() {
    if (!d) throw std::runtime_error("no X display");
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~X() { XCloseDisplay(d); }
  std::optional<Window> window_of(pid_t pid) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    XSync(d, False);
    std::optional<Window> found;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      XWindowAttributes wa{};
      if (XGetWindowProperty(d, kids[i], XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                             &format, &count, &after, &data) == Success &&
          data && count == 1 && *reinterpret_cast<long*>(data) == pid && XGetWindowAttributes(d, kids[i], &wa) &&
          wa.map_state == IsViewable && wa.width > 200)
        found = kids[i];
      if (data) XFree(data);
    }
    if (kids) XFree(kids);
    return found;
  }
  // The centre of the page's cobalt (#0047ff) button, in root coordinates.
  std::optional<std::pair<int, int>> cobalt_button(Window w) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(d, w, &wa)) return std::nullopt;
    XImage* img = XGetImage(d, w, 0, 0, unsigned(wa.width), unsigned(wa.height), AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    long sx = 0, sy = 0, count = 0;
    for (int y = 0; y < wa.height; y += 2)
      for (int x = 0; x < wa.width; x += 2) {
        unsigned long px = XGetPixel(img, x, y);
        int r = int((px >> 16) & 0xff), g = int((px >> 8) & 0xff), b = int(px & 0xff);
        if (std::abs(r - 0x00) < 24 && std::abs(g - 0x47) < 24 && std::abs(b - 0xff) < 24) {
          sx += x;
          sy += y;
          ++count;
        }
      }
    XDestroyImage(img);
    if (count < 40) return std::nullopt;
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), int(sx / count), int(sy / count), &rx, &ry, &child);
    return std::make_pair(rx, ry);
  }
  // Return in the window, as a keyboard user answers a card (each card
  // focuses its cobalt button when it appears).
  void press_return(Window w) {
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    const KeyCode code = XKeysymToKeycode(d, XK_Return);
    XTestFakeKeyEvent(d, code, True, 0);
    XSync(d, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeKeyEvent(d, code, False, 0);
    XSync(d, False);
  }
};

// ---- one run -------------------------------------------------------------------

using Figures = std::map<std::string, double>;

struct Setup {
  std::string app_dir, probe, pages;
  int idle_seconds = 30;
};

std::map<std::string, std::string> fresh_env(const std::string& root) {
  for (const char* d : {"home/GlimWade", "config", "data", "state", "cache", "gw"}) fs::create_directories(root + "/" + d);
  return {{"HOME", root + "/home"},          {"XDG_CONFIG_HOME", root + "/config"},
          {"XDG_DATA_HOME", root + "/data"}, {"XDG_STATE_HOME", root + "/state"},
          {"XDG_CACHE_HOME", root + "/cache"}, {"GLIMWADE_HOME", root + "/gw"},
          {"GLIMWADE_BENCH_TRACE", root + "/trace"}, {"GLIMWADE_FAKE_BENCH", root + "/engine"}};
}

void end_group(pid_t pgid) {
  kill(-pgid, SIGTERM);
  for (int i = 0; i < 100 && kill(-pgid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  kill(-pgid, SIGKILL);
}

void end_engines(const std::string& marker) {
  for (const auto& p : processes())
    if (p.cmdline.find("launch.mjs") != std::string::npos && p.cmdline.find(marker) != std::string::npos)
      kill(-p.pgid, SIGKILL);
}

// The round-trip samples the engine page recorded: p50 and p99 in ms.
std::optional<std::pair<double, double>> round_trip(const std::string& engine_file) {
  std::istringstream in(read_all(engine_file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("roundtrip ", 0) != 0) continue;
    auto j = nlohmann::json::parse(line.substr(10), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    auto t = j["times"].get<std::vector<double>>();
    if (t.empty()) return std::nullopt;
    std::sort(t.begin(), t.end());
    auto at = [&](double q) { return t[std::min(t.size() - 1, size_t(q * double(t.size())))]; };
    return std::make_pair(at(0.5), at(0.99));
  }
  return std::nullopt;
}

// The engine page's figures, the same for the shell and the probe: the
// round trip the page recorded, then the tree's memory once it has settled.
// False when the page recorded no round trip.
bool engine_page_figures(const std::string& root, pid_t pid, Figures& f) {
  if (!eventually([&] { return round_trip(root + "/engine").has_value(); }, 60s, 50ms)) return false;
  auto rt = *round_trip(root + "/engine");
  f["round trip p50 ms"] = rt.first;
  f["round trip p99 ms"] = rt.second;
  std::this_thread::sleep_for(2s);
  f["PSS engine page MiB"] = double(tree_pss_kib(pid)) / 1024.0;
  return true;
}

// The ready line's time and the first request of the engine page after it.
std::optional<double> page_request_ms(const std::string& engine_file) {
  Trace t = Trace::read(engine_file);
  auto ready = t.first("ready");
  if (!ready) return std::nullopt;
  // The page itself, not one of its API calls.
  for (const auto& [name, ns] : t.marks)
    if (name == "request GET /") return double(ns - *ready) / 1e6;
  return std::nullopt;
}

std::optional<Figures> run_shell(const Setup& s, X& x, int n) {
  const std::string root = fs::temp_directory_path() / ("glimwade-bench-shell-" + std::to_string(getpid()) + "-" + std::to_string(n));
  fs::remove_all(root);
  Command cmd;
  cmd.program = s.app_dir + "/glimwade";
  cmd.env_set = fresh_env(root);
  cmd.cwd = root + "/home";
  cmd.stdin_ = Stdio::null();
  int log = ::open((root + "/app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  cmd.stdout_ = Stdio::file(log);
  cmd.stderr_ = Stdio::file(log);
  cmd.own_process_group = true;
  const int64_t t0 = now_ns();
  auto child = glimwade::platform::spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "shell run %d: %s\n", n, child.error().c_str());
    return std::nullopt;
  }
  const pid_t pid = child->pid();
  Figures f;
  auto fail = [&](const std::string& why) -> std::optional<Figures> {
    std::fprintf(stderr, "shell run %d: %s\n%s", n, why.c_str(), read_all(root + "/app.log").c_str());
    end_group(pid);
    end_engines(root);
    (void)child->wait();
    return std::nullopt;
  };
  Trace t;
  if (!eventually([&] { t = Trace::read(root + "/trace"); return t.first("paint glimwade-app").has_value(); }, 90s))
    return fail("no first paint of the setup page");
  f["first paint ms"] = double(*t.first("paint glimwade-app") - t0) / 1e6;
  for (const char* phase : {"start", "module", "host", "toolkit", "context", "setup", "committed glimwade-app"})
    if (auto at = t.first(phase)) f[std::string("phase: ") + phase + " ms"] = double(*at - t0) / 1e6;
  std::this_thread::sleep_for(2s);
  f["PSS setup page MiB"] = double(tree_pss_kib(pid)) / 1024.0;

  // A first start asks two questions, each a card with one cobalt button
  // (privacy: Continue; project folder: Use this folder), answered with
  // Return once the button has settled; the engine starts after the second.
  std::optional<Window> win;
  const std::string answers[] = {root + "/gw/privacy.json", root + "/config/ch.corvanel.glimwade/project.json"};
  for (const std::string& answer : answers) {
    std::optional<std::pair<int, int>> button, last;
    int same = 0;
    if (!eventually(
            [&] {
              if (!win) win = x.window_of(pid);
              if (!win) return false;
              button = x.cobalt_button(*win);
              same = (button && last && *button == *last) ? same + 1 : 0;
              last = button;
              return same >= 2;
            },
            20s, 100ms))
      return fail("no button on the setup page's card");
    for (int i = 0; i < 3 && !fs::exists(answer); ++i) {
      x.press_return(*win);
      eventually([&] { return fs::exists(answer); }, 5s);
    }
    if (!fs::exists(answer)) return fail("the card's answer was not stored");
  }
  if (!eventually([&] { return Trace::read(root + "/trace").first("paint http://127.0.0.1").has_value(); }, 90s))
    return fail("the engine page was not painted");
  t = Trace::read(root + "/trace");
  if (auto ms = page_request_ms(root + "/engine")) f["engine ready -> page request ms"] = *ms;
  {
    Trace e = Trace::read(root + "/engine");
    auto line = e.first("ready"), answered = t.first("engine-ready"), nav = t.first("navigate-engine");
    std::optional<int64_t> request;
    for (const auto& [name, ns] : e.marks)
      if (name == "request GET /" && !request) request = ns;
    if (line && answered) f["phase: ready line -> state probe answered ms"] = double(*answered - *line) / 1e6;
    if (answered && nav) f["phase: state probe answered -> navigate ms"] = double(*nav - *answered) / 1e6;
    if (nav && request) f["phase: navigate -> page request ms"] = double(*request - *nav) / 1e6;
  }
  if (!engine_page_figures(root, pid, f)) return fail("no round-trip figures");

  measure_idle(pid, s.idle_seconds, f);

  // The machine's floor for any launch: starting and reaping /bin/true.
  {
    Command floor;
    floor.program = "/bin/true";
    const int64_t f0 = now_ns();
    if (auto t = glimwade::platform::spawn(floor)) {
      (void)t->wait();
      f["phase: reference, /bin/true started and ended ms"] = double(now_ns() - f0) / 1e6;
    }
  }
  Command again = cmd;
  again.stdout_ = Stdio::file(log);
  again.stderr_ = Stdio::file(log);
  const int64_t h0 = now_ns();
  auto second = glimwade::platform::spawn(again);
  if (!second) return fail("no second launch");
  auto st = second->wait();
  f["second launch hand-off ms"] = double(now_ns() - h0) / 1e6;
  if (!st || !st->success()) return fail("the second launch failed");

  end_group(pid);
  (void)child->wait();
  end_engines(root);
  ::close(log);
  fs::remove_all(root);
  return f;
}

std::optional<Figures> run_probe(const Setup& s, X& x, int n, bool page_cache) {
  (void)x;
  const std::string root = fs::temp_directory_path() / ("glimwade-bench-probe-" + std::to_string(getpid()) + "-" + std::to_string(n));
  fs::remove_all(root);
  auto env = fresh_env(root);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  Command cmd;
  cmd.program = s.probe;
  cmd.args = {s.pages};
  if (!page_cache) cmd.args.push_back("--no-page-cache");
  cmd.env_set = env;
  cmd.stdin_ = Stdio::file(in[0]);
  int log = ::open((root + "/probe.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  cmd.stdout_ = Stdio::file(log);
  cmd.stderr_ = Stdio::file(log);
  cmd.own_process_group = true;
  const int64_t t0 = now_ns();
  auto child = glimwade::platform::spawn(cmd);
  ::close(in[0]);
  if (!child) return std::nullopt;
  const pid_t pid = child->pid();
  Figures f;
  std::optional<glimwade::platform::Child> engine;
  auto fail = [&](const std::string& why) -> std::optional<Figures> {
    std::fprintf(stderr, "probe run %d: %s\n%s", n, why.c_str(), read_all(root + "/probe.log").c_str());
    end_group(pid);
    if (engine) end_group(engine->pid());
    (void)child->wait();
    ::close(in[1]);
    return std::nullopt;
  };
  Trace t;
  if (!eventually([&] { t = Trace::read(root + "/trace"); return t.first("paint probe-app").has_value(); }, 90s))
    return fail("no first paint");
  f["first paint ms"] = double(*t.first("paint probe-app") - t0) / 1e6;
  for (const char* phase : {"start", "toolkit", "setup", "committed probe-app"})
    if (auto at = t.first(phase)) f[std::string("phase: ") + phase + " ms"] = double(*at - t0) / 1e6;
  std::this_thread::sleep_for(2s);
  f["PSS setup page MiB"] = double(tree_pss_kib(pid)) / 1024.0;

  // The engine, its ready line going straight into the probe.
  const std::string resources = s.app_dir + "/resources";
  Command e;
  e.program = s.app_dir + "/glimwade-node";
  e.args = {resources + "/sidecar/launch.mjs", resources + "/glimwade-app", std::to_string(free_port()),
            root + "/home/GlimWade", "--person-key-stdin"};
  e.env_set = env;
  e.stdin_ = Stdio::pipe();
  e.stdout_ = Stdio::file(in[1]);
  e.stderr_ = Stdio::file(log);
  e.own_process_group = true;
  auto spawned = glimwade::platform::spawn(e);
  ::close(in[1]);
  if (!spawned) return fail("no engine");
  engine = std::move(*spawned);
  std::string key(64, 'b');
  key += "\n";
  (void)!::write(engine->stdin_pipe.get(), key.data(), key.size());
  if (!eventually([&] { return Trace::read(root + "/trace").first("paint http://127.0.0.1").has_value(); }, 90s))
    return fail("the engine page was not painted");
  if (auto ms = page_request_ms(root + "/engine")) f["engine ready -> page request ms"] = *ms;
  if (!engine_page_figures(root, pid, f)) return fail("no round-trip figures");
  if (page_cache) measure_idle(pid, s.idle_seconds, f);
  end_group(pid);
  (void)child->wait();
  end_group(engine->pid());
  (void)engine->wait();
  ::close(log);
  fs::remove_all(root);
  return f;
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return {v.front(), med, v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <app folder> <probe> <page folder> [runs] [idle seconds]\n", argv[0]);
    return 2;
  }
  Setup s{fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string()};
  const int runs = argc > 4 ? std::max(1, atoi(argv[4])) : 7;
  if (argc > 5) s.idle_seconds = std::max(1, atoi(argv[5]));
  X x;
  std::map<std::string, std::vector<double>> shell, probe, probe_nc;
  auto add = [](auto& into, const Figures& f) {
    for (const auto& [k, v] : f) into[k].push_back(v);
  };
  for (int i = 0; i < runs; ++i) {
    std::fprintf(stderr, "run %d of %d\n", i + 1, runs);
    // Alternate which side goes first.
    auto one_probe = [&] {
      if (auto f = run_probe(s, x, i, true)) add(probe, *f);
    };
    auto one_probe_nc = [&] {
      if (auto f = run_probe(s, x, i + 1000, false)) add(probe_nc, *f);
    };
    auto one_shell = [&] {
      if (auto f = run_shell(s, x, i)) add(shell, *f);
    };
    if (i % 2) {
      one_probe();
      one_shell();
    } else {
      one_shell();
      one_probe();
    }
    one_probe_nc();
  }

  std::set<std::string> keys;
  for (const auto& [k, v] : shell) keys.insert(k);
  for (const auto& [k, v] : probe) keys.insert(k);
  std::printf("%-40s %26s %26s %8s %26s\n", "figure (runs: min / median / max)", "shell", "bare probe", "ratio",
              "bare probe, no page cache");
  auto cell = [](const std::map<std::string, std::vector<double>>& m, const std::string& k) {
    char buf[64] = "-";
    auto it = m.find(k);
    if (it != m.end() && !it->second.empty()) {
      Stats st = stats(it->second);
      std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", st.min, st.median, st.max);
    }
    return std::string(buf);
  };
  for (const auto& k : keys) {
    std::string ratio = "-";
    if (shell.count(k) && probe.count(k) && !shell[k].empty() && !probe[k].empty()) {
      double b = stats(probe[k]).median;
      if (b > 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.2f", stats(shell[k]).median / b);
        ratio = buf;
      }
    }
    std::printf("%-40s %26s %26s %8s %26s\n", k.c_str(), cell(shell, k).c_str(), cell(probe, k).c_str(),
                ratio.c_str(), cell(probe_nc, k).c_str());
  }
  std::printf("runs completed: shell %zu, probe %zu, probe without page cache %zu\n",
              shell.empty() ? 0 : shell.begin()->second.size(), probe.empty() ? 0 : probe.begin()->second.size(),
              probe_nc.empty() ? 0 : probe_nc.begin()->second.size());
  return 0;
}
