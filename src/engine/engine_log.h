#pragma once
// The engine's log: its folder, the rotation once per run and its last lines.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>


#include "platform/process.h"
#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// The log folder: <GLIMWADE_DESKTOP_CONFIG_HOME>/.glimwade-app/logs, else the host's.
Result<std::string> engine_log_dir(platform::WindowHost& host);

// unreadable or non-UTF-8 file.
std::string engine_log_tail(const std::string& path);
// engine.log -> engine.1.log ... engine.4.log; engine.log.1 removed.
void rotate_engine_logs(const std::string& dir);
// rotate_engine_logs, the first time this run only.
void rotate_engine_logs_once(const std::string& dir);
// Test seam: forgets that the logs of this run were already rotated.
void reset_log_rotation_for_test();

}  // namespace glimwade
