#pragma once
// Connecting a client to the engine's MCP server and disconnecting it: the
// edit of its file, the backup, the atomic replacement (done again on the
// newer text when the client rewrote its file meanwhile), the read-back
// check and the retirement of the former product's skills.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/clients.h"
#include "util/result.h"

namespace glimwade::mcp {

// The entry of a client file: "glimwade", else "vorle".
Result<std::optional<FoundEntry>> read_mcp_entry(McpClient client, const McpHomes& homes);

// How many times an edit is done again on the newer text before the
// command gives up on a file that keeps changing.
inline constexpr int kEditAttempts = 8;

// Tests hold an edit here: the hook runs with the edit lock held, after the
// client file was read (none: no hook).
void set_edit_hook(std::function<void(const std::string& path)> hook);

// Both run on a pool thread, one edit of a client file at a time in the
// process (the edit lock).
// Writes the entry (steps after the launcher scripts); answers the file's
// path as display text.
Result<std::string> connect_client(McpClient client, const McpHomes& homes, const McpEntry& entry);
// Removes the entry; true when the file was written or a skill item moved.
Result<bool> disconnect_client(McpClient client, const McpHomes& homes);

}  // namespace glimwade::mcp
