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
// "glimwade"; without, it is removed. Always the whole pretty text with a
// final line feed, even when nothing changed.
Result<std::string> mcp_edit_json(McpClient client, const std::string& text, const std::string& path,
                                  const std::optional<McpEntry>& entry);

// The entry object as written for the client.
Json json_entry(McpClient client, const McpEntry& entry);

}  // namespace glimwade::mcp
