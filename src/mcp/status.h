#pragma once
// What the pages show per AI client (the status answer's "mcp" list: file,
// entry found, paste-in snippet, last use) and the answer of agent_command.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/clients.h"
#include "mcp/connect.h"
#include "util/file_stamp.h"

namespace glimwade::mcp {

// Client name -> "YYYY-MM-DDTHH:MM:SSZ" from <data folder>/mcp-clients.json;
// empty when anything is missing or wrong.
std::map<std::string, std::string> read_mcp_last_used(const std::string& data_folder);

// The word unchanged when it is not empty and every character is one of
// A-Z a-z 0-9 + , - . / : = @ _; otherwise in single quotes.
std::string shell_quote_word(const std::string& word);

// What the status list keeps between calls: the entry found in each client
// file and the last-use times, read again only when the file's stamp
// changed (a file changed in the last moments before its stamp is read
// again at the next call), and the paste-in snippets of the launch command
// they were made for.
class StatusMemo {
 public:
  Result<std::optional<FoundEntry>> entry(McpClient client, const McpHomes& homes);
  std::map<std::string, std::string> last_used(const std::string& data_folder);
  nlohmann::ordered_json snippet(McpClient client, const McpLaunch& launch);

 private:
  template <typename T>
  struct Kept {
    FileStamp stamp;
    T value;
  };
  template <typename T, typename Read>
  T read_through(std::map<std::string, Kept<T>>& kept, const std::string& path, const T& absent, Read read);

  std::mutex m_;
  std::map<std::string, Kept<Result<std::optional<FoundEntry>>>> entries_;
  std::map<std::string, Kept<std::map<std::string, std::string>>> last_used_;
  std::optional<std::pair<std::string, std::vector<std::string>>> snippets_for_;
  std::map<McpClient, nlohmann::ordered_json> snippets_;
};

// What one client's entry of the list is made of.
struct McpStatusInput {
  McpClient client = McpClient::ClaudeDesktop;
  std::string path;
  std::optional<std::string> command;  // the command of the entry found
  std::optional<std::string> error;    // the file could not be read
  bool ours = false;
  nlohmann::ordered_json snippet;
  std::optional<std::string> last_used;
  bool operator==(const McpStatusInput&) const = default;
};

// The four clients' inputs in the status order; with a memo, what it keeps
// stands in for reading the files again.
std::vector<McpStatusInput> mcp_status_inputs(const McpHomes& homes, const std::optional<McpLaunch>& launch,
                                              const std::map<std::string, std::string>& last_used,
                                              StatusMemo* memo = nullptr);
nlohmann::ordered_json mcp_status_json(const std::vector<McpStatusInput>& inputs);
// The two together: the list as the status answer gives it.
nlohmann::ordered_json mcp_status_list(const McpHomes& homes, const std::optional<McpLaunch>& launch,
                                       const std::map<std::string, std::string>& last_used,
                                       StatusMemo* memo = nullptr);

// The agent_command answer for a launch command.
nlohmann::ordered_json agent_command_answer(const McpLaunch& launch);

}  // namespace glimwade::mcp
