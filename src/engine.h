#pragma once
// The engine supervisor: where the engine lives, its launcher scripts, its
// start with the person key and the readiness wait, its log, its stop, and
// opening its page in the main window.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_state.h"
#include "platform/process.h"
#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// ---- Layout and launcher scripts ---------------------------------------------

struct EnginePaths {
  std::string node;      // the Node executable
  std::string root;      // the engine root (glimwade-app)
  std::string sidecar;   // the launcher folder
  std::string shim_dir;  // the launcher-scripts folder
};

// Resolved afresh on every call; the first failure is the answer.
Result<EnginePaths> engine_paths(platform::WindowHost& host);

// PATH for a Node child: first, ~/.local/bin, /opt/homebrew/bin,
// /usr/local/bin, then the inherited PATH (`inherited`, none when unset),
// without repeats and without empty entries. Empty when `first` or the home
// folder holds ":".
std::string node_search_path_from(const std::string& first, const std::optional<std::string>& home,
                                  const std::optional<std::string>& inherited);
// The same with this process's PATH.
std::string node_search_path(const std::string& first, const std::optional<std::string>& home);

// Writes the `node` and `glimwade-mcp` scripts into shim_dir (mode 0700) and
// removes every other file or link there. Calls in this process run one at a time.
Status write_shim_scripts(const EnginePaths& paths);
std::string node_script_text(const EnginePaths& paths);
std::string mcp_script_text(const EnginePaths& paths);

// '<path>' with each ' written as '\'' (invalid UTF-8 shown as U+FFFD).
std::string shell_quote_path(const std::string& path);

// ---- Start -------------------------------------------------------------------------

// The log folder: <GLIMWADE_DESKTOP_CONFIG_HOME>/.glimwade-app/logs, else the host's.
Result<std::string> engine_log_dir(platform::WindowHost& host);
// 64 lowercase hexadecimal characters from /dev/urandom.
Result<std::string> new_person_key();
// The last 20 lines of a file joined with "\n"; empty for a missing,
// unreadable or non-UTF-8 file.
std::string engine_log_tail(const std::string& path);
// engine.log -> engine.1.log ... engine.4.log; engine.log.1 removed.
void rotate_engine_logs(const std::string& dir);
// A free loopback port outside the reserved ones (20 attempts).
Result<uint16_t> find_free_port();
bool is_reserved_port(uint16_t port);
// Test seam: replaces the source of one attempt's port (none restores the
// real listener on 127.0.0.1:0).
void set_port_source(std::function<Result<uint16_t>()> source);
// Test seam: forgets that the logs of this run were already rotated.
void reset_log_rotation_for_test();

// Starts one engine and waits until it answers /api/state with 200.
Result<EngineProcess> launch_engine(platform::WindowHost& host);

// ---- Liveness and stop -------------------------------------------------------------

// The exit status once the engine ended (cleaning up its group once), none
// while it runs.
std::optional<platform::ExitStatus> engine_try_wait(EngineProcess& engine);
// Closes its standard input, SIGTERM to its group, then SIGKILL at the deadline.
void stop_engine(EngineProcess& engine);
// stop_engine, then closes every descriptor the record still holds.
void release_engine_process(EngineProcess& engine);
// The exit path's stop of an engine whose start is still under way.
void stop_starting_engine(AppState& state);

// ---- Opening the engine page -------------------------------------------------------

// "http://127.0.0.1:<port>/".
std::string engine_address(uint16_t port);
// A section of 1 to 24 characters from "-" and "a".."z".
bool is_usable_section(std::string_view section);
// The address, with "?settings&sec=<section>" for a usable section.
std::string engine_page_target(const std::string& address, const std::optional<std::string>& section);

// Reuses a healthy engine or (re)starts one under the start lock; answers its address.
Result<std::string> ensure_engine(platform::WindowHost& host, bool force_restart);
// Prepares the browser, ensures the engine and navigates the main window.
// Blocks: run it inside a task.
Status open_engine_page(platform::WindowHost& host, const std::optional<std::string>& section,
                        bool force_restart);
void signal_engine_error(platform::WindowHost& host);

// Command bodies (run as tasks by the dispatcher; they block).
Result<nlohmann::json> start_engine(platform::WindowHost& host, const std::optional<std::string>& section);
Result<nlohmann::json> restart_engine(platform::WindowHost& host, const std::optional<std::string>& section);
// The menu's restart item (blocks; run it as a task).
void restart_engine_from_menu(platform::WindowHost& host);

// Hooks filled in by the screenshot-browser and update concerns: the browser
// preparation that precedes every engine start, and the waiter for a first
// privacy choice that a successful start at the "privacy" section begins
// when no choice is saved yet (it is given the data folder).
void set_browser_preparer(std::function<void(platform::WindowHost&)> prepare);
void set_privacy_waiter(std::function<void(platform::WindowHost&, const std::string& data_dir)> start);

}  // namespace glimwade
