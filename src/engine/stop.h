#pragma once
// Watching whether the engine still runs, and stopping it and its process group.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/app_state.h"
#include "platform/process.h"
#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {


// The exit status once the engine ended (cleaning up its group once), none
// while it runs.
std::optional<platform::ExitStatus> engine_try_wait(EngineProcess& engine);
// Closes its standard input, SIGTERM to its group, then SIGKILL at the deadline.
void stop_engine(EngineProcess& engine);
// stop_engine, then closes every descriptor the record still holds.
void release_engine_process(EngineProcess& engine);
// The exit path's stop of an engine whose start is still under way.
void stop_starting_engine(AppState& state);

}  // namespace glimwade
