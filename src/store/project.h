#pragma once
// The project folder the engine works on: the choice saved in project.json
// (in the application configuration folder), else $GLIMWADE_PROJECT, else
// ~/GlimWade; and the commands get_project and set_project.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// Command answers written from fixed records keep the records' field order.
using OrderedJson = nlohmann::ordered_json;

struct ProjectChoice {
  std::string path;                          // the project folder
  bool chosen = false;                       // from project.json or $GLIMWADE_PROJECT
  std::optional<std::string> default_path;   // <home>/GlimWade when the home folder is known
};

// <app config dir>/project.json ($GLIMWADE_DESKTOP_CONFIG_HOME does not move
// it), or the host's error when the configuration folder is unknown.
Result<std::string> project_settings_path(platform::WindowHost& host);

// First match wins: an absolute "path" in project.json (as stored), then
// $GLIMWADE_PROJECT trimmed when absolute, then the default folder (not
// chosen). Creates and writes nothing. Without home folder and choice:
// "no home folder, so no default project folder".
Result<ProjectChoice> resolve_project_folder(const std::string& settings_path,
                                             const std::optional<std::string>& home);

// {"path":...,"chosen":...,"default":... or null}, fields in this order; an
// error stays the error text, and a path that is not UTF-8 gives
// "path contains invalid UTF-8 characters".
Result<OrderedJson> reply_project_choice(const Result<ProjectChoice>& choice);

// Command `get_project` (no arguments).
Result<OrderedJson> get_project(platform::WindowHost& host);

// Stores the folder (trimmed; it must be absolute) in `settings_path`,
// creating the folder and the settings' folder first; project.json is
// replaced through the fixed "project.json.tmp". Answers path, chosen true,
// no default.
Result<ProjectChoice> save_project_choice(const std::string& settings_path, const std::string& folder);

// Command `set_project`: arg "path" (required text; otherwise refused with
// the bridge's argument error).
Result<OrderedJson> set_project(platform::WindowHost& host, const platform::Json& args);

}  // namespace glimwade
