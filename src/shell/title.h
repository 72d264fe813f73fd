#pragma once
// The main window's title follows the "kit" that the engine's page reports.
#include <optional>
#include <string>

#include "platform/window_host.h"

namespace glimwade {

inline constexpr size_t kMaxTitleChars = 120;

// The title for a kit text: white space runs collapsed to one blank and
// trimmed, control characters dropped, cut to 120 characters plus "…";
// "GlimWade" when nothing is left. Invalid UTF-8 is read lossily.
std::string title_from_kit(const std::optional<std::string>& kit);

void set_main_title_from_kit(platform::WindowHost& host, const std::optional<std::string>& kit);

// The `mode_changed` command body: only "kit" is used; answers null.
platform::Json mode_changed(platform::WindowHost& host, const std::optional<std::string>& kit);

}  // namespace glimwade
