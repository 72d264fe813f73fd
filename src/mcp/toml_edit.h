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

// The server's command and string args, read from a table or inline table.
struct ServerFields {
  std::optional<std::string> command;
  std::vector<std::string> args;
};
ServerFields toml_server_fields(const toml::node& member);

// The keys of the servers table that is_former_mcp_entry marks.
std::vector<std::string> former_toml_keys(const toml::table& servers);
// Removes them from the document's text.
Status remove_former_toml_entries(TomlDocument& doc);

// The table written for the entry: header, "command", "args" (and "env"
// when it is not empty), with the given line ending.
std::string toml_entry_block(const McpEntry& entry, const std::string& eol);

// The new text: with an entry it is set as [mcp_servers.glimwade] (in the
// old place when it had one, else after the last server table, else at the
// end); without, "glimwade" is removed. "{}: mcp_servers is not a table; not
// changing it" when connecting to a servers value that is not a standard
// table.
Result<std::string> mcp_edit_toml(const std::string& text, const std::string& path,
                                  const std::optional<McpEntry>& entry);

}  // namespace glimwade::mcp
