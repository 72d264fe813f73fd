// The performance bench (run by scripts/bench.sh on a display of its own):
// the shell against the bare WebKitGTK probe, in pairs of runs that take
// turns going first, and the figures side by side (minimum, median,
// maximum, ratio of medians, median of the pairs' ratios). Pages count as
// painted when they are on the X window's pixels: the setup page when its
// card's cobalt (#0047ff) button is, with the moment its paper (#f2eddf)
// fills the window's bottom row as a figure of its own (the shell paints
// that colour under the view before the page's first frame), and the
// engine page when the colour the stand-in engine gives it on the bench
// (#2f8f5b) does. Memory is counted per process (anonymous, RSS, PSS);
// ratios come from anonymous memory, which other WebKit processes on the
// machine do not change. One line per run goes to standard error.
// GLIMWADE_BENCH_VARIANT, when set, names probe options (space-separated)
// for a third run in each pair, shown in a column of its own.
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
#include <cstring>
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

// A process and its descendants, leaving out the engine (the stand-in's
// launcher) and what it started.
std::vector<Proc> tree_of(pid_t root) {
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
  std::vector<Proc> out;
  for (const auto& p : all)
    if (tree.count(p.pid)) out.push_back(p);
  return out;
}

// What a process of the tree is, for the memory figures.
std::string process_kind(const Proc& p, pid_t root) {
  if (p.pid == root) return "main";
  for (const char* kind : {"WebKitWebProcess", "WebKitNetworkProcess", "xdg-dbus-proxy", "bwrap"})
    if (p.cmdline.find(kind) != std::string::npos) return kind;
  return "other";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The tree's memory at one point: anonymous, RSS and PSS in all and by kind
// of process, in MiB, as figures named "<what> <when> MiB", and how many
// processes of each kind there are.
void tree_memory(pid_t root, const std::string& when, std::map<std::string, double>& f) {
  for (const auto& p : tree_of(root)) {
    std::istringstream in(read_all("/proc/" + std::to_string(p.pid) + "/smaps_rollup"));
    const std::string kind = process_kind(p, root);
    f["mem: processes " + when + ", " + kind] += 1;
    for (std::string line; std::getline(in, line);)
      for (const char* field : {"Anonymous", "Rss", "Pss"})
        if (line.rfind(std::string(field) + ":", 0) == 0) {
          const double mib = double(std::atol(line.c_str() + std::strlen(field) + 1)) / 1024.0;
          const std::string name = std::string(field) == "Anonymous" ? "anon" : field;
          f[name + " " + when + " MiB"] += mib;
          f["mem: " + name + " " + when + ", " + kind + " MiB"] += mib;
        }
  }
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

// Idle CPU of a process over `seconds`, in all (the figure `total`) and by
// thread name (figures `by_thread` + the name), from the threads' run times
// in nanoseconds (the process's own figure counts in 10 ms ticks: two ticks
// more or less over 30 s would be 0.07 % of a core). Threads come and go: they are sampled often and
// each one's first and last reading kept, so the CPU of a thread that ended
// is still counted, all but its last 100 ms.
void measure_idle(pid_t pid, int seconds, std::map<std::string, double>& f, const std::string& total,
                  const std::string& by_thread) {
  auto first = thread_cpu_seconds(pid), seen = first;
  const auto start = std::chrono::steady_clock::now(), idle_end = start + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < idle_end) {
    std::this_thread::sleep_for(100ms);
    for (const auto& [tid, v] : thread_cpu_seconds(pid)) {
      if (!first.count(tid)) first[tid] = {v.first, 0.0};
      seen[tid] = v;
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double used_in_all = 0;
  for (const auto& [tid, v] : seen) used_in_all += v.second - first[tid].second;
  f[total] = 100.0 * used_in_all / elapsed;
  std::map<std::string, double> by_name;
  if (std::getenv("GLIMWADE_BENCH_THREADS")) {
    std::fprintf(stderr, " %s, by thread:\n", total.c_str());
    for (const auto& [tid, v] : seen)
      std::fprintf(stderr, "  thread %s %s: %.2f ms\n", tid.c_str(), v.first.c_str(), 1000 * (v.second - first[tid].second));
  }
  for (const auto& [tid, v] : seen)
    by_name[tid == std::to_string(pid) ? v.first + " (main)" : v.first] += v.second - first[tid].second;
  for (const auto& [thread, used] : by_name)
    if (used > 0.0005 * elapsed) f[by_thread + thread] = 100.0 * used / elapsed;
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
  // Row `y` of the window, one pixel in `step`; empty when the server
  // gives none. A row at a time is far less for the server to send than
  // the whole window, so it can be looked at every few milliseconds.
  std::vector<unsigned long> row(Window w, int width, int y, int step) {
    std::vector<unsigned long> px;
    XImage* img = XGetImage(d, w, 0, y, unsigned(width), 1, AllPlanes, ZPixmap);
    if (!img) return px;
    for (int x = 0; x < width; x += step) px.push_back(XGetPixel(img, x, 0));
    XDestroyImage(img);
    return px;
  }
  static bool near(unsigned long px, uint32_t rgb, int tolerance) {
    for (int shift : {16, 8, 0})
      if (std::abs(int((px >> shift) & 0xff) - int((rgb >> shift) & 0xff)) >= tolerance) return false;
    return true;
  }
  // The share (0 to 1) of a row near the window's bottom edge that is in
  // the colour `rgb`: a page's background shows there once it is painted.
  double colour_share(Window w, uint32_t rgb) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(d, w, &wa) || wa.height < 40 || wa.width < 1) return 0;
    const auto px = row(w, wa.width, wa.height - 12, 1);
    return double(std::count_if(px.begin(), px.end(), [&](unsigned long p) { return near(p, rgb, 8); })) /
           wa.width;
  }
  // The centre of the page's cobalt (#0047ff) button, in root coordinates,
  // from every 8th row of the window.
  std::optional<std::pair<int, int>> cobalt_button(Window w) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(d, w, &wa)) return std::nullopt;
    long sx = 0, sy = 0, count = 0;
    for (int y = 0; y < wa.height; y += 8) {
      const auto px = row(w, wa.width, y, 2);
      for (size_t i = 0; i < px.size(); ++i)
        if (near(px[i], 0x0047ff, 24)) {
          sx += long(i) * 2;
          sy += y;
          ++count;
        }
    }
    if (count < 10) return std::nullopt;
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
  // The shell's `status` answer as the probe gives it (once a shell run had one).
  std::string reply_file;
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

// The page colours the bench looks for.
constexpr uint32_t kSetupPaper = 0xf2eddf;   // the setup page's background (light)
constexpr uint32_t kEnginePage = 0x2f8f5b;   // the stand-in engine's page on the bench

// When the window of `pid` was first seen mapped and when `painted` first
// held for it, looked at every 2 ms.
struct Seen {
  std::optional<Window> window;
  int64_t mapped = 0, painted = 0;
};
bool watch_paint(X& x, pid_t pid, const std::function<bool(Window)>& painted, Seen& seen,
                 std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (!seen.window) {
      seen.window = x.window_of(pid);
      if (seen.window) seen.mapped = now_ns();
    }
    if (seen.window && painted(*seen.window)) {
      seen.painted = now_ns();
      return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// At least half of the window's bottom row in `rgb`: a page's background.
std::function<bool(Window)> filled_with(X& x, uint32_t rgb) {
  return [&x, rgb](Window w) { return x.colour_share(w, rgb) >= 0.5; };
}

double load_average() {
  double one = 0;
  std::istringstream(read_all("/proc/loadavg")) >> one;
  return one;
}

// What the engine page recorded: the `status` round trip through the page
// API (and through the probe's bare handler, where there is one) and the
// answer's length.
struct RoundTrip {
  std::vector<double> times, bare;
  double answer_chars = 0;
  std::string answer;
};
std::optional<RoundTrip> round_trip(const std::string& engine_file) {
  std::istringstream in(read_all(engine_file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("roundtrip ", 0) != 0) continue;
    auto j = nlohmann::json::parse(line.substr(10), nullptr, false);
    if (j.is_discarded() || !j["times"].is_array() || j["times"].empty()) return std::nullopt;
    RoundTrip r;
    r.times = j["times"].get<std::vector<double>>();
    if (j["bare"].is_array()) r.bare = j["bare"].get<std::vector<double>>();
    if (j["answerChars"].is_number()) r.answer_chars = j["answerChars"].get<double>();
    if (j["answer"].is_string()) r.answer = j["answer"].get<std::string>();
    return r;
  }
  return std::nullopt;
}

double quantile(std::vector<double> t, double q) {
  std::sort(t.begin(), t.end());
  return t[std::min(t.size() - 1, size_t(q * double(t.size())))];
}

// The engine page's figures, the same for the shell and the probe: ready
// line -> page painted; the idle period on the page as a user leaves it,
// before anything calls; then the page's timed calls (it waits for the
// bench's go), the tree's memory right after them, a second idle period
// (the calls' garbage is collected in it) and the memory once settled.
// Empty when something is missing, else why. `save_reply`: where the
// `status` answer the page got is kept.
std::string engine_page_figures(X& x, const std::string& root, pid_t pid, Seen& seen, int idle_seconds, Figures& f,
                                const std::string* save_reply = nullptr) {
  Seen page;
  page.window = seen.window;
  if (!watch_paint(x, pid, filled_with(x, kEnginePage), page, 90s)) return "the engine page was not painted";
  Trace e = Trace::read(root + "/engine");
  auto ready = e.first("ready");
  if (!ready) return "no ready line";
  f["engine ready -> page painted ms"] = double(page.painted - *ready) / 1e6;
  for (const auto& [name, ns] : e.marks)
    if (name == "request GET /") {
      f["phase: engine ready -> page requested ms"] = double(ns - *ready) / 1e6;
      break;
    }

  measure_idle(pid, idle_seconds, f, "idle CPU % of a core", "phase: idle CPU % in threads ");

  std::ofstream(root + "/engine.go") << "go\n";  // the page's calls start
  if (!eventually([&] { return round_trip(root + "/engine").has_value(); }, 60s, 50ms)) return "no round-trip figures";
  auto rt = *round_trip(root + "/engine");
  f["status round trip p50 ms"] = quantile(rt.times, 0.5);
  f["status round trip p99 ms"] = quantile(rt.times, 0.99);
  f["status answer chars"] = rt.answer_chars;
  // The shell's answer becomes the probe's.
  if (save_reply && !rt.answer.empty() && rt.bare.empty())
    std::ofstream(*save_reply) << "{\"ok\":true,\"value\":" << rt.answer << "}";
  if (!rt.bare.empty()) {
    f["bare handler round trip p50 ms"] = quantile(rt.bare, 0.5);
    f["bare handler round trip p99 ms"] = quantile(rt.bare, 0.99);
  }
  // Right after the calls, the web process still holds their garbage and the
  // start's; the settled figure is taken after the second idle period.
  std::this_thread::sleep_for(2s);
  tree_memory(pid, "engine page, right after the calls", f);
  measure_idle(pid, idle_seconds, f, "phase: idle CPU after the calls % of a core",
               "phase: idle CPU after the calls % in threads ");
  tree_memory(pid, "engine page", f);
  return "";
}

// The setup page's figures from a start at t0: window mapped, the page's
// paper painted (the shell paints it under the view before the page's first
// frame), the page painted (its content on the window: the card's cobalt
// button), the milestones of the trace, the tree's memory.
std::string setup_page_figures(X& x, const std::string& root, pid_t pid, int64_t t0, Seen& seen, Figures& f,
                               const std::vector<std::string>& phases) {
  if (!watch_paint(x, pid, filled_with(x, kSetupPaper), seen, 90s)) return "no paint of the setup page's paper";
  f["start -> window mapped ms"] = double(seen.mapped - t0) / 1e6;
  f["start -> setup paper painted ms"] = double(seen.painted - t0) / 1e6;
  Seen content;
  content.window = seen.window;
  if (!watch_paint(x, pid, [&x](Window w) { return x.cobalt_button(w).has_value(); }, content, 90s))
    return "no paint of the setup page's content";
  f["start -> setup page painted ms"] = double(content.painted - t0) / 1e6;
  Trace t = Trace::read(root + "/trace");
  for (const auto& phase : phases)
    if (auto at = t.first(phase)) f["phase: " + phase + " ms"] = double(*at - t0) / 1e6;
  if (auto at = t.first("paint ")) f["phase: view's first draw after commit ms"] = double(*at - t0) / 1e6;
  std::this_thread::sleep_for(2s);
  tree_memory(pid, "setup page", f);
  return "";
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
  Figures f;
  f["machine load (1-minute average)"] = load_average();
  const int64_t t0 = now_ns();
  auto child = glimwade::platform::spawn(cmd);
  if (!child) {
    std::fprintf(stderr, "shell run %d: %s\n", n, child.error().c_str());
    return std::nullopt;
  }
  const pid_t pid = child->pid();
  auto fail = [&](const std::string& why) -> std::optional<Figures> {
    std::fprintf(stderr, "shell run %d: %s\n%s", n, why.c_str(), read_all(root + "/app.log").c_str());
    end_group(pid);
    end_engines(root);
    (void)child->wait();
    return std::nullopt;
  };
  Seen seen;
  if (auto why = setup_page_figures(x, root, pid, t0, seen, f,
                                    {"start", "module", "host", "toolkit", "context", "web-context", "registered",
                                     "window", "setup", "committed glimwade-app"});
      !why.empty())
    return fail(why);

  // A first start asks two questions, each a card with one cobalt button
  // (privacy: Continue; project folder: Use this folder), answered with
  // Return once the button has settled; the engine starts after the second.
  const std::string answers[] = {root + "/gw/privacy.json", root + "/config/ch.corvanel.glimwade/project.json"};
  for (const std::string& answer : answers) {
    std::optional<std::pair<int, int>> button, last;
    int same = 0;
    if (!eventually(
            [&] {
              button = x.cobalt_button(*seen.window);
              same = (button && last && *button == *last) ? same + 1 : 0;
              last = button;
              return same >= 2;
            },
            20s, 100ms))
      return fail("no button on the setup page's card");
    for (int i = 0; i < 3 && !fs::exists(answer); ++i) {
      x.press_return(*seen.window);
      eventually([&] { return fs::exists(answer); }, 5s);
    }
    if (!fs::exists(answer)) return fail("the card's answer was not stored");
  }
  if (auto why = engine_page_figures(x, root, pid, seen, s.idle_seconds, f, &s.reply_file); !why.empty())
    return fail(why);
  {
    Trace t = Trace::read(root + "/trace"), e = Trace::read(root + "/engine");
    auto line = e.first("ready"), answered = t.first("engine-ready"), nav = t.first("navigate-engine");
    if (line && answered) f["phase: ready line -> state probe answered ms"] = double(*answered - *line) / 1e6;
    if (answered && nav) f["phase: state probe answered -> navigate ms"] = double(*nav - *answered) / 1e6;
  }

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
  // The same launch again, on a machine that is no longer idle.
  std::vector<double> more;
  for (int i = 0; i < 9; ++i) {
    const int64_t m0 = now_ns();
    auto next = glimwade::platform::spawn(again);
    if (!next) break;
    (void)next->wait();
    more.push_back(double(now_ns() - m0) / 1e6);
  }
  if (!more.empty()) f["phase: second launch, median of 9 more ms"] = median(more);

  end_group(pid);
  (void)child->wait();
  end_engines(root);
  ::close(log);
  fs::remove_all(root);
  return f;
}

std::optional<Figures> run_probe(const Setup& s, X& x, int n, const std::vector<std::string>& options = {}) {
  const std::string root = fs::temp_directory_path() / ("glimwade-bench-probe-" + std::to_string(getpid()) + "-" + std::to_string(n));
  fs::remove_all(root);
  auto env = fresh_env(root);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  Command cmd;
  cmd.program = s.probe;
  cmd.args = {s.pages};
  cmd.args.insert(cmd.args.end(), options.begin(), options.end());
  if (fs::exists(s.reply_file)) {
    cmd.args.push_back("--reply-file");
    cmd.args.push_back(s.reply_file);
  }
  cmd.env_set = env;
  cmd.stdin_ = Stdio::file(in[0]);
  int log = ::open((root + "/probe.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  cmd.stdout_ = Stdio::file(log);
  cmd.stderr_ = Stdio::file(log);
  cmd.own_process_group = true;
  Figures f;
  f["machine load (1-minute average)"] = load_average();
  const int64_t t0 = now_ns();
  auto child = glimwade::platform::spawn(cmd);
  ::close(in[0]);
  if (!child) return std::nullopt;
  const pid_t pid = child->pid();
  std::optional<glimwade::platform::Child> engine;
  auto fail = [&](const std::string& why) -> std::optional<Figures> {
    std::fprintf(stderr, "probe run %d: %s\n%s", n, why.c_str(), read_all(root + "/probe.log").c_str());
    end_group(pid);
    if (engine) end_group(engine->pid());
    (void)child->wait();
    ::close(in[1]);
    return std::nullopt;
  };
  Seen seen;
  if (auto why = setup_page_figures(x, root, pid, t0, seen, f,
                                    {"start", "toolkit", "web-context", "setup", "committed probe-app"});
      !why.empty())
    return fail(why);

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
  if (auto why = engine_page_figures(x, root, pid, seen, s.idle_seconds, f); !why.empty()) return fail(why);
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
  return {v.front(), median(v), v.back()};
}

// The line a run leaves on standard error as soon as it ends.
void run_line(const char* side, int i, int runs, const Figures& f) {
  auto get = [&](const char* k) {
    auto it = f.find(k);
    return it == f.end() ? -1.0 : it->second;
  };
  std::fprintf(stderr,
               "run %d/%d %-5s mapped %.0f ms, setup paper %.0f ms, setup painted %.0f ms, anon %.1f / %.1f MiB, "
               "ready->painted %.0f ms, status p50 %.3f ms, idle %.3f %% (after the calls %.3f %%), load %.1f\n",
               i + 1, runs, side, get("start -> window mapped ms"), get("start -> setup paper painted ms"),
               get("start -> setup page painted ms"), get("anon setup page MiB"), get("anon engine page MiB"),
               get("engine ready -> page painted ms"), get("status round trip p50 ms"), get("idle CPU % of a core"),
               get("phase: idle CPU after the calls % of a core"), get("machine load (1-minute average)"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <app folder> <probe> <page folder> [runs] [idle seconds]\n", argv[0]);
    return 2;
  }
  Setup s{fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string(), fs::absolute(argv[3]).string(), 30, ""};
  const int runs = argc > 4 ? std::max(1, atoi(argv[4])) : 7;
  if (argc > 5) s.idle_seconds = std::max(1, atoi(argv[5]));
  s.reply_file = fs::temp_directory_path() / ("glimwade-bench-reply-" + std::to_string(getpid()) + ".json");
  X x;
  const size_t n_runs = static_cast<size_t>(runs);
  std::vector<std::optional<Figures>> shell(n_runs), probe(n_runs), variant(n_runs);
  std::vector<std::string> variant_options;
  if (const char* v = std::getenv("GLIMWADE_BENCH_VARIANT")) {
    std::istringstream words(v);
    for (std::string w; words >> w;) variant_options.push_back(w);
  }
  for (int i = 0; i < runs; ++i) {
    // The pairs take turns going first.
    auto one_probe = [&] {
      probe[size_t(i)] = run_probe(s, x, i);
      if (probe[size_t(i)]) run_line("probe", i, runs, *probe[size_t(i)]);
    };
    auto one_shell = [&] {
      shell[size_t(i)] = run_shell(s, x, i);
      if (shell[size_t(i)]) run_line("shell", i, runs, *shell[size_t(i)]);
    };
    if (i % 2) {
      one_probe();
      one_shell();
    } else {
      one_shell();
      one_probe();
    }
    if (!variant_options.empty()) {
      variant[size_t(i)] = run_probe(s, x, i + 1000, variant_options);
      if (variant[size_t(i)]) run_line("var.", i, runs, *variant[size_t(i)]);
    }
  }

  // Every figure's values per side, and the ratios of the pairs where both
  // sides have it.
  std::map<std::string, std::vector<double>> sv, pv, vv, pair_ratio;
  size_t shell_done = 0, probe_done = 0;
  for (size_t i = 0; i < size_t(runs); ++i) {
    if (shell[i]) ++shell_done;
    if (probe[i]) ++probe_done;
    if (shell[i])
      for (const auto& [k, v] : *shell[i]) sv[k].push_back(v);
    if (probe[i])
      for (const auto& [k, v] : *probe[i]) pv[k].push_back(v);
    if (variant[i])
      for (const auto& [k, v] : *variant[i]) vv[k].push_back(v);
    if (shell[i] && probe[i])
      for (const auto& [k, v] : *shell[i])
        if (auto it = probe[i]->find(k); it != probe[i]->end() && it->second > 0) pair_ratio[k].push_back(v / it->second);
  }
  std::set<std::string> keys;
  for (const auto& [k, v] : sv) keys.insert(k);
  for (const auto& [k, v] : pv) keys.insert(k);
  std::printf("%-52s %26s %26s %7s %7s %26s\n", "figure (runs: min / median / max)", "shell", "bare probe", "ratio",
              "pairs", vv.empty() ? "" : "probe variant");
  auto cell = [](const std::map<std::string, std::vector<double>>& m, const std::string& k) {
    char buf[80] = "-";
    auto it = m.find(k);
    if (it != m.end() && !it->second.empty()) {
      Stats st = stats(it->second);
      std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", st.min, st.median, st.max);
    }
    return std::string(buf);
  };
  auto ratio_of_medians = [&](const std::string& a, const std::string& b) -> std::optional<double> {
    if (!sv.count(a) || !pv.count(b)) return std::nullopt;
    const double base = median(pv[b]);
    if (!(base > 0)) return std::nullopt;
    return median(sv[a]) / base;
  };
  auto text = [](std::optional<double> v) {
    char buf[32] = "-";
    if (v) std::snprintf(buf, sizeof buf, "%.2f", *v);
    return std::string(buf);
  };
  for (const auto& k : keys) {
    std::optional<double> pr;
    if (pair_ratio.count(k)) pr = median(pair_ratio[k]);
    std::printf("%-52s %26s %26s %7s %7s %26s\n", k.c_str(), cell(sv, k).c_str(), cell(pv, k).c_str(),
                text(ratio_of_medians(k, k)).c_str(), text(pr).c_str(), vv.empty() ? "" : cell(vv, k).c_str());
  }
  std::printf("runs completed: shell %zu, probe %zu\n", shell_done, probe_done);
  fs::remove(s.reply_file);

  // The targets: ratios of medians of this run's pairs, and two plain
  // limits; a figure without a limit is only reported.
  std::printf("\n%-60s %8s %8s  %s\n", "target", "figure", "limit", "");
  auto target = [&](const std::string& name, std::optional<double> v, std::optional<double> limit) {
    std::printf("%-60s %8s %8s  %s\n", name.c_str(), text(v).c_str(), text(limit).c_str(),
                !v ? "no figure" : !limit ? "reported" : *v <= *limit ? "met" : "missed");
  };
  target("start -> window mapped (x bare)", ratio_of_medians("start -> window mapped ms", "start -> window mapped ms"),
         1.05);
  target("start -> setup paper painted (x bare)",
         ratio_of_medians("start -> setup paper painted ms", "start -> setup paper painted ms"), std::nullopt);
  target("start -> setup page painted (x bare)",
         ratio_of_medians("start -> setup page painted ms", "start -> setup page painted ms"), 1.0);
  target("anonymous memory, setup page (x bare)", ratio_of_medians("anon setup page MiB", "anon setup page MiB"), 1.02);
  target("anonymous memory, engine page (x bare)", ratio_of_medians("anon engine page MiB", "anon engine page MiB"),
         1.02);
  target("engine ready -> engine page painted (x bare)",
         ratio_of_medians("engine ready -> page painted ms", "engine ready -> page painted ms"), 1.0);
  target("status round trip p50 (x bare message handler)",
         ratio_of_medians("status round trip p50 ms", "bare handler round trip p50 ms"), 1.2);
  target("status round trip p50 (x the same relay scripts)",
         ratio_of_medians("status round trip p50 ms", "status round trip p50 ms"), 1.2);
  std::optional<double> idle, second;
  if (sv.count("idle CPU % of a core")) idle = median(sv["idle CPU % of a core"]);
  if (sv.count("second launch hand-off ms")) second = median(sv["second launch hand-off ms"]);
  target("shell idle CPU (% of a core)", idle, 0.1);
  target("second launch hand-off (ms)", second, 10);
  return 0;
}
