// Editing the TOML client file, with the check of every edited text.
#include "mcp/toml_edit.h"

#include <tuple>

#include "util/text.h"

namespace glimwade::mcp {
namespace {

// The top-level table that holds the client's servers.
const std::string kServers = "mcp_servers";
// The keys of Codex's HTTP transport, refused beside a command.
const char* const kHttpKeys[] = {"url", "bearer_token_env_var", "http_headers", "env_http_headers"};

// The keys an update of an existing table removes.
std::vector<std::string> held_back_keys(const toml::table& own) {
  std::vector<std::string> keys;
  // enabled counts only when it is false; each HTTP key counts whatever its value.
  if (auto e = own.get_as<bool>("enabled"); e && !e->get()) keys.emplace_back("enabled");
  for (const char* k : kHttpKeys)
    if (own.contains(k)) keys.emplace_back(k);
  return keys;
}

// A TOML array of basic strings: the arguments -v and a b give ["-v", "a b"].
std::string args_value(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + toml_basic_string(args[i]);
  return out + "]";
}

// The table the edited text must mean: the old values with the removed
// servers gone and the entry in place.
toml::table expected_values(const toml::table& old, const std::vector<std::string>& removed,
                            const std::optional<McpEntry>& entry) {
  // Built from the values as first parsed, since the document's values() stay as parsed while its
  // text changes.
  toml::table want = old;
  if (auto servers = want.get_as<toml::table>(kServers)) {
    for (const auto& key : removed) servers->erase(key);
  }
  if (entry) {
    if (!want.contains(kServers)) want.insert(kServers, toml::table{});
    auto* servers = want.get_as<toml::table>(kServers);
    toml::table own;
    // An existing own table keeps its other keys, env among them, minus the held-back ones; a new
    // one gets env only when the entry has some.
    if (auto old_own = servers->get_as<toml::table>(kOurKey)) {
      own = *old_own;
      for (const auto& k : held_back_keys(own)) own.erase(k);
    } else if (!entry->env.empty()) {
      toml::table env;
      for (const auto& [k, v] : entry->env) env.insert(k, v);
      own.insert("env", std::move(env));
    }
    // command and args are set whether or not they were there, as update_toml_entry and
    // toml_entry_block write them.
    own.insert_or_assign("command", entry->command);
    toml::array args;
    for (const auto& a : entry->args) args.push_back(a);
    own.insert_or_assign("args", std::move(args));
    servers->insert_or_assign(std::string(kOurKey), std::move(own));
  }
  return want;
}

// Equal, where an empty servers table counts as none (a table without
// members and without a header of its own leaves no text).
bool same_document(const toml::table& a, const toml::table& b) {
  auto strip = [](const toml::table& t) {
    toml::table c = t;
    if (auto s = c.get_as<toml::table>(kServers); s && s->empty()) c.erase(kServers);
    return c;
  };
  return same_toml_value(strip(a), strip(b));
}

// Brings the existing "glimwade" table up to date in its own text.
Status update_toml_entry(TomlDocument& doc, const toml::table& old_own, const McpEntry& entry) {
  // Held-back keys are removed first, each by its own path, before command and args are written.
  const KeyPath own = {kServers, std::string(kOurKey)};
  for (const auto& k : held_back_keys(old_own)) {
    KeyPath key = own;
    key.push_back(k);
    if (auto r = doc.remove(key); !r) return r;
  }
  // A missing "command" goes first, a missing "args" after the command.
  const std::tuple<std::string, std::string, std::string> values[] = {
      {"command", toml_basic_string(entry.command), ""}, {"args", args_value(entry.args), "command"}};
  for (const auto& [key, value, after] : values) {
    KeyPath path = own;
    path.push_back(key);
    // An existing value is replaced in place; only when there is none is the key added, args after
    // command, which exists by then.
    auto set = doc.set_value(path, value);
    if (!set) return Err(set.error());
    if (!*set)
      if (auto r = doc.add_value(own, key, value, after); !r) return r;
  }
  return {};
}

}  // namespace

Result<TomlDocument> parse_client_toml(const std::string& text, const std::string& path) {
  auto doc = TomlDocument::parse(text);
  // The message names the path, the reader's reason and that the file stays unchanged.
  if (!doc) return Err(utf8_lossy(path) + " is not valid TOML (" + doc.error() + "); not changing it");
  return doc;
}

FoundEntry toml_found_entry(const toml::node& member) {
  FoundEntry f;
  // A member that is not a table gives an empty FoundEntry; non-string elements of args are
  // skipped, and held_back tells whether an update would remove keys.
  auto table = member.as_table();
  if (!table) return f;
  if (auto c = table->get_as<std::string>("command")) f.command = c->get();
  if (auto a = table->get_as<toml::array>("args"))
    for (auto&& el : *a)
      if (auto s = el.as_string()) f.args.push_back(s->get());
  f.held_back = !held_back_keys(*table).empty();
  return f;
}

std::vector<std::string> former_toml_keys(const toml::table& servers) {
  std::vector<std::string> keys;
  for (auto&& [key, member] : servers) {
    auto f = toml_found_entry(member);
    if (is_former_mcp_entry(key.str(), f.command, f.args)) keys.emplace_back(key.str());
  }
  return keys;
}

Status remove_former_toml_entries(TomlDocument& doc) {
  auto servers = doc.values().get_as<toml::table>(kServers);
  if (!servers) return {};
  // The keys come from the values as first parsed; each removal lexes the current text again.
  for (const auto& key : former_toml_keys(*servers))
    if (auto r = doc.remove({kServers, key}); !r) return r;
  return {};
}

// The whole new table as lines with the document's line endings; env, when present, is one inline
// table whose keys are always quoted, as env = { "K" = "v" }.
std::string toml_entry_block(const McpEntry& entry, const std::string& eol) {
  std::string out = "[mcp_servers.glimwade]" + eol + "command = " + toml_basic_string(entry.command) + eol +
                    "args = " + args_value(entry.args) + eol;
  if (!entry.env.empty()) {
    out += "env = { ";
    bool first = true;
    for (const auto& [k, v] : entry.env) {
      out += (first ? "" : ", ") + toml_basic_string(k) + " = " + toml_basic_string(v);
      first = false;
    }
    out += " }" + eol;
  }
  return out;
}

Result<std::string> mcp_edit_toml(const std::string& text, const std::string& path,
                                  const std::optional<McpEntry>& entry) {
  // With an entry, former entries go and the own table is updated or written anew; without one,
  // the own table and former entries go. Either way the result is parsed again and must mean the
  // intended values, else nothing changes.
  auto parsed = parse_client_toml(text, path);
  if (!parsed) return Err(parsed.error());
  TomlDocument doc = std::move(*parsed);
  const std::string shown = utf8_lossy(path);
  const toml::node* servers = doc.values().get(kServers);
  const toml::table* table = servers ? servers->as_table() : nullptr;
  std::vector<std::string> removed;
  auto unchecked = [&](const std::string& why) {
    return Err(shown + " could not be edited safely (" + why + "); not changing it");
  };

  if (entry) {
    // An inline mcp_servers is refused as well, since a new entry is written under a
    // [mcp_servers.glimwade] header, which TOML does not allow beside an inline table.
    if (servers && (!table || table->is_inline())) return Err(shown + ": mcp_servers is not a table; not changing it");
    if (table) removed = former_toml_keys(*table);
    if (auto r = remove_former_toml_entries(doc); !r) return unchecked(r.error());
    const KeyPath own = {kServers, std::string(kOurKey)};
    const toml::table* old_own = table ? table->get_as<toml::table>(kOurKey) : nullptr;
    if (old_own) {
      if (auto r = update_toml_entry(doc, *old_own, *entry); !r) return unchecked(r.error());
    } else {
      std::string block = toml_entry_block(*entry, doc.line_ending());
      // An own key whose value is not a table, written as a dotted line or an inline member, is
      // removed before the block goes after the last mcp_servers statement.
      if (auto r = doc.remove(own); !r) return unchecked(r.error());
      if (auto r = doc.insert_after({kServers}, block); !r) return unchecked(r.error());
    }
  } else {
    // With no servers table the text comes back unchanged.
    if (!table) return text;
    if (table->contains(kOurKey)) {
      removed.emplace_back(kOurKey);
      if (auto r = doc.remove({kServers, std::string(kOurKey)}); !r) return unchecked(r.error());
    }
    for (const auto& key : former_toml_keys(*table)) removed.push_back(key);
    if (auto r = remove_former_toml_entries(doc); !r) return unchecked(r.error());
  }

  // The edited text must mean exactly what was intended.
  auto check = parse_toml_values(doc.text());
  if (!check) return unchecked("the result did not parse: " + check.error());
  if (!same_document(*check, expected_values(doc.values(), removed, entry)))
    return unchecked("the result did not hold the intended values");
  return doc.text();
}

}  // namespace glimwade::mcp
