/*
 * Routes the main window's events, keeps its last normal frame in logical units in the host's
 * shared WindowGeometry state, and persists that frame to window.json. Moves and resizes only
 * capture the frame into memory, while losing focus and closing also save it. Saving captures
 * first, then copies the frame out under its lock, compares it with the stored file and writes
 * only on a difference. An atomic counter records how often a window was brought forward.
 */
#include "shell/window_state.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "engine/job_watcher.h"
#include "shell/quit.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade {
namespace {

// Atomic so that window_show_count may read it from any thread while bring_window_forward adds to
// it.
std::atomic<uint64_t> g_show_count{0};

// A failed query counts as false, so an unknown state neither blocks a capture nor marks the saved
// state maximized.
bool query_or_false(const Result<bool>& r) { return r.ok() && r.value(); }

}  // namespace

void handle_main_window_event(platform::WindowHost& host, const std::string& label,
                              const platform::WindowEvent& event) {
  // Events of every other window are ignored.
  if (label != platform::kMainWindow) return;
  using K = platform::WindowEventKind;
  switch (event.kind) {
    case K::Moved:
    case K::Resized:
      capture_window_geometry(host, label);
      break;
    // The host's own close is prevented, so the window stays while the frame is saved and quitting
    // goes through quit::request_quit.
    case K::CloseRequested:
      if (event.prevent_close) event.prevent_close();
      save_window_state(host, label);
      quit::request_quit(host);
      break;
    // Process exits with status 0 once the main window is gone.
    case K::Destroyed:
      host.exit(0);
      break;
    case K::Focused:
      (void)refresh_recent_projects(host);
      if (badge_count.exchange(0) != 0) (void)clear_dock_badge(host);
      break;
    // Saving on focus loss keeps window.json close to the latest frame even when the process ends
    // without a close request.
    case K::Unfocused:
      save_window_state(host, label);
      break;
    case K::Other:
      break;
  }
}

void capture_window_geometry(platform::WindowHost& host, const std::string& label) {
  // A maximized, minimized or full-screen window keeps the stored frame unchanged, so it stays the
  // last normal one.
  if (query_or_false(host.is_maximized(label))) return;
  if (query_or_false(host.is_minimized(label))) return;
  if (query_or_false(host.is_fullscreen(label))) return;
  // Each query that fails ends the capture and leaves the previous frame in place.
  auto scale = host.scale_factor(label);
  if (!scale) return;
  auto pos = host.outer_position(label);
  if (!pos) return;
  auto size = host.inner_size(label);
  if (!size) return;
  auto geometry = host.state<WindowGeometry>();
  if (!geometry) return;
  // Physical pixels are divided by the scale factor: position 200,100 with size 1600x1200 at scale
  // 2 becomes frame 100,50,800,600.
  const double s = *scale;
  WindowFrame frame{pos->x / s, pos->y / s, size->width / s, size->height / s};
  auto guard = geometry->frame.lock();
  // A poisoned lock skips the update rather than writing into it.
  if (guard.poisoned()) return;
  *guard = frame;
}

void save_window_state(platform::WindowHost& host, const std::string& label) {
  capture_window_geometry(host, label);
  auto geometry = host.state<WindowGeometry>();
  if (!geometry) return;
  // The frame is copied out inside the block, so the lock is released before any file work.
  std::optional<WindowFrame> frame;
  {
    auto guard = geometry->frame.lock();
    if (guard.poisoned()) return;
    frame = *guard;
  }
  // Nothing is written before the first capture.
  if (!frame) return;
  auto path = window_state_path(host);
  if (!path) return;
  // The stored frame is the normal one, and the maximized flag is recorded beside it so both can
  // be restored.
  SavedWindowState next{frame->x, frame->y, frame->w, frame->h, query_or_false(host.is_maximized(label))};
  // An equal stored state skips the write; a missing or malformed file reads as none and so always
  // differs.
  if (auto stored = read_window_state(*path); stored && *stored == next) return;

  std::string parent = parent_dir(*path);
  if (!parent.empty()) {
    if (auto st = create_dir_all(parent); !st) {
      eprintln("window state: " + st.error());
      return;
    }
  }
  // The file is written through a temporary path built by pid_tmp_path, and errors are only
  // logged.
  if (auto st = atomic_write(*path, pid_tmp_path(*path), window_state_json(next)); !st)
    eprintln("window state: " + st.error());
}

std::optional<std::string> window_state_path(platform::WindowHost& host) {
  // A set but empty variable falls through to the configuration folder.
  const char* env = std::getenv("GLIMWADE_DESKTOP_CONFIG_HOME");
  if (env && *env) return join_path(env, "window.json");
  auto dir = host.app_config_dir();
  if (!dir) return std::nullopt;
  return join_path(*dir, "window.json");
}

std::optional<SavedWindowState> read_window_state(const std::string& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so gives
  // none.
  nlohmann::json v = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  SavedWindowState s;
  const std::pair<const char*, double*> numbers[] = {{"x", &s.x}, {"y", &s.y}, {"w", &s.w}, {"h", &s.h}};
  // Each of x, y, w and h must exist and be a number, integers included; one missing key rejects
  // the whole file.
  for (auto [key, target] : numbers) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number()) return std::nullopt;
    *target = it->get<double>();
  }
  auto m = v.find("maximized");
  if (m == v.end() || !m->is_boolean()) return std::nullopt;
  s.maximized = m->get<bool>();
  return s;
}

std::string window_state_json(const SavedWindowState& state) {
  // ordered_json keeps insertion order, unlike plain json, which sorts keys.
  nlohmann::ordered_json j;
  j["x"] = state.x;
  j["y"] = state.y;
  j["w"] = state.w;
  j["h"] = state.h;
  j["maximized"] = state.maximized;
  return j.dump();
}

Status clear_dock_badge(platform::WindowHost& host) { return host.set_badge_count(std::nullopt); }

void bring_window_forward(platform::WindowHost& host, const std::string& label) {
  (void)host.unminimize(label);
  (void)host.show(label);
  (void)host.set_focus(label);
  // The show is counted even when the steps before it failed.
  g_show_count.fetch_add(1);
}

uint64_t window_show_count() { return g_show_count.load(); }

}  // namespace glimwade
