// Where the main window opens, from its saved frame and the monitors.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/placement.h"

namespace glimwade {
namespace {

using platform::Monitor;

// A monitor whose work area is given in logical units; the interface
// carries physical values (logical times the scale).
Monitor monitor(double x, double y, double w, double h, double scale = 1.0) {
  // Position and work area are identical, so these monitors have no reserved bars. With scale 2.0,
  // `monitor(0,0,1280,800,2.0)` stores a 2560×1600 physical work size, while placement is expected
  // to cap at 1280×800 logical.
  Monitor m;
  m.position = {x * scale, y * scale};
  m.size = {w * scale, h * scale};
  m.work_position = {x * scale, y * scale};
  m.work_size = {w * scale, h * scale};
  m.scale_factor = scale;
  return m;
}

// Builds a saved frame in logical units, in the order x, y, width, height, maximized.
SavedWindowState saved(double x, double y, double w, double h, bool maximized = false) {
  return {x, y, w, h, maximized};
}

// One placement scenario. `w` and `h` are the expected logical size. An empty `position` means no
// explicit position (the window is centred). `primary` indexes `monitors` or is absent when there
// is no primary.
struct Case {
  std::string name;
  std::optional<SavedWindowState> saved;
  std::vector<Monitor> monitors;
  std::optional<size_t> primary;  // index into monitors
  double w, h;
  std::optional<platform::Position> position;
  bool maximized;
};

// Non-finite values used to show that a frame with any unusable number falls back to the defaults.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(WindowPlacement, Table) {
  // This work area spans x 0 to 1440 and y 25 to 925. The overlap and title-strip cases below are
  // measured against those edges.
  const Monitor wide = monitor(0, 25, 1440, 900);
  // Worked values from the cases. The default size is 1360×900, capped by the work area (1280×800)
  // and raised to at least 390×540. A frame at x 1340 overlaps the work area by 1440−1340=100 and
  // is centred, while x 1320 (overlap 120) is kept. Vertically, y 895 and y −5 are kept but 896
  // and −6 are centred. An unusable frame also drops `maximized`.
  const std::vector<Case> cases = {
      {"first start: default size, centred", std::nullopt, {monitor(0, 0, 1600, 1000)}, 0, 1360, 900, {}, false},
      {"first start on a small work area: capped", std::nullopt, {monitor(0, 0, 1280, 800)}, 0, 1280, 800, {}, false},
      {"first start on a tiny work area: raised to the minimum", std::nullopt, {monitor(0, 0, 300, 400)}, 0, 390, 540,
       {}, false},
      {"first start without monitors", std::nullopt, {}, std::nullopt, 1360, 900, {}, false},
      {"saved frame on an attached monitor", saved(100, 100, 800, 600), {wide}, 0, 800, 600,
       platform::Position{100, 100}, false},
      {"saved frame on a monitor that is gone: centred, size capped",
       saved(3000, 100, 2000, 600), {wide}, 0, 1440, 600, {}, false},
      {"horizontal overlap 100: centred", saved(1340, 100, 800, 600), {wide}, 0, 800, 600, {}, false},
      {"horizontal overlap 120: kept", saved(1320, 100, 800, 600), {wide}, 0, 800, 600,
       platform::Position{1320, 100}, false},
      {"left edge, overlap 120: kept", saved(-680, 100, 800, 600), {wide}, 0, 800, 600,
       platform::Position{-680, 100}, false},
      {"title strip half below the work area: kept", saved(100, 895, 800, 600), {wide}, 0, 800, 600,
       platform::Position{100, 895}, false},
      {"title strip less than half inside (bottom): centred", saved(100, 896, 800, 600), {wide}, 0, 800, 600, {},
       false},
      {"title strip half above the work area: kept", saved(100, -5, 800, 600), {wide}, 0, 800, 600,
       platform::Position{100, -5}, false},
      {"title strip less than half inside (top): centred", saved(100, -6, 800, 600), {wide}, 0, 800, 600, {}, false},
      {"saved size below the minimum: raised", saved(100, 100, 200, 300), {wide}, 0, 390, 540,
       platform::Position{100, 100}, false},
      {"zero width: defaults, maximized ignored", saved(100, 100, 0, 600, true), {wide}, 0, 1360, 900, {}, false},
      {"negative height: defaults", saved(100, 100, 800, -1, true), {wide}, 0, 1360, 900, {}, false},
      {"NaN position: defaults", saved(kNaN, 100, 800, 600, true), {wide}, 0, 1360, 900, {}, false},
      {"infinite width: defaults", saved(0, 100, kInf, 600), {wide}, 0, 1360, 900, {}, false},
      {"maximized with a usable frame", saved(100, 100, 800, 600, true), {wide}, 0, 800, 600,
       platform::Position{100, 100}, true},
      {"no monitors: saved size whole, centred", saved(100, 100, 2500, 1800), {}, std::nullopt, 2500, 1800, {}, false},
      {"equal areas, primary second: the primary caps", saved(0, 0, 1500, 1100),
       {monitor(0, 0, 1600, 900), monitor(1600, 0, 1200, 1200)}, 1, 1200, 1100, platform::Position{0, 0}, false},
      {"equal areas, primary first: the primary caps", saved(0, 0, 1500, 1100),
       {monitor(0, 0, 1600, 900), monitor(1600, 0, 1200, 1200)}, 0, 1500, 900, platform::Position{0, 0}, false},
      {"equal areas, no primary: the first caps", saved(0, 0, 1500, 1100),
       {monitor(1600, 0, 1200, 1200), monitor(0, 0, 1600, 900)}, std::nullopt, 1200, 1100,
       platform::Position{0, 0}, false},
      {"the largest monitor caps, not the primary", saved(0, 0, 3000, 3000),
       {monitor(0, 0, 1280, 800), monitor(1280, 0, 2560, 1440)}, 0, 2560, 1440, platform::Position{0, 0}, false},
      {"scaled monitor: work area in logical units", std::nullopt, {monitor(0, 0, 1280, 800, 2.0)}, 0, 1280, 800, {},
       false},
      {"position on the second monitor", saved(2000, 200, 800, 600),
       {monitor(0, 0, 1600, 900), monitor(1600, 0, 1920, 1080)}, 0, 800, 600, platform::Position{2000, 200}, false},
      {"a monitor with a broken scale is skipped", saved(100, 100, 800, 600), {monitor(0, 0, 1440, 900, 0.0)}, 0,
       800, 600, {}, false},
  };
  // `SCOPED_TRACE` tags each failure with the case name. The primary is copied out of the case's
  // monitor list by index before calling `window_placement`.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Monitor> primary;
    if (c.primary) primary = c.monitors[*c.primary];
    auto p = window_placement(c.saved, c.monitors, primary);
    EXPECT_DOUBLE_EQ(p.size.width, c.w);
    EXPECT_DOUBLE_EQ(p.size.height, c.h);
    // An ASSERT here ends the whole test at the first mismatch, which keeps the following lines
    // from dereferencing an absent position.
    ASSERT_EQ(p.position.has_value(), c.position.has_value());
    if (c.position) {
      EXPECT_DOUBLE_EQ(p.position->x, c.position->x);
      EXPECT_DOUBLE_EQ(p.position->y, c.position->y);
    }
    EXPECT_EQ(p.maximized, c.maximized);
  }
}

// `ms[1]` and `ms[3]` both sit at (0,0), the primary's position. Both come first in input order
// (widths 20 then 40), then the rest keep input order (10 then 30). The match goes by position,
// not by which monitor object was passed as primary.
TEST(WindowPlacement, MonitorsAtThePrimaryPositionComeFirstInStableOrder) {
  std::vector<Monitor> ms = {monitor(100, 0, 10, 10), monitor(0, 0, 20, 20), monitor(200, 0, 30, 30),
                             monitor(0, 0, 40, 40)};
  auto rects = monitor_rects(ms, ms[1]);
  ASSERT_EQ(rects.size(), 4u);
  EXPECT_EQ(rects[0].w, 20);
  EXPECT_EQ(rects[1].w, 40);
  EXPECT_EQ(rects[2].w, 10);
  EXPECT_EQ(rects[3].w, 30);
}

}  // namespace
}  // namespace glimwade
