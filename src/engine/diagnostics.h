#pragma once
// The diagnostic text a user copies for support (version, system, engine,
// update and privacy switches, the engine log's last lines), with the home
// folder shortened to "~" and secrets, site addresses and site folder names
// masked, and its copy onto the desktop clipboard.
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

inline constexpr const char* kDiagnosticsItemId = "help.diagnostics";
inline constexpr const char* kDiagnosticsItemText = "Copy Diagnostic Info";
inline constexpr const char* kDiagnosticsCopiedText = "Copied";

// The values the report shows, gathered from the application.
struct DiagnosticValues {
  std::string version;
  std::string engine;        // "running on 127.0.0.1:<port>" or "not running"
  bool update_feed = false;  // the build has a usable update feed
  bool check_updates = true;
  bool share_usage = true;
  std::string log_tail;      // the engine log's last lines, as read
};

// The report before any filter.
std::string diagnostic_report(const DiagnosticValues& values);

// The finished, filtered text. Never fails; runs on the caller's thread.
std::string diagnostic_text(platform::WindowHost& host);

// Both filters over a text: every occurrence of the engine's person key
// (when given) becomes "<secret>", then shorten_home, then mask_text.
std::string mask_secrets(std::string_view text, const std::optional<std::string>& home,
                         const std::optional<std::string>& person_key);
// The same with every person key of this run, each matched in any letter case.
std::string mask_secrets(std::string_view text, const std::optional<std::string>& home,
                         const std::vector<std::string>& person_keys);

// Each occurrence of the home folder not followed by a name character
// becomes "~".
std::string shorten_home(std::string_view text, const std::optional<std::string>& home);
// Masks secrets, site addresses and site folder names token by token.
std::string mask_text(std::string_view text);
bool is_sensitive_key(std::string_view key);
bool is_local_host(std::string_view host);
bool looks_like_site_address(std::string_view word);

// A build has updates when its feed address begins with "https://" and is at
// most 512 bytes long.
bool update_feed_usable(std::string_view feed);

// Puts the text onto the desktop clipboard; the failure text is
// "clipboard: {}" with the reason.
Status copy_to_clipboard(platform::WindowHost& host, const std::string& text);

// Sets the text of the menu item "help.diagnostics" when it exists.
void set_diagnostics_item_text(platform::WindowHost& host, const std::string& text);

// Body of the worker thread that the menu's "Copy Diagnostic Info" starts
// with the finished text: copies it, then shows "Copied" on the item for a
// while; a failure goes to standard error as "copy diagnostic info: {}".
void copy_diagnostics_from_menu(platform::WindowHost& host, std::string text);

// Command `copy_diagnostics` (no arguments; run it as a task): null on
// success, else the failure text.
Result<nlohmann::json> copy_diagnostics(platform::WindowHost& host);

}  // namespace glimwade
