#pragma once
// Editing the JSON client files (Claude Code, Claude desktop, Cursor): the
// check of the text, the removal of the former product's servers, and the
// shell's own entry written or removed. The value tree keeps every object's
// members in byte order, so a rewritten file comes out sorted.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/clients.h"
#include "util/result.h"

namespace glimwade::mcp {

using Json = nlohmann::json;

// The deepest nesting of objects and arrays a client file may have: the
// writer and the comparison of values recurse once per level.
inline constexpr size_t kMaxJsonDepth = 500;

// The reader's message followed by " at line L column C", the place taken
// from the parser's byte offset into `text`.
std::string json_error_text(const std::string& text, const std::exception& e);

// The top-level object of a client file: blank text is an empty object;
// "{} is not valid JSON ({}); not changing it", "{} is not a JSON object;
// not changing it", or, for an integer outside the 64-bit ranges that would
// come back rounded, "{} holds the number {}, which cannot be kept exactly;
// not changing it", or, for objects and arrays nested deeper than
// kMaxJsonDepth, "{} nests values more than {} levels deep; not changing it".
Result<Json> parse_client_json(const std::string& text, const std::string& path);

// Removes the servers that is_former_mcp_entry marks.
void remove_former_json_entries(Json& servers);

// The new text of a client file: with an entry, the entry is set under
// "glimwade" (update_json_entry); without, it is removed. In a Claude Code
// file the same goes for the projects' "glimwade" entries that run one of
// our launchers; those that run something else stay. Always the whole pretty text with a
// final line feed, even when nothing changed.
Result<std::string> mcp_edit_json(McpClient client, const std::string& text, const std::string& path,
                                  const std::optional<McpEntry>& entry);

// The entry object as written for a new entry.
Json json_entry(McpClient client, const McpEntry& entry);
// Brings an existing entry up to date: the command, the arguments and the
// transport type (Claude Code) are set, a "disabled": true and the fields
// of another transport ("url", "headers", another "type") go, every other
// member (env, timeout...) stays. A member that is not an object is
// replaced by a new entry.
void update_json_entry(McpClient client, Json& member, const McpEntry& entry);

// What a server entry holds (a member that is not an object: nothing).
FoundEntry json_found_entry(const Json& member);
// The "glimwade" entry of the servers object, else the "vorle" one, with
// (Claude Code) the project entries that run one of our launchers.
std::optional<FoundEntry> json_read_entry(McpClient client, const Json& doc);

}  // namespace glimwade::mcp
