/*
 * Computes the main window's opening size, position and maximized flag from its saved frame and
 * the attached monitors. Monitor work areas are converted to logical units, and the largest finite
 * one caps the size. The saved position is kept only while the title strip still overlaps some
 * monitor enough; otherwise it is left empty.
 */
#include "shell/placement.h"

#include <algorithm>
#include <cmath>

namespace glimwade {
namespace {

bool finite_rect(const MonitorRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// The finite rectangle with the greatest area; the earlier one on ties.
std::optional<MonitorRect> largest(const std::vector<MonitorRect>& rects) {
  std::optional<MonitorRect> best;
  for (const auto& r : rects) {
    if (!finite_rect(r)) continue;
    // Strict greater-than keeps the earlier rectangle on equal areas, so with the primary sorted
    // first it wins ties.
    if (!best || r.w * r.h > best->w * best->h) best = r;
  }
  return best;
}

double overlap(double a0, double a1, double b0, double b1) {
  return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

platform::Size fitted_size(double w, double h, const std::optional<MonitorRect>& cap) {
  if (cap) {
    w = std::min(w, cap->w);
    h = std::min(h, cap->h);
  }
  // The minimum is applied after the cap, so on a work area smaller than 390x540 the window still
  // gets the minimum size.
  return {std::max(w, kMinWindowWidth), std::max(h, kMinWindowHeight)};
}

}  // namespace

std::vector<MonitorRect> monitor_rects(const std::vector<platform::Monitor>& monitors,
                                       const std::optional<platform::Monitor>& primary) {
  std::vector<platform::Monitor> sorted = monitors;
  if (primary) {
    auto at_primary = [&](const platform::Monitor& m) {
      return m.position.x == primary->position.x && m.position.y == primary->position.y;
    };
    std::stable_partition(sorted.begin(), sorted.end(), at_primary);
  }
  std::vector<MonitorRect> rects;
  rects.reserve(sorted.size());
  for (const auto& m : sorted) {
    double s = m.scale_factor;
    // Physical values are divided by the scale factor, so a 2880x1800 work area at scale 2 becomes
    // 1440x900. A zero scale gives non-finite values, which finite_rect rejects.
    rects.push_back({m.work_position.x / s, m.work_position.y / s, m.work_size.width / s, m.work_size.height / s});
  }
  return rects;
}

WindowPlacement window_placement(const std::optional<SavedWindowState>& saved,
                                 const std::vector<platform::Monitor>& monitors,
                                 const std::optional<platform::Monitor>& primary) {
  const auto rects = monitor_rects(monitors, primary);
  const auto cap = largest(rects);
  WindowPlacement p;

  // A missing state, any non-finite field or a non-positive size gets the default 1360x900, capped
  // and raised the same way, with no position.
  bool usable = saved && std::isfinite(saved->x) && std::isfinite(saved->y) && std::isfinite(saved->w) &&
                std::isfinite(saved->h) && saved->w > 0 && saved->h > 0;
  if (!usable) {
    p.size = fitted_size(kDefaultWindowWidth, kDefaultWindowHeight, cap);
    return p;
  }

  p.size = fitted_size(saved->w, saved->h, cap);
  p.maximized = saved->maximized;
  const double x = saved->x, y = saved->y, w = p.size.width, h = p.size.height;
  const double strip = std::min(h, kTitleStripHeight);
  for (const auto& r : rects) {
    if (!finite_rect(r)) continue;  // a monitor with a broken scale overlaps nothing
    double horizontal = overlap(x, x + w, r.x, r.x + r.w);
    double vertical = overlap(y, y + strip, r.y, r.y + r.h);
    // For example, a 1000-wide window at x=-950 overlaps a monitor at x=0 by 50, which is below
    // min(1000,120)=120, so the position is dropped. Vertically, at least half the strip (30 of
    // 60) must lie on that same monitor.
    if (horizontal >= std::min(w, kLeastHorizontalOverlap) && vertical >= strip / 2) {
      p.position = platform::Position{x, y};
      break;
    }
  }
  return p;
}

}  // namespace glimwade
