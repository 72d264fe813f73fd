#pragma once
// Editing the TOML client file (Codex): the former product's server tables
// removed, the shell's own table written or removed, every other byte kept.
// Each edit is parsed again and checked before its text is handed out.
#include <optional>
#include <string>

#include "mcp/clients.h"
#include "mcp/toml_document.h"
#include "util/result.h"

namespace glimwade::mcp {

// "{} is not valid TOML ({}); not changing it" with the reader's message.
Result<TomlDocument> parse_client_toml(const std::string& text, const std::string& path);

// The server's command and string args, read from a table or inline table,
// and whether `enabled = false` or a field of the HTTP transport holds it
// back (Codex refuses a file whose server has both a command and a URL).
FoundEntry toml_found_entry(const toml::node& member);

// The keys of the servers table that is_former_mcp_entry marks.
std::vector<std::string> former_toml_keys(const toml::table& servers);
// Removes them from the document's text.
Status remove_former_toml_entries(TomlDocument& doc);

// The table written for the entry: header, "command", "args" (and "env"
// when it is not empty), with the given line ending.
std::string toml_entry_block(const McpEntry& entry, const std::string& eol);

// The new text: with an entry, an existing "glimwade" table is brought up
// to date in place (command and args set, `enabled = false` and the HTTP
// transport's fields removed, every other key and sub-table kept), else the
// entry is written as [mcp_servers.glimwade] after the last server table,
// or at the end; without an entry, "glimwade" is removed. "{}: mcp_servers is not a table; not
// changing it" when connecting to a servers value that is not a standard
// table.
Result<std::string> mcp_edit_toml(const std::string& text, const std::string& path,
                                  const std::optional<McpEntry>& entry);

}  // namespace glimwade::mcp
