#pragma once
// The per-application folders on the Linux desktop (XDG base directories)
// and the user's home folder.
#include <optional>
#include <string>

namespace glimwade::platform {

// The home folder: $HOME when set and not empty, else the password database.
std::optional<std::string> home_dir();
// The XDG base folders: $XDG_DATA_HOME (default ~/.local/share),
// $XDG_CONFIG_HOME (~/.config) and $XDG_CACHE_HOME (~/.cache); a relative
// value counts as unset.
std::optional<std::string> data_home_base();
std::optional<std::string> config_home_base();
std::optional<std::string> cache_home_base();
// Removes the XDG variables whose value is relative, and the relative
// entries of the search lists, from this process's environment: the XDG
// rules say to ignore them, yet GLib, dconf and the web engine would make
// them folders under the working folder. Called before any thread starts.
void drop_relative_xdg_values();
// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>).
std::optional<std::string> app_data_dir(const std::string& identifier);
// $XDG_CONFIG_HOME/<identifier> (default ~/.config/<identifier>).
std::optional<std::string> app_config_dir(const std::string& identifier);
// $XDG_STATE_HOME/<identifier>/logs (default ~/.local/state/<identifier>/logs).
std::optional<std::string> app_log_dir(const std::string& identifier);
// The path of the running executable (from /proc/self/exe).
std::optional<std::string> executable_path();
// The program a restart starts: the one an installed update put in place,
// once set; until then none (the host restarts the running program's path).
void set_restart_executable(const std::string& path);
std::optional<std::string> restart_executable();

}  // namespace glimwade::platform
