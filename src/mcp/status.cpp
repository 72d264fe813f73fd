// The status answer's "mcp" list and the answer of agent_command.
#include "mcp/status.h"

#include <cctype>
#include <cerrno>

#include "mcp/connect.h"
#include "mcp/json_edit.h"
#include "mcp/toml_edit.h"
#include "util/files.h"
#include "util/text.h"

namespace glimwade::mcp {
namespace {

// Checks the shape only: a digit wherever the form has D and the literal character elsewhere, so
// "9999-99-99T99:99:99Z" passes.
bool timestamp_form(const std::string& t) {
  // DDDD-DD-DDTDD:DD:DDZ or DDDD-DD-DDTDD:DD:DD.DDDZ; only the classes count.
  const std::string a = "DDDD-DD-DDTDD:DD:DDZ", b = "DDDD-DD-DDTDD:DD:DD.DDDZ";
  for (const std::string* form : {&a, &b}) {
    if (t.size() != form->size()) continue;
    bool ok = true;
    for (size_t i = 0; i < t.size() && ok; ++i)
      ok = (*form)[i] == 'D' ? std::isdigit(static_cast<unsigned char>(t[i])) != 0 : t[i] == (*form)[i];
    if (ok) return true;
  }
  return false;
}

std::string quoted(const std::string& word) { return shell_quote(word); }

// The paste-in snippet of a client for a launch command.
nlohmann::ordered_json snippet_of(McpClient client, const McpLaunch& launch) {
  McpEntry entry = entry_of(launch);
  // The snippet is null when some word cannot be written exactly.
  if (inexact_word(entry)) return nullptr;  // no text gives it exactly
  if (client == McpClient::ClaudeCode) {
    // Claude Code's snippet is a command line. Codex gets the TOML, and the other clients the
    // JSON, that an edit of an empty file would produce, so these snippets match what
    // connect_client writes.
    std::string line = "claude mcp add --scope user glimwade -- " + shell_quote_word(launch.command);
    for (const auto& a : launch.args) line += " " + shell_quote_word(a);
    return line;
  }
  if (client == McpClient::Codex) {
    if (auto t = mcp_edit_toml("", "config.toml", entry)) return *t;
  } else if (auto t = mcp_edit_json(client, "{}", "config.json", entry)) {
    return *t;
  }
  // Null when the editor fails.
  return nullptr;
}

}  // namespace

template <typename T, typename Read>
T StatusMemo::read_through(std::map<std::string, Kept<T>>& kept, const std::string& path, const T& absent,
                           Read read) {
  auto stamp = file_stamp(path);
  if (!stamp) {
    // When the stamp cannot be taken, any kept value for the path is dropped.
    kept.erase(path);
    // No file is an answer of its own; other failures are the reader's to tell.
    return errno == ENOENT ? absent : read();
  }
  auto it = kept.find(path);
  // The kept value is reused while same_file_version holds for the new stamp.
  if (it != kept.end() && it->second.stamp.same_file_version(*stamp)) return it->second.value;
  T value = read();
  // A value read under an unsettled stamp is not kept, so the next call reads the file again.
  if (stamp->settled())
    kept.insert_or_assign(path, Kept<T>{*stamp, value});
  else
    kept.erase(path);
  return value;
}

Result<std::optional<FoundEntry>> StatusMemo::entry(McpClient client, const McpHomes& homes) {
  // The file reads run while m_ is held, so one status call waits for another's read.
  std::lock_guard<std::mutex> lock(m_);
  // A missing client file gives an empty result, not an error.
  return read_through(entries_, mcp_client_config_path(client, homes),
                      Result<std::optional<FoundEntry>>(std::optional<FoundEntry>()),
                      [&] { return read_mcp_entry(client, homes); });
}

std::map<std::string, std::string> StatusMemo::last_used(const std::string& data_folder) {
  std::lock_guard<std::mutex> lock(m_);
  return read_through(last_used_, join_path(data_folder, "mcp-clients.json"), std::map<std::string, std::string>(),
                      [&] { return read_mcp_last_used(data_folder); });
}

nlohmann::ordered_json StatusMemo::snippet(McpClient client, const McpLaunch& launch) {
  std::lock_guard<std::mutex> lock(m_);
  // Snippets depend only on the client and the launch. A different command or different args clear
  // every kept snippet.
  if (!snippets_for_ || snippets_for_->first != launch.command || snippets_for_->second != launch.args) {
    snippets_.clear();
    snippets_for_.emplace(launch.command, launch.args);
  }
  auto it = snippets_.find(client);
  if (it == snippets_.end()) it = snippets_.emplace(client, snippet_of(client, launch)).first;
  return it->second;
}

std::map<std::string, std::string> read_mcp_last_used(const std::string& data_folder) {
  std::map<std::string, std::string> out;
  auto text = read_file(join_path(data_folder, "mcp-clients.json"));
  if (!text) return out;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const std::exception&) {
    return out;
  }
  if (!doc.is_object()) return out;
  // Only clients in kStatusOrder are looked up and other keys are ignored. An unreadable or
  // unparsable file gives an empty map.
  for (McpClient c : kStatusOrder) {
    std::string name(client_name(c));
    auto member = doc.find(name);
    if (member == doc.end() || !member->is_object()) continue;
    auto last = member->find("lastUsed");
    if (last == member->end() || !last->is_string()) continue;
    std::string t = last->get<std::string>();
    // The fractional part of the long form is dropped, so both forms come out in the 20-character
    // short form.
    if (timestamp_form(t)) out[name] = t.substr(0, 19) + "Z";
  }
  return out;
}

std::string shell_quote_word(const std::string& word) {
  // An empty word is always quoted. A word made only of letters, digits and +,-./:=@_ stays bare.
  bool safe = !word.empty();
  for (char c : word)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("+,-./:=@_").find(c) != std::string_view::npos))
      safe = false;
  return safe ? word : quoted(word);
}

std::vector<McpStatusInput> mcp_status_inputs(const McpHomes& homes, const std::optional<McpLaunch>& launch,
                                              const std::map<std::string, std::string>& last_used,
                                              StatusMemo* memo) {
  std::vector<McpStatusInput> inputs;
  inputs.reserve(std::size(kStatusOrder));
  for (McpClient client : kStatusOrder) {
    McpStatusInput in;
    in.client = client;
    in.path = mcp_client_config_path(client, homes);
    // Without a memo, snippets and entries are computed fresh on every call.
    if (launch) in.snippet = memo ? memo->snippet(client, *launch) : snippet_of(client, *launch);
    auto found = memo ? memo->entry(client, homes) : read_mcp_entry(client, homes);
    if (!found) {
      in.error = found.error();
    } else if (*found && (*found)->command) {
      in.command = *(*found)->command;
      // `ours` is true only when a launch is known and the entry runs as it.
      in.ours = launch && runs_as(**found, entry_of(*launch));
    }
    if (auto used = last_used.find(std::string(client_name(client))); used != last_used.end())
      in.last_used = used->second;
    inputs.push_back(std::move(in));
  }
  return inputs;
}

nlohmann::ordered_json mcp_status_json(const std::vector<McpStatusInput>& inputs) {
  using J = nlohmann::ordered_json;
  J list = J::array();
  for (const McpStatusInput& in : inputs) {
    J o = J::object();
    o["client"] = std::string(client_name(in.client));
    o["path"] = utf8_lossy(in.path);
    // Absent values come out as JSON null, so every object has all seven members, in this order.
    o["command"] = in.command ? J(*in.command) : J(nullptr);
    o["ours"] = in.ours;
    o["error"] = in.error ? J(*in.error) : J(nullptr);
    o["snippet"] = in.snippet;
    o["lastUsed"] = in.last_used ? J(*in.last_used) : J(nullptr);
    list.push_back(std::move(o));
  }
  return list;
}

nlohmann::ordered_json mcp_status_list(const McpHomes& homes, const std::optional<McpLaunch>& launch,
                                       const std::map<std::string, std::string>& last_used, StatusMemo* memo) {
  return mcp_status_json(mcp_status_inputs(homes, launch, last_used, memo));
}

nlohmann::ordered_json agent_command_answer(const McpLaunch& launch) {
  // Every word goes through quoted, unlike the snippets, which leave plain words bare.
  std::string line = quoted(launch.command);
  for (const auto& a : launch.args) line += " " + quoted(a);
  // nlohmann::json sorts keys, so "args" comes before "command" in the "json" text. The outer
  // answer is an ordered_json and keeps insertion order.
  nlohmann::json json = {{"mcpServers", {{"glimwade", {{"command", launch.command}, {"args", launch.args}}}}}};
  nlohmann::ordered_json o;
  o["command"] = launch.command;
  o["args"] = launch.args;
  o["claude"] = "claude mcp add --scope user glimwade -- " + line;
  o["codex"] = "codex mcp add glimwade -- " + line;
  o["json"] = json.dump(2);
  return o;
}

}  // namespace glimwade::mcp
