// The AI clients, their configuration files, the launch command and the
// former product's entries.
#include "mcp/clients.h"

#include <cstdlib>

#include "engine/layout.h"
#include "util/files.h"
#include "util/text.h"

namespace glimwade::mcp {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view client_name(McpClient client) {
  switch (client) {
    case McpClient::ClaudeCode: return "claude-code";
    case McpClient::ClaudeDesktop: return "claude-desktop";
    case McpClient::Codex: return "codex";
    case McpClient::Cursor: return "cursor";
  }
  // Reached only for a value outside the enumeration.
  return "";
}

bool uses_toml(McpClient client) { return client == McpClient::Codex; }

Result<McpClient> parse_mcp_client(const std::string& name) {
  if (name == "claude-code" || name == "claude") return McpClient::ClaudeCode;
  if (name == "claude-desktop") return McpClient::ClaudeDesktop;
  if (name == "codex") return McpClient::Codex;
  if (name == "cursor") return McpClient::Cursor;
  return Err("unknown MCP client \"" + name + "\" (claude-desktop, claude-code, codex, cursor)");
}

Result<McpHomes> mcp_client_homes_from(const std::optional<std::string>& sandbox_home,
                                       const std::optional<std::string>& home,
                                       const std::optional<std::string>& claude_config_dir,
                                       const std::optional<std::string>& codex_home,
                                       const std::optional<std::string>& xdg_config_home) {
  auto set = [](const std::optional<std::string>& v) {
    // An empty string is treated like an absent value for every part.
    return v && !v->empty() ? v : std::optional<std::string>();
  };
  // The sandbox home replaces everything: the client variables and XDG_CONFIG_HOME are dropped, so
  // every file lands under it.
  if (auto sandbox = set(sandbox_home)) return McpHomes{*sandbox, std::nullopt, std::nullopt, std::nullopt};
  if (!home || home->empty()) return Err("no home dir: the home folder could not be found");
  McpHomes homes{*home, set(claude_config_dir), set(codex_home), std::nullopt};
  // The XDG rules ignore a relative value.
  if (auto x = set(xdg_config_home); x && x->front() == '/') homes.config_folder = x;
  return homes;
}

Result<McpHomes> mcp_client_homes(const platform::WindowHost& host) {
  auto sandbox = env_value("GLIMWADE_DESKTOP_CONFIG_HOME");
  // With a sandbox set, the host's home folder is not asked for.
  return mcp_client_homes_from(sandbox, sandbox ? std::nullopt : host.home_dir(), env_value("CLAUDE_CONFIG_DIR"),
                               env_value("CODEX_HOME"), env_value("XDG_CONFIG_HOME"));
}

std::string mcp_client_config_path(McpClient client, const McpHomes& homes) {
  switch (client) {
    // For example, home "/h" with no CLAUDE_CONFIG_DIR gives "/h/.claude.json"; for Claude
    // desktop, XDG_CONFIG_HOME "/x" gives "/x/Claude/claude_desktop_config.json".
    case McpClient::ClaudeCode: return join_path(homes.claude_dir.value_or(homes.home), ".claude.json");
    case McpClient::ClaudeDesktop:
      return join_path(homes.config_folder.value_or(join_path(homes.home, ".config")),
                       "Claude/claude_desktop_config.json");
    case McpClient::Codex:
      return join_path(homes.codex_home.value_or(join_path(homes.home, ".codex")), "config.toml");
    // Cursor's path ignores every client variable.
    case McpClient::Cursor: return join_path(homes.home, ".cursor/mcp.json");
  }
  return "";
}

McpLaunch mcp_launch_command(const EnginePaths& paths) {
  return McpLaunch{join_path(paths.shim_dir, std::string(kLauncherName)), {}};
}

std::optional<std::string> inexact_word(const McpEntry& entry) {
  if (!is_valid_utf8(entry.command)) return entry.command;
  for (const auto& a : entry.args)
    if (!is_valid_utf8(a)) return a;
  return std::nullopt;
}

namespace {

std::string_view last_path_part(std::string_view text) {
  // Both separators are accepted, so Windows-style commands found in a client file match too.
  auto cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

}  // namespace

bool runs_as(const FoundEntry& found, const McpEntry& entry) {
  // A project entry that differs, or is held back, makes the whole entry fail, checked
  // recursively.
  if (found.held_back || found.command != entry.command || found.args != entry.args) return false;
  for (const auto& project : found.in_projects)
    if (!runs_as(project, entry)) return false;
  return true;
}

bool is_our_launcher(const std::optional<std::string>& command) {
  // "/opt/x/glimwade-mcp" matches; "glimwade-mcp.sh" does not.
  return command && last_path_part(*command) == kLauncherName;
}

bool is_former_mcp_entry(std::string_view key, const std::optional<std::string>& command,
                         const std::vector<std::string>& args) {
  // Tested first, so our own key never counts as former even when its command starts with "vorle".
  if (key == kOurKey) return false;
  if (ascii_lower(key) == kFormerKey) return true;
  // Lowered before the prefix test, so "/opt/Vorle-server" and "VORLE" both match.
  auto marks = [](const std::string& text) { return starts_with(ascii_lower(last_path_part(text)), kFormerKey); };
  if (command && marks(*command)) return true;
  for (const auto& a : args)
    if (marks(a)) return true;
  return false;
}

}  // namespace glimwade::mcp
