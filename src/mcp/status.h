#pragma once
// What the pages show per AI client (the status answer's "mcp" list: file,
// entry found, paste-in snippet, last use) and the answer of agent_command.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mcp/clients.h"

namespace glimwade::mcp {

// Client name -> "YYYY-MM-DDTHH:MM:SSZ" from <data folder>/mcp-clients.json;
// empty when anything is missing or wrong.
std::map<std::string, std::string> read_mcp_last_used(const std::string& data_folder);

// The word unchanged when it is not empty and every character is one of
// A-Z a-z 0-9 + , - . / : = @ _; otherwise in single quotes.
std::string shell_quote_word(const std::string& word);

// The four client entries in the status order.
nlohmann::ordered_json mcp_status_list(const McpHomes& homes, const std::optional<McpLaunch>& launch,
                                       const std::map<std::string, std::string>& last_used);

// The agent_command answer for a launch command.
nlohmann::ordered_json agent_command_answer(const McpLaunch& launch);

}  // namespace glimwade::mcp
