#pragma once
// Where the engine lives in the application folder, the Node search path
// and the launcher scripts `node` and `glimwade-mcp`.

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


struct EnginePaths {
  std::string node;      // the Node executable
  std::string root;      // the engine root (glimwade-app)
  std::string sidecar;   // the launcher folder
  std::string shim_dir;  // the launcher-scripts folder
};

// Resolved afresh on every call; the first failure is the answer.
Result<EnginePaths> engine_paths(platform::WindowHost& host);
// The same, found once per host and kept while its inputs (the host's
// resource and data folders, the variables that override the paths) stay
// the same: the application folder does not change while it runs. A
// failure is kept for no call.
Result<EnginePaths> kept_engine_paths(platform::WindowHost& host);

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

}  // namespace glimwade
