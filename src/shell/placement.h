#pragma once
// Where the main window opens: its saved frame tested against the monitors
// that are attached now, with the size capped by the largest work area and
// raised to the window's minimum size.
#include <optional>
#include <vector>

#include "platform/window_host.h"
#include "shell/window_state.h"

namespace glimwade {

inline constexpr double kDefaultWindowWidth = 1360;
inline constexpr double kDefaultWindowHeight = 900;
inline constexpr double kMinWindowWidth = 390;
inline constexpr double kMinWindowHeight = 540;
// The band under the window's top edge that must stay reachable on a monitor,
// and the least horizontal overlap that keeps a saved position.
inline constexpr double kTitleStripHeight = 60;
inline constexpr double kLeastHorizontalOverlap = 120;

// A monitor's work area in logical units.
struct MonitorRect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct WindowPlacement {
  platform::Size size;                      // logical units
  std::optional<platform::Position> position;  // none: centred
  bool maximized = false;
};

// The work areas in logical units, monitors at the primary monitor's
// position first (stable otherwise).
std::vector<MonitorRect> monitor_rects(const std::vector<platform::Monitor>& monitors,
                                       const std::optional<platform::Monitor>& primary);

WindowPlacement window_placement(const std::optional<SavedWindowState>& saved,
                                 const std::vector<platform::Monitor>& monitors,
                                 const std::optional<platform::Monitor>& primary);

}  // namespace glimwade
