#pragma once
// Retiring the former product's skills, slash commands and prompts: they are
// moved out of the client's folders into "glimwade-backup" beside them,
// never deleted.
#include <string>
#include <vector>

#include "mcp/clients.h"
#include "util/result.h"

namespace glimwade::mcp {

// Whether an item is the former product's: its front matter names it, or
// its stem is "vor" or "vorle" and its text names it (ASCII case ignored).
bool is_former_skill(const std::string& stem, const std::string& text);

// The paths of the items moved, or "cannot create {}: {}" / "cannot move {}: {}"
// at the first failure (items moved before it stay moved).
Result<std::vector<std::string>> retire_former_skills(McpClient client, const McpHomes& homes);

}  // namespace glimwade::mcp
