#pragma once
// The main window's events, its last normal frame and window.json.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/window_host.h"
#include "util/result.h"
#include "util/sync.h"

namespace glimwade {

// A frame in logical units: outer position, inner size.
struct WindowFrame {
  double x = 0, y = 0, w = 0, h = 0;
};

// The main window's last normal (not maximized, minimized or full-screen)
// frame; empty until the first capture. Registered once by setup.
struct WindowGeometry {
  PoisonMutex<std::optional<WindowFrame>> frame;
};

// The content of window.json.
struct SavedWindowState {
  double x = 0, y = 0, w = 0, h = 0;
  bool maximized = false;
  bool operator==(const SavedWindowState&) const = default;
};

// The window-event hook: acts only for the window "main". Closing the main
// window saves its frame and quits through the quit guard (which asks the
// engine's page first while jobs run), as closing an application's last
// window does on the Linux desktop: a hidden window could not be found again.
void handle_main_window_event(platform::WindowHost& host, const std::string& label,
                              const platform::WindowEvent& event);

void capture_window_geometry(platform::WindowHost& host, const std::string& label = platform::kMainWindow);
// Captures, then writes window.json when it differs from what is stored.
void save_window_state(platform::WindowHost& host, const std::string& label = platform::kMainWindow);

// GLIMWADE_DESKTOP_CONFIG_HOME/window.json when that is set and not empty,
// else window.json in the application configuration folder, else none.
std::optional<std::string> window_state_path(platform::WindowHost& host);
std::optional<SavedWindowState> read_window_state(const std::string& path);
// The compact text window.json holds: keys in the order x, y, w, h, maximized.
std::string window_state_json(const SavedWindowState& state);

// Removes the application's badge.
Status clear_dock_badge(platform::WindowHost& host);

// Unminimize, show, focus (failures ignored), then counts the show.
void bring_window_forward(platform::WindowHost& host, const std::string& label);
uint64_t window_show_count();

}  // namespace glimwade
