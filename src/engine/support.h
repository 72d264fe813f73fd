#pragma once
// Small helpers the engine supervisor's files share (not for other concerns).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/app_state.h"
#include "platform/process.h"
#include "util/result.h"
#include "util/timings.h"

namespace glimwade::engine_detail {

inline constexpr const char* kDefaultIdentifier = "ch.corvanel.glimwade";
inline constexpr uint64_t kLogRotateSize = 5 * 1024 * 1024;  // larger than this moves aside

// A non-empty environment value.
std::optional<std::string> env_value(const char* name);
// A regular file once symbolic links are followed.
bool is_regular_file(const std::string& path);
// Writes all of `data`; SIGPIPE is held back for this thread so a reader
// that went away gives EPIPE instead of ending the application.
Status write_all_fd(int fd, std::string_view data);
void sleep_for(Ms d);
std::string exit_text(const platform::ExitStatus& status);

// Registers the group of an engine that is starting, so the exit path can
// stop it. False when the application is already exiting.
bool register_starting(AppState* state, pid_t pid);
void unregister_starting(AppState* state, pid_t pid);

}  // namespace glimwade::engine_detail
