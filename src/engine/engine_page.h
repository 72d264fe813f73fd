#pragma once
// Ensuring a running engine and opening its page in the main window; the
// start_engine and restart_engine commands.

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

// The engine's page is only ever http://127.0.0.1:<engine port>: the one
// loopback address where nobody else can listen on that port while the
// engine does. Answers the load of the main window's committed page when it
// is that page; everything handed to "the engine page" (links, join codes,
// the quit question) goes to that load alone.
std::optional<uint64_t> engine_page_load(platform::WindowHost& host);

// True after a finished load in the main window of a page that is not an
// app page, false after an app page (the main window's page-load hook sets it).
bool engine_page_shown();
void set_engine_page_shown(bool shown);

// Hooks filled in by the screenshot-browser and update concerns: the browser
// preparation that precedes every engine start, and the waiter for a first
// privacy choice that a successful start at the "privacy" section begins
// when no choice is saved yet (it is given the data folder).
void set_browser_preparer(std::function<void(platform::WindowHost&)> prepare);
void set_privacy_waiter(std::function<void(platform::WindowHost&, const std::string& data_dir)> start);

}  // namespace glimwade
