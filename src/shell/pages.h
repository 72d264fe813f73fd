#pragma once
// Which page is which (the shell's own app pages, the engine's pages), what
// happens when the main window has loaded a page, and which addresses the
// main and Settings windows may load; everything else goes to the desktop's
// default program or nowhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url.h"
#include "platform/window_host.h"

namespace glimwade {

// The maker's support mailbox: the only mailto address the windows hand on.
inline constexpr const char* kSupportAddress = "help@glimwade.app";

// The menu items that only make sense while a page other than the shell's
// own is shown, in the order they are switched.
inline constexpr const char* kEngineDependentItems[] = {
    "settings",    "check-updates", "file.open",    "file.library",  "view.site",
    "view.library", "view.insights", "view.comment", "view.check",    "view.zoom-in",
    "view.zoom-out", "view.zoom-fit", "view.palette", "restart-engine", "update-found"};

bool is_support_mailto(const platform::Url& url);
// localhost (any case), 127.x.x.x or ::1.
bool is_loopback_host(const platform::Url& url);
// The engine's port under another loopback name than 127.0.0.1 (localhost,
// ::1, 127.0.0.2, ...), where another account may listen: never loaded,
// never handed on.
bool names_engine_port_elsewhere(const platform::Url& url, std::optional<uint16_t> engine_port);

// The ports of projects.json's elements (integers 1 to 65535), in file order.
std::vector<uint16_t> project_ports(std::string_view text);
// The engine's port (when one runs), then the project ports.
std::vector<uint16_t> allowed_page_ports(platform::WindowHost& host);

// The main window's hooks.
void handle_main_page_load(platform::WindowHost& host, const std::string& label, const std::string& url,
                           platform::PageLoadEvent event);
bool allow_main_navigation(const std::string& url, std::optional<uint16_t> engine_port);
platform::NewWindowResponse handle_main_new_window(platform::WindowHost& host, const std::string& url);
void navigate_main_to(platform::WindowHost& host, const std::string& url);

// The Settings window's hooks.
bool allow_settings_navigation(const std::string& url);
platform::NewWindowResponse handle_settings_new_window(const std::string& url);

}  // namespace glimwade
