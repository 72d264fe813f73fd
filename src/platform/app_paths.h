#pragma once
// The per-application folders on the Linux desktop (XDG base directories)
// and the user's home folder.
#include <optional>
#include <string>

namespace glimwade::platform {

// The home folder: $HOME when set and not empty, else the password database.
std::optional<std::string> home_dir();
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
