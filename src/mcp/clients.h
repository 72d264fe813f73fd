#pragma once
// The AI clients that can be given the engine's MCP server: their names,
// where each keeps its configuration file, the launch command they are
// given, the server entry written for it, and the rule that recognises the
// former product's entries.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {
struct EnginePaths;
}

namespace glimwade::mcp {

enum class McpClient { ClaudeCode, ClaudeDesktop, Codex, Cursor };

// The order of the status list.
inline constexpr std::array<McpClient, 4> kStatusOrder = {McpClient::ClaudeDesktop, McpClient::ClaudeCode,
                                                          McpClient::Codex, McpClient::Cursor};

// "claude-code", "claude-desktop", "codex", "cursor".
std::string_view client_name(McpClient client);
// The client's file is TOML (Codex) rather than JSON.
bool uses_toml(McpClient client);

// Exact names, case included; "claude" also names Claude Code.
Result<McpClient> parse_mcp_client(const std::string& name);

struct McpHomes {
  std::string home;                          // the default folder of every client file
  std::optional<std::string> claude_dir;     // CLAUDE_CONFIG_DIR
  std::optional<std::string> codex_home;     // CODEX_HOME
  std::optional<std::string> config_folder;  // XDG_CONFIG_HOME (absolute), for Claude desktop
};

// GLIMWADE_DESKTOP_CONFIG_HOME, when set and not empty, is the only home;
// otherwise the user's home folder ("no home dir: {}" without one) with the
// clients' own variables.
Result<McpHomes> mcp_client_homes(const platform::WindowHost& host);
// The same from explicit parts (the environment is read by the caller).
Result<McpHomes> mcp_client_homes_from(const std::optional<std::string>& sandbox_home,
                                       const std::optional<std::string>& home,
                                       const std::optional<std::string>& claude_config_dir,
                                       const std::optional<std::string>& codex_home,
                                       const std::optional<std::string>& xdg_config_home);

// The client's configuration file; touches no disk.
std::string mcp_client_config_path(McpClient client, const McpHomes& homes);

struct McpLaunch {
  std::string command;            // <launcher scripts>/glimwade-mcp, its bytes as they are
  std::vector<std::string> args;  // always empty
};
McpLaunch mcp_launch_command(const EnginePaths& paths);

// The server entry written under "glimwade".
struct McpEntry {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
inline McpEntry entry_of(const McpLaunch& launch) { return McpEntry{launch.command, launch.args, {}}; }
// Client files and the pages hold UTF-8 text only: the entry's first
// command or argument that is not UTF-8, which no text can give exactly.
std::optional<std::string> inexact_word(const McpEntry& entry);

// A server entry as found in a client file.
struct FoundEntry {
  std::optional<std::string> command;
  std::vector<std::string> args;
  // Something in it keeps the client from running the command: a disabling
  // flag, or a field of a transport other than standard input and output.
  bool held_back = false;
  // Claude Code: the "glimwade" entries of project folders that run one of
  // our launchers (Claude Code prefers them to the user-level one).
  std::vector<FoundEntry> in_projects;
  bool operator==(const FoundEntry&) const = default;
};
// Whether the client will run the entry as written: the same command and
// arguments, nothing holding it back, and the same for every project entry.
bool runs_as(const FoundEntry& found, const McpEntry& entry);

// The launcher's file name; a command whose last path part it is runs one
// of our launchers (perhaps of another installation).
inline constexpr std::string_view kLauncherName = "glimwade-mcp";
bool is_our_launcher(const std::optional<std::string>& command);

// An entry of the former product: never the key "glimwade"; the key "vorle"
// in any ASCII case; or a command or argument whose last path part begins
// with "vorle" in any ASCII case.
bool is_former_mcp_entry(std::string_view key, const std::optional<std::string>& command,
                         const std::vector<std::string>& args);

// The server key of the shell's own entry and of the former product's.
inline constexpr std::string_view kOurKey = "glimwade";
inline constexpr std::string_view kFormerKey = "vorle";

}  // namespace glimwade::mcp
