#pragma once
// The menu-event handler and the Settings window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/task_runtime.h"
#include "platform/window_host.h"
#include "util/result.h"
#include "util/sync.h"

namespace glimwade {

// ---- Menu events and the Settings window --------------------------------------

// The Settings window opens at 760 x 540; its page is laid out so that no
// control is cut down to this size, which its web view keeps at least.
inline constexpr platform::Size kSettingsMinSize{640, 480};

void handle_menu_event(platform::WindowHost& host, const std::string& id);
// section: none, or a section name such as "updates".
void open_settings_window(platform::WindowHost& host, const std::optional<std::string>& section, bool check);
std::string settings_init_script(const std::optional<std::string>& section, bool check);
std::string settings_open_script(const std::optional<std::string>& section, bool check);
// "recent.<n>": n as unsigned decimal with an optional leading "+".
std::optional<uint64_t> parse_recent_index(std::string_view id);


}  // namespace glimwade
