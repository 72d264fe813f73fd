// Editing the JSON client files.
#include "mcp/json_edit.h"

#include <algorithm>

#include "util/text.h"

namespace glimwade::mcp {
namespace {

// Looks for integers that the value tree can only hold as rounded floats,
// and for nesting deeper than the writer and the comparison can take.
struct BigIntegerFinder : nlohmann::json_sax<Json> {
  // Holds the raw text of the first number with no '.', 'e' or 'E' that the parser still reported
  // as a float, that is, an integer outside both 64-bit ranges. The pass stops there.
  std::optional<std::string> found;
  size_t depth = 0;
  bool too_deep = false;
  // Counts one level per object or array. At kMaxJsonDepth + 1 it sets too_deep and returns false,
  // which stops the SAX pass. For example, 500 nested arrays pass and the 501st stops it.
  bool enter() {
    if (++depth <= kMaxJsonDepth) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  // `raw` is the number's source text. For example, "18446744073709551616" (2^64) has no '.', 'e'
  // or 'E' and is caught, while "1.5" and "1e3" are ordinary floats and pass.
  bool number_float(number_float_t, const string_t& raw) override {
    if (raw.find_first_of(".eE") == std::string::npos) {
      found = raw;
      return false;
    }
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// "[json.exception.parse_error.101] parse error at line 1, column 9: text" -> "text".
std::string reader_message(const std::exception& e) {
  // Strips the "[json.exception.…] " prefix only when the message starts with that tag. For "parse
  // error" messages it then drops everything up to the first ": ", which removes the library's own
  // position so json_error_text can add its own.
  std::string what = e.what();
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
    what = what.substr(close + 2);
  if (what.rfind("parse error", 0) == 0)
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
  return what;
}

// Calls `visit` with the "mcpServers" object of every project of a Claude
// Code file.
template <typename Doc, typename Visit>
void for_project_servers(Doc& doc, Visit visit) {
  // Does nothing when "projects" is missing or not an object. Projects, and "mcpServers" values,
  // that are not objects are skipped.
  auto projects = doc.find("projects");
  if (projects == doc.end() || !projects->is_object()) return;
  for (auto& [name, project] : projects->items()) {
    (void)name;
    if (!project.is_object()) continue;
    if (auto servers = project.find("mcpServers"); servers != project.end() && servers->is_object())
      visit(*servers);
  }
}

std::string cannot_keep(const std::string& shown, const std::string& number) {
  return shown + " holds the number " + number + ", which cannot be kept exactly; not changing it";
}

// Tells our project entries apart from a user's own "glimwade" entries that run some other
// command.
bool runs_our_launcher(const Json& member) {
  if (!member.is_object()) return false;
  auto c = member.find("command");
  return c != member.end() && c->is_string() && is_our_launcher(c->get<std::string>());
}

}  // namespace

std::string json_error_text(const std::string& text, const std::exception& e) {
  std::string message = reader_message(e);
  auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e);
  if (!pe) return message;
  // The parser's byte count is one past the failing character. It becomes a zero-based offset
  // clamped to the text length: byte 1 and byte 0 both map to offset 0.
  size_t at = std::min<size_t>(pe->byte > 0 ? pe->byte - 1 : 0, text.size());
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < at; ++i)
    if (text[i] == '\n') ++line, line_start = i + 1;
  size_t column = 1;
  for (size_t i = line_start; i < at; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Result<Json> parse_client_json(const std::string& text, const std::string& path) {
  std::string shown = utf8_lossy(path);
  // Text that is blank as trim_unicode sees it becomes an empty object, so an empty file takes a
  // new entry just as a missing one does.
  if (trim_unicode(text).empty()) return Json::object();
  Json value;
  try {
    value = Json::parse(text);
  } catch (const nlohmann::json::out_of_range& e) {
    // A float beyond the double range (1e400) is valid JSON the value tree
    // cannot hold: "number overflow parsing '1e400'".
    std::string what = e.what();
    // Id 406 is the library's number-overflow error. The number between " '" and the last "'" is
    // reported, and the length check requires at least one character between the quotes.
    auto open = what.find(" '"), close = what.rfind('\'');
    if (e.id == 406 && open != std::string::npos && close > open + 2)
      return Err(cannot_keep(shown, what.substr(open + 2, close - open - 2)));
    return Err(shown + " is not valid JSON (" + json_error_text(text, e) + "); not changing it");
  } catch (const std::exception& e) {
    return Err(shown + " is not valid JSON (" + json_error_text(text, e) + "); not changing it");
  }
  // A top-level array, string or number is refused, because the entry goes under a top-level
  // member.
  if (!value.is_object()) return Err(shown + " is not a JSON object; not changing it");
  BigIntegerFinder finder;
  // A second, SAX pass over the same text finds what the value tree hides: deep nesting and
  // integers stored as rounded doubles. Whichever of the two the pass meets first stops it, so
  // only that one is reported.
  Json::sax_parse(text, &finder);
  if (finder.too_deep)
    return Err(shown + " nests values more than " + std::to_string(kMaxJsonDepth) +
               " levels deep; not changing it");
  if (finder.found) return Err(cannot_keep(shown, *finder.found));
  return value;
}

void remove_former_json_entries(Json& servers) {
  // Keys are gathered first and erased afterwards, so no member is erased while items() is being
  // iterated.
  std::vector<std::string> former;
  for (auto& [key, value] : servers.items()) {
    std::optional<std::string> command;
    std::vector<std::string> args;
    // A member that is not an object leaves the command absent and the args empty. Non-string
    // commands and args are left out, so is_former_mcp_entry judges by the key and whatever
    // strings are present.
    if (value.is_object()) {
      if (auto c = value.find("command"); c != value.end() && c->is_string()) command = c->get<std::string>();
      if (auto a = value.find("args"); a != value.end() && a->is_array())
        for (const auto& arg : *a)
          if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
    if (is_former_mcp_entry(key, command, args)) former.push_back(key);
  }
  for (const auto& key : former) servers.erase(key);
}

void update_json_entry(McpClient client, Json& member, const McpEntry& entry) {
  // A null member, as servers[kOurKey] creates for a new key, or any other non-object is replaced
  // whole by json_entry.
  if (!member.is_object()) {
    member = json_entry(client, entry);
    return;
  }
  member["args"] = entry.args;
  member["command"] = entry.command;
  // Existing env variables stay; ours are added or overwrite those with the same name.
  if (!member.contains("env")) member["env"] = Json::object();
  for (const auto& [k, v] : entry.env) member["env"][k] = v;
  // Only "disabled": true is removed; "disabled": false or any other value stays.
  if (auto d = member.find("disabled"); d != member.end() && *d == true) member.erase(d);
  for (const char* other_transport : {"url", "headers"}) member.erase(other_transport);
  // Claude Code always gets "type": "stdio". Other clients keep a "type" only when it already is
  // "stdio".
  if (client == McpClient::ClaudeCode)
    member["type"] = "stdio";
  else if (auto t = member.find("type"); t != member.end() && *t != "stdio")
    member.erase(t);
}

FoundEntry json_found_entry(const Json& member) {
  FoundEntry found;
  if (!member.is_object()) return found;
  if (auto c = member.find("command"); c != member.end() && c->is_string()) found.command = c->get<std::string>();
  if (auto a = member.find("args"); a != member.end() && a->is_array())
    for (const auto& arg : *a)
      if (arg.is_string()) found.args.push_back(arg.get<std::string>());
  auto d = member.find("disabled");
  auto t = member.find("type");
  // held_back is set when the entry is disabled, carries a "url", or names a type other than
  // "stdio".
  found.held_back = (d != member.end() && *d == true) || member.contains("url") ||
                    (t != member.end() && *t != "stdio");
  return found;
}

std::optional<FoundEntry> json_read_entry(McpClient client, const Json& doc) {
  auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object()) return std::nullopt;
  // "glimwade" wins. "vorle" is read only when there is no "glimwade" key at all, even if the
  // "glimwade" member is not an object.
  auto member = servers->find(std::string(kOurKey));
  if (member == servers->end()) member = servers->find(std::string(kFormerKey));
  if (member == servers->end()) return std::nullopt;
  FoundEntry found = json_found_entry(*member);
  // Project entries are listed only when a user-level entry was found, because the function
  // returned earlier otherwise. Only project entries that run one of our launchers are listed.
  if (client == McpClient::ClaudeCode)
    for_project_servers(doc, [&](const Json& project_servers) {
      if (auto own = project_servers.find(std::string(kOurKey)); own != project_servers.end() && runs_our_launcher(*own))
        found.in_projects.push_back(json_found_entry(*own));
    });
  return found;
}

Json json_entry(McpClient client, const McpEntry& entry) {
  // Unlike update_json_entry, this keeps nothing from an old entry.
  Json o = Json::object();
  o["args"] = entry.args;
  o["command"] = entry.command;
  o["env"] = Json::object();
  for (const auto& [k, v] : entry.env) o["env"][k] = v;
  if (client == McpClient::ClaudeCode) o["type"] = "stdio";
  return o;
}

Result<std::string> mcp_edit_json(McpClient client, const std::string& text, const std::string& path,
                                  const std::optional<McpEntry>& entry) {
  auto parsed = parse_client_json(text, path);
  if (!parsed) return Err(parsed.error());
  Json doc = std::move(*parsed);
  // Built once, up front, because two branches below report it.
  std::string not_object = utf8_lossy(path) + ": \"mcpServers\" is not an object; not changing it";

  // Claude Code: the former product's servers of every project go, and our
  // entries there are brought up to date or removed with the user-level one.
  if (client == McpClient::ClaudeCode)
    for_project_servers(doc, [&](Json& servers) {
      // Project sections are edited before the user-level one, whether or not the user-level
      // "mcpServers" exists. A project's "glimwade" that runs another command is left in place.
      remove_former_json_entries(servers);
      auto own = servers.find(std::string(kOurKey));
      if (own == servers.end() || !runs_our_launcher(*own)) return;
      if (entry)
        update_json_entry(client, *own, *entry);
      else
        servers.erase(own);
    });

  if (entry) {
    // Connecting creates "mcpServers" when it is absent. A present "mcpServers" that is not an
    // object is refused, not replaced.
    if (!doc.contains("mcpServers")) doc["mcpServers"] = Json::object();
    Json& servers = doc["mcpServers"];
    if (!servers.is_object()) return Err(not_object);
    remove_former_json_entries(servers);
    // servers[kOurKey] inserts null when the key is new, and update_json_entry turns that null
    // into a full entry.
    update_json_entry(client, servers[std::string(kOurKey)], *entry);
  } else if (auto servers = doc.find("mcpServers"); servers != doc.end()) {
    // When disconnecting with no "mcpServers", the top level is left alone. Erasing a key that is
    // absent does nothing.
    if (!servers->is_object()) return Err(not_object);
    remove_former_json_entries(*servers);
    servers->erase(std::string(kOurKey));
  }
  // Indents by two spaces. Because the tree keeps members sorted, every rewrite also sorts the
  // user's own keys.
  return doc.dump(2) + "\n";
}

}  // namespace glimwade::mcp
