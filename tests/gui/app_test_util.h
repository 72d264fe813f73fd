#pragma once
// Helpers of the tests that run the real application: its own folders per
// test, the app as a child process, the stand-in engine it starts, and the
// X display seen the way a user sees it (windows, titles, keys, clicks,
// screenshots). A watchdog ends a hung binary and takes every process the
// test started with it.
#include "hang_stacks.h"
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

#include "engine/local_http.h"
#include "platform/process.h"
#include "test_env.h"

// Xlib's macros (Status, Bool, None) clash with names above: its headers
// come last and the clashing macros are dropped at the end of this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace glimwade::test::app {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- watchdog ---------------------------------------------------------------

// Process groups to kill when the watchdog fires (signal-safe storage).
inline std::atomic<pid_t> g_guarded[64];

inline void guard_group(pid_t pgid) {
  for (auto& slot : g_guarded) {
    pid_t expected = 0;
    if (slot.load() == pgid) return;
    if (slot.compare_exchange_strong(expected, pgid)) return;
  }
}

inline void unguard_group(pid_t pgid) {
  for (auto& slot : g_guarded) {
    pid_t expected = pgid;
    slot.compare_exchange_strong(expected, 0);
  }
}

inline void kill_guarded_groups() {
  for (auto& slot : g_guarded) {
    pid_t g = slot.load();
    if (g > 0) killpg(g, SIGKILL);
  }
}

// Ends a hung binary: every guarded process group is killed first. Armed
// once for the whole binary (below), well inside the CTest time-out.
inline void start_watchdog(unsigned seconds) {
  signal(SIGALRM, [](int) {
    kill_guarded_groups();
    const char msg[] = "\nwatchdog: the application test hung; ending it\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    write_own_stacks();
    _exit(3);
  });
  alarm(seconds);
}

inline const bool kWatchdogArmed = (start_watchdog(160), true);

// ---- small helpers ----------------------------------------------------------

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds t = 15s,
                       std::chrono::milliseconds step = 50ms) {
  auto end = Clock::now() + t;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

inline std::string read_or_empty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A file's lines (none when it cannot be read).
inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_or_empty(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The build folder (the parent of the assembled application folder) and its
// artifacts folder, where screenshots go.
inline std::string artifacts_dir() {
  auto dir = std::filesystem::path(app_dir()).parent_path() / "artifacts";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir.string();
}

// ---- processes --------------------------------------------------------------

struct ProcInfo {
  pid_t pid = 0;
  pid_t pgid = 0;
  char state = '?';
  std::vector<std::string> args;
};

inline std::optional<ProcInfo> proc_info(pid_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  auto stat = proc_stat(pid);
  if (!stat) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.state = stat->state;
  p.pgid = stat->pgid;
  std::string cmdline = read_or_empty(base + "/cmdline");
  size_t start = 0;
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    p.args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return p;
}

// Every live process (zombies count as gone).
inline std::vector<ProcInfo> live_processes() {
  std::vector<ProcInfo> out;
  for (const auto& s : all_proc_stats())
    if (s.state != 'Z' && s.state != 'X')
      if (auto p = proc_info(s.pid); p && p->state != 'Z' && p->state != 'X') out.push_back(*p);
  return out;
}

inline bool group_alive(pid_t pgid) {
  for (const auto& p : live_processes())
    if (p.pgid == pgid) return true;
  return false;
}

// ---- the stand-in engine ----------------------------------------------------

struct EngineInfo {
  pid_t pid = 0;
  pid_t pgid = 0;
  uint16_t port = 0;
  std::vector<std::string> args;  // the whole command line, node first
};

// The engine launcher started for the project folder `project`.
inline std::optional<EngineInfo> find_engine(const std::string& project) {
  for (const auto& p : live_processes()) {
    for (size_t i = 0; i + 3 < p.args.size(); ++i) {
      if (p.args[i].size() < 10 || p.args[i].compare(p.args[i].size() - 10, 10, "launch.mjs") != 0) continue;
      if (p.args[i + 3] != project) continue;
      EngineInfo e;
      e.pid = p.pid;
      e.pgid = p.pgid;
      e.port = uint16_t(std::atoi(p.args[i + 2].c_str()));
      e.args = p.args;
      return e;
    }
  }
  return std::nullopt;
}

// The page-hook calls the stand-in engine recorded (`hook` names only).
inline std::vector<Json> engine_calls(uint16_t port) {
  auto r = local_http_get(port, "/api/test/calls");
  if (!r || r->status != 200) return {};
  auto j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded() || !j.contains("calls") || !j["calls"].is_array()) return {};
  return j["calls"].get<std::vector<Json>>();
}

inline std::vector<Json> calls_named(uint16_t port, const std::string& hook) {
  std::vector<Json> out;
  for (const auto& c : engine_calls(port))
    if (c.value("hook", "") == hook) out.push_back(c);
  return out;
}

inline bool port_answers(uint16_t port) {
  auto r = local_http_get(port, "/api/state");
  return r.ok();
}

// ---- one application run ---------------------------------------------------

// A process of the application under test, killed (group) and reaped on
// destruction when it is still running.
class AppProcess {
 public:
  AppProcess(platform::Child child) : child_(std::move(child)) { guard_group(child_.pid()); }
  AppProcess(AppProcess&&) = default;
  ~AppProcess() { kill_now(); }
  pid_t pid() const { return child_.pid(); }

  // The exit code (128 + signal for a killed process) once it has ended.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
      if (auto code = poll_exit()) return code;
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  bool running() { return !poll_exit().has_value(); }
  void signal(int sig) {
    if (!child_.status()) ::kill(child_.pid(), sig);
  }
  void kill_now() {
    if (child_.pid() <= 0) return;
    if (!child_.status()) {
      killpg(child_.pid(), SIGKILL);
      (void)child_.wait();
    }
    unguard_group(child_.pid());
  }

 private:
  std::optional<int> poll_exit() {
    if (!child_.status()) {
      auto r = child_.try_wait();
      if (!r || !*r) return std::nullopt;
    }
    const auto& s = *child_.status();
    if (s.code) return *s.code;
    return 128 + s.signal.value_or(0);
  }
  platform::Child child_;
};

// The folders and environment of one application run: a temporary HOME,
// XDG folders and data folder, the app's standard error in a file.
class AppRun {
 public:
  AppRun() {
    for (const char* sub : {"home", "config", "data", "state", "glimwade-home", "cache"})
      std::filesystem::create_directories(root_ / sub);
  }
  ~AppRun() { clean_up(); }

  std::string home() const { return root_ / "home"; }
  std::string project() const { return home() + "/GlimWade"; }
  std::string config_dir() const { return root_ / "config/ch.corvanel.glimwade"; }
  std::string window_json() const { return config_dir() + "/window.json"; }
  std::string privacy_json() const { return root_ / "glimwade-home/privacy.json"; }
  // Stores both first-start choices as the setup page would (updates and
  // usage on, the default project folder), so the page starts the engine
  // without asking: for tests about what comes after the first start.
  void store_choices() {
    std::filesystem::create_directories(config_dir());
    std::ofstream(privacy_json()) << "{\"v\":1,\"chosen\":true,\"updates\":true,\"usage\":true}\n";
    std::ofstream(project_json()) << Json{{"path", project()}}.dump();
  }
  std::string project_json() const { return config_dir() + "/project.json"; }
  std::string engine_log() const { return root_ / "state/ch.corvanel.glimwade/logs/engine.log"; }
  std::string stderr_path() const { return root_ / "app-stderr.log"; }
  // What the app wrote to stderr, and the engine's log when there is one:
  // what a failing check prints.
  std::string app_stderr() const {
    std::string out = read_or_empty(stderr_path());
    std::string log = read_or_empty(engine_log());
    if (!log.empty()) out += "\n--- engine.log ---\n" + log;
    return out;
  }

  // Extra environment for every launch of this run.
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
  // The working folder of every launch (default: the home folder).
  void set_cwd(const std::string& cwd) { cwd_ = cwd; }
  std::string root() const { return root_.path(); }

  AppProcess launch(const std::vector<std::string>& args = {}) {
    platform::Command cmd;
    cmd.program = glimwade_exe();
    cmd.args = args;
    cmd.cwd = cwd_.empty() ? home() : cwd_;
    cmd.env_set = {
        {"HOME", home()},
        {"XDG_CONFIG_HOME", root_ / "config"},
        {"XDG_DATA_HOME", root_ / "data"},
        {"XDG_STATE_HOME", root_ / "state"},
        {"XDG_CACHE_HOME", root_ / "cache"},
        {"GLIMWADE_HOME", root_ / "glimwade-home"},
    };
    for (const auto& [k, v] : env_) cmd.env_set[k] = v;
    cmd.env_remove = {"GLIMWADE_DESKTOP_CONFIG_HOME", "GLIMWADE_DESKTOP_NODE", "GLIMWADE_DESKTOP_ROOT",
                      "GLIMWADE_PROJECT"};
    for (const auto& [k, v] : env_) std::erase(cmd.env_remove, k);
    int fd = ::open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    cmd.stdin_ = platform::Stdio::null();
    cmd.stdout_ = platform::Stdio::file(fd);
    cmd.stderr_ = platform::Stdio::file(fd);
    cmd.own_process_group = true;
    auto child = platform::spawn(cmd);
    ::close(fd);
    if (!child) throw std::runtime_error("cannot start the application: " + child.error());
    return AppProcess(std::move(*child));
  }

  // The engine this run's app started, once it answers on its port.
  // Generous: on a machine busy with other test binaries the engine's
  // start can take many seconds; a working run returns as soon as it answers.
  std::optional<EngineInfo> wait_engine(std::chrono::milliseconds t = 45s) {
    std::optional<EngineInfo> found;
    eventually(
        [&] {
          found = find_engine(project());
          return found && port_answers(found->port);
        },
        t, 100ms);
    if (found) {
      engines_.insert(found->pgid);
      ports_.insert(found->port);
      guard_group(found->pgid);
    }
    return found;
  }

  // SIGTERM, as at logout: the app ends with 0 and takes its engine with it.
  void end_with_sigterm(AppProcess& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(15s), std::optional<int>(0)) << app_stderr();
    EXPECT_FALSE(find_engine(project())) << "an engine outlived the app";
    for (uint16_t port : ports_) EXPECT_FALSE(port_answers(port)) << "port " << port << " still answers";
  }

  // Kills whatever of this run is still alive: the engines seen and any
  // process whose command line names this run's folders.
  void clean_up() {
    const std::string marker = root_.path();
    for (const auto& p : live_processes()) {
      for (const auto& a : p.args)
        if (a.find(marker) != std::string::npos) {
          engines_.insert(p.pgid);
          break;
        }
    }
    for (pid_t g : engines_) {
      if (g > 1 && g != getpgrp()) killpg(g, SIGKILL);
      unguard_group(g);
    }
  }

 private:
  struct Root {
    TempDir dir;
    std::string path() const { return dir.path(); }
    std::string operator/(const std::string& s) const { return dir.path() + "/" + s; }
  } root_;
  std::map<std::string, std::string> env_;
  std::string cwd_;
  std::set<pid_t> engines_;
  std::set<uint16_t> ports_;
};

// The engine page was asked the quit question (the shell's
// `shell.confirmQuit` call) about the one running job the quit tests start.
inline void expect_quit_question_about_job_j1(AppRun& run, uint16_t port) {
  std::vector<Json> asked;
  ASSERT_TRUE(eventually(
      [&] {
        asked = calls_named(port, "shell.confirmQuit");
        return !asked.empty();
      },
      10s, 100ms))
      << "the page was not asked\n"
      << run.app_stderr();
  EXPECT_EQ(asked[0]["args"], Json::parse(R"([{"running":[{"kind":"collect","name":"Job j1"}]}])"));
}

// ---- the X display ----------------------------------------------------------

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// An RGB picture of a window.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // w * h * 3
  const uint8_t* at(int x, int y) const { return &rgb[size_t(y * w + x) * 3]; }
};

class XDisplay {
 public:
  XDisplay() {
    // Windows of the app come and go while the test looks at them: a
    // request about a window that has just gone fails, and that is no
    // reason to end the test (Xlib's default handler exits).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // A lost display does end the test, but never leaves the app running.
    XSetIOErrorHandler([](Display*) -> int {
      kill_guarded_groups();
      const char msg[] = "\nthe X display went away; ending the test\n";
      ssize_t ignored = write(2, msg, sizeof msg - 1);
      (void)ignored;
      _exit(4);
    });
    d_ = XOpenDisplay(nullptr);
    if (!d_) throw std::runtime_error("no X display (DISPLAY is not set or not reachable)");
  }
  ~XDisplay() {
    for (Window w : own_) XDestroyWindow(d_, w);
    XCloseDisplay(d_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  Display* raw() { return d_; }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  std::optional<long> cardinal(Window w, const char* prop) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(d_, w, atom(prop), 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1 && format == 32)
      out = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return out;
  }

  bool has_delete_protocol(Window w) {
    Atom* protocols = nullptr;
    int n = 0;
    bool found = false;
    if (XGetWMProtocols(d_, w, &protocols, &n)) {
      for (int i = 0; i < n; ++i)
        if (protocols[i] == atom("WM_DELETE_WINDOW")) found = true;
      XFree(protocols);
    }
    return found;
  }

  // The top-level windows of process `pid` that a user can close (the
  // toolkit's hidden helper windows have no close protocol).
  std::vector<Window> app_windows(pid_t pid) {
    std::vector<Window> out;
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    XSync(d_, False);
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root_ret, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      auto p = cardinal(kids[i], "_NET_WM_PID");
      if (p && *p == pid && has_delete_protocol(kids[i])) out.push_back(kids[i]);
    }
    if (kids) XFree(kids);
    return out;
  }

  std::optional<Window> wait_app_window(pid_t pid, std::chrono::milliseconds t = 45s) {
    std::optional<Window> found;
    eventually(
        [&] {
          auto ws = app_windows(pid);
          for (Window w : ws)
            if (viewable(w)) found = w;
          return found.has_value();
        },
        t, 50ms);
    return found;
  }

  std::string title(Window w) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type, &format, &n,
                           &after, &data) == Success &&
        data)
      out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    return out;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    XSync(d_, False);
    if (!XGetWindowAttributes(d_, w, &a)) return false;
    return a.map_state == IsViewable;
  }

  // Position on the root window and size.
  Rect rect(Window w) {
    XWindowAttributes a{};
    XSync(d_, False);
    XGetWindowAttributes(d_, w, &a);
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &rx, &ry, &child);
    return {rx, ry, a.width, a.height};
  }

  // What the window manager sends when the user clicks the close button.
  void send_delete(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("WM_PROTOCOLS");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = long(atom("WM_DELETE_WINDOW"));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &ev);
    XSync(d_, False);
  }

  // There is no window manager on the test display: the test gives the
  // keyboard focus itself, as a window manager would on a click.
  void focus(Window w) {
    XSetInputFocus(d_, w, RevertToPointerRoot, CurrentTime);
    XSync(d_, False);
  }
  Window focused() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
  }

  void resize(Window w, int width, int height) {
    XResizeWindow(d_, w, unsigned(width), unsigned(height));
    XSync(d_, False);
  }

  // The smallest size the window asks a window manager to keep (its
  // WM_NORMAL_HINTS), or none when it asks for none.
  std::optional<std::pair<int, int>> min_size(Window w) {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(d_, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
    return std::make_pair(hints.min_width, hints.min_height);
  }

  // A plain window of the test's own that can take the focus.
  Window make_other_window() {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 1450, 850, 120, 100, 0, 0, 0xffffff);
    XStoreName(d_, w, "other window");
    XMapWindow(d_, w);
    XSync(d_, False);
    own_.push_back(w);
    eventually([&] { return viewable(w); }, 5s, 20ms);
    return w;
  }

  // A key press with modifiers, through the XTest extension.
  void key(KeySym sym, const std::vector<KeySym>& modifiers = {}) {
    for (KeySym m : modifiers) XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, m), True, 0);
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), True, 0);
    XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, sym), False, 0);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
      XTestFakeKeyEvent(d_, XKeysymToKeycode(d_, *it), False, 0);
    XSync(d_, False);
  }

  // A left click at root coordinates.
  void click(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, 0);
    XSync(d_, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(d_, 1, True, 0);
    XSync(d_, False);
    std::this_thread::sleep_for(30ms);
    XTestFakeButtonEvent(d_, 1, False, 0);
    XSync(d_, False);
  }

  std::optional<Picture> capture(Window w) {
    Rect r = rect(w);
    if (r.w <= 0 || r.h <= 0 || !viewable(w)) return std::nullopt;
    XImage* img = XGetImage(d_, w, 0, 0, unsigned(r.w), unsigned(r.h), AllPlanes, ZPixmap);
    if (!img) return std::nullopt;
    Picture p;
    p.w = r.w;
    p.h = r.h;
    p.rgb.resize(size_t(r.w) * size_t(r.h) * 3);
    auto channel = [](unsigned long pixel, unsigned long mask) -> uint8_t {
      if (!mask) return 0;
      int shift = 0;
      while (!((mask >> shift) & 1)) ++shift;
      unsigned long max = mask >> shift;
      return uint8_t(((pixel & mask) >> shift) * 255 / max);
    };
    for (int y = 0; y < r.h; ++y)
      for (int x = 0; x < r.w; ++x) {
        unsigned long px = XGetPixel(img, x, y);
        uint8_t* o = &p.rgb[size_t(y * r.w + x) * 3];
        o[0] = channel(px, img->red_mask);
        o[1] = channel(px, img->green_mask);
        o[2] = channel(px, img->blue_mask);
      }
    XDestroyImage(img);
    return p;
  }

 private:
  Display* d_ = nullptr;
  std::vector<Window> own_;
};

inline bool save_png(const Picture& p, const std::string& path) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(p.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, p.w, p.h, p.w * 3, nullptr,
                                           nullptr);
  if (!pb) return false;
  GError* err = nullptr;
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, nullptr);
  if (err) g_error_free(err);
  g_object_unref(pb);
  return ok;
}

// The bounding box of the pixels that `match` accepts, when there are
// enough of them to be a control rather than noise.
inline std::optional<Rect> find_region(const Picture& p, const std::function<bool(const uint8_t*)>& match,
                                       int min_pixels = 200) {
  int x0 = p.w, y0 = p.h, x1 = -1, y1 = -1, count = 0;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x)
      if (match(p.at(x, y))) {
        ++count;
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (count < min_pixels) return std::nullopt;
  return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// A pixel within a small distance of the colour r, g, b.
inline bool near_colour(const uint8_t* px, int r, int g, int b) {
  return std::abs(px[0] - r) < 24 && std::abs(px[1] - g) < 24 && std::abs(px[2] - b) < 24;
}

// A primary button of the shell's pages: the one control in cobalt (#0047ff).
inline bool is_cobalt(const uint8_t* px) { return near_colour(px, 0x00, 0x47, 0xff); }

inline bool is_white(const uint8_t* px) { return px[0] == 255 && px[1] == 255 && px[2] == 255; }

// How many distinct colours a picture holds (a blank window has one or two).
inline size_t colour_count(const Picture& p) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 2 < p.rgb.size() && seen.size() < 64; i += 3)
    seen.insert(uint32_t(p.rgb[i]) << 16 | uint32_t(p.rgb[i + 1]) << 8 | p.rgb[i + 2]);
  return seen.size();
}

// The Settings window of the app's process `pid`, when it is shown.
inline std::optional<Window> settings_window(XDisplay& x, pid_t pid) {
  for (Window w : x.app_windows(pid))
    if (x.title(w) == "Settings" && x.viewable(w)) return w;
  return std::nullopt;
}

// Opens Settings with Ctrl+, from the main window.
inline std::optional<Window> open_settings(XDisplay& x, pid_t pid, Window main) {
  std::optional<Window> settings;
  for (int i = 0; i < 3 && !settings; ++i) {
    x.focus(main);
    x.key(XK_comma, {XK_Control_L});
    eventually([&] { return (settings = settings_window(x, pid)).has_value(); }, 10s, 1ms);
  }
  return settings;
}

// ---- the common start: app up, engine started from the setup page ------------

struct Started {
  Window window = 0;
  EngineInfo engine;
};

// Where the first-matching region of a window's picture is (window
// coordinates), once it has stayed in place for a few looks: painted, its
// fonts settled. `shot`, when given, keeps the picture it was found in.
inline std::optional<Rect> wait_steady_region(XDisplay& x, Window win, const std::function<bool(const uint8_t*)>& match,
                                              std::chrono::milliseconds t, int min_pixels = 200,
                                              const std::string& shot = "") {
  std::optional<Rect> region;
  int same = 0;
  bool seen = eventually(
      [&] {
        auto pic = x.capture(win);
        std::optional<Rect> now;
        if (pic) now = find_region(*pic, match, min_pixels);
        bool stable = now && region && now->x == region->x && now->y == region->y && now->w == region->w &&
                      now->h == region->h;
        same = stable ? same + 1 : 0;
        region = now;
        if (same >= 2 && pic && !shot.empty()) save_png(*pic, artifacts_dir() + "/" + shot);
        return same >= 2;
      },
      t, 150ms);
  return seen ? region : std::nullopt;
}

// Waits until the page shows a primary (cobalt) button that has stayed in
// place for a moment: the card is painted and its fonts have settled.
inline std::optional<Rect> wait_primary_button(XDisplay& x, Window win, std::chrono::milliseconds t = 20s) {
  return wait_steady_region(x, win, is_cobalt, t);
}

// The run's desktop: a browser whose launcher records the addresses it is
// given, the default handler for http and https addresses. The system's
// data folders stay in place (GTK needs its schemas there); the run's own
// configuration comes first. Answers the file the addresses go to, one a
// line.
inline std::string install_recording_browser(AppRun& run) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(run.home()).parent_path();
  const std::string log = root / "browser.log";
  const std::string recorder = root / "record-browser";
  std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  fs::create_directories(root / "data/applications");
  std::ofstream(root / "data/applications/test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << recorder
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(root / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
         "x-scheme-handler/https=test-browser.desktop\n";
  run.set_env("XDG_CURRENT_DESKTOP", "");
  return log;
}

// Answers the card the setup page shows with Return, as a keyboard user
// would: each card focuses its primary button when it appears. `done` tells
// that the shell has stored the answer.
inline bool answer_card_with_return(XDisplay& x, Window win, const std::string& shot,
                                    const std::function<bool()>& done) {
  // A first page on a loaded machine can take long: its web process starts.
  if (!wait_primary_button(x, win, 60s)) return false;
  if (auto pic = x.capture(win)) save_png(*pic, artifacts_dir() + "/" + shot);
  x.focus(win);
  for (int i = 0; i < 3 && !done(); ++i) {
    x.key(XK_Return);
    eventually(done, 10s, 50ms);
  }
  return done();
}

// Takes the main window from the setup page to the engine's page: on a
// fresh home the privacy card (Return on Continue) and the project card
// (Return on "Use this folder", the default folder); with both choices
// stored the page starts the engine by itself. Waits for the engine and the
// engine page (its page.loaded hook). Failures are reported through gtest
// and answer none.
inline std::optional<Started> start_engine_from_setup_page(XDisplay& x, AppRun& run, AppProcess& app) {
  auto win = x.wait_app_window(app.pid());
  if (!win) {
    ADD_FAILURE() << "no main window appeared\n" << run.app_stderr();
    return std::nullopt;
  }
  const std::string privacy = run.privacy_json(), project = run.project_json();
  auto exists = [](const std::string& p) { return std::filesystem::exists(p); };
  if (!exists(privacy) &&
      !answer_card_with_return(x, *win, "setup-privacy.png", [&] { return exists(privacy); })) {
    if (auto pic = x.capture(*win)) save_png(*pic, artifacts_dir() + "/setup-privacy-unanswered.png");
    ADD_FAILURE() << "the privacy card was not answered with Return\n" << run.app_stderr();
    return std::nullopt;
  }
  if (!exists(project) &&
      !answer_card_with_return(x, *win, "setup-project.png", [&] { return exists(project); })) {
    if (auto pic = x.capture(*win)) save_png(*pic, artifacts_dir() + "/setup-project-unanswered.png");
    ADD_FAILURE() << "the project card was not answered with Return\n" << run.app_stderr();
    return std::nullopt;
  }
  auto engine = run.wait_engine();
  if (!engine) {
    if (auto pic = x.capture(*win)) save_png(*pic, artifacts_dir() + "/setup-page-no-engine.png");
    ADD_FAILURE() << "the engine did not start after the setup page's questions\n" << run.app_stderr();
    return std::nullopt;
  }
  if (!eventually([&] { return !calls_named(engine->port, "page.loaded").empty(); }, 45s, 100ms)) {
    ADD_FAILURE() << "the main window did not load the engine page\n" << run.app_stderr();
    return std::nullopt;
  }
  return Started{*win, *engine};
}

}  // namespace glimwade::test::app

#undef Status
#undef Bool
#undef None
#undef Success
