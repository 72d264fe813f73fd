// Connecting and disconnecting a client's MCP entry.
#include "mcp/connect.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "mcp/client_files.h"
#include "mcp/json_edit.h"
#include "mcp/skills.h"
#include "mcp/toml_edit.h"
#include "util/text.h"

namespace glimwade::mcp {
namespace {

// Picks the editor by file format. A missing file has no old text, so it is edited as an empty
// TOML document or as the JSON text "{}", and the result is a new file that holds just the entry.
Result<std::string> edit(McpClient client, const std::optional<std::string>& old, const std::string& path,
                         const std::optional<McpEntry>& entry) {
  if (uses_toml(client)) return mcp_edit_toml(old.value_or(""), path, entry);
  return mcp_edit_json(client, old.value_or("{}"), path, entry);
}

// The error returned when replace_file_atomically reported kChangedMeanwhile on every one of the
// kEditAttempts tries.
Err kept_changing(const std::string& path) {
  return Err(utf8_lossy(path) + " kept changing while GlimWade was editing it; not changing it");
}

// Whether a JSON client file changed in value (reordering alone does not count).
bool json_changed(const std::string& old_text, const std::string& new_text) {
  // A parse failure gives no value instead of throwing. An unreadable text then compares as
  // different from a readable one and as equal to another unreadable one.
  auto read = [](const std::string& t) -> std::optional<nlohmann::json> {
    try {
      return nlohmann::json::parse(t);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  // Compares parsed values, so the sorted, reindented output of mcp_edit_json counts as unchanged
  // when it differs from the old text only in member order or spacing.
  auto a = read(old_text), b = read(new_text);
  if (a && b) return *a != *b;
  return a.has_value() != b.has_value();
}

// One edit of a client file at a time: the temporary file's name is the
// process's, and a second edit must read what the first one wrote.
std::mutex& edit_lock() {
  static std::mutex m;
  return m;
}

// hook_m guards only edit_hook. It is separate from the edit lock, so set_edit_hook does not wait
// for an edit that is running.
std::mutex hook_m;
std::function<void(const std::string&)> edit_hook;

void run_edit_hook(const std::string& path) {
  // Copies the hook under hook_m and calls it after releasing the lock, so a hook may itself call
  // set_edit_hook without deadlocking.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> l(hook_m);
    hook = edit_hook;
  }
  if (hook) hook(path);
}

}  // namespace

void set_edit_hook(std::function<void(const std::string& path)> hook) {
  std::lock_guard<std::mutex> l(hook_m);
  edit_hook = std::move(hook);
}

Result<std::optional<FoundEntry>> read_mcp_entry(McpClient client, const McpHomes& homes) {
  std::string path = mcp_client_config_path(client, homes);
  auto text = read_mcp_config_text(path);
  if (!text) return Err(text.error());
  if (!*text) return std::optional<FoundEntry>();
  if (uses_toml(client)) {
    auto doc = parse_client_toml(**text, path);
    if (!doc) return Err(doc.error());
    auto servers = doc->values().get("mcp_servers");
    auto table = servers ? servers->as_table() : nullptr;
    if (!table) return std::optional<FoundEntry>();
    auto member = table->get(kOurKey);
    if (!member) member = table->get(kFormerKey);
    if (!member) return std::optional<FoundEntry>();
    return std::optional<FoundEntry>(toml_found_entry(*member));
  }
  auto doc = parse_client_json(**text, path);
  if (!doc) return Err(doc.error());
  return json_read_entry(client, *doc);
}

Result<std::string> connect_client(McpClient client, const McpHomes& homes, const McpEntry& entry) {
  const std::string path = mcp_client_config_path(client, homes);
  if (auto word = inexact_word(entry))
    return Err("the path " + utf8_lossy(*word) + " is not valid UTF-8, so it cannot be written exactly into " +
               utf8_lossy(path) + "; not changing it");
  // Held until the function returns, so the read-back and the skill retirement also run under it.
  std::lock_guard<std::mutex> lock(edit_lock());
  // Each attempt reads the file again, so a retry edits the client's newer text instead of
  // overwriting it. replace_file_atomically compares the file with `expected` and fails with
  // kChangedMeanwhile when they differ.
  for (int attempt = 1;; ++attempt) {
    auto old = read_mcp_config_text(path);
    if (!old) return Err(old.error());
    run_edit_hook(path);
    // The read-only refusal applies only when the file already exists; a missing file is created.
    if (auto ro = refuse_read_only(path); *old && !ro) return Err(ro.error());
    auto next = edit(client, *old, path, entry);
    if (!next) return Err(next.error());
    // The backup is written on each attempt, from that attempt's old and new text, before the
    // replacement.
    if (auto b = write_backup(path, *old, *next); !b) return Err(b.error());
    ExpectedText expected = *old;
    auto w = replace_file_atomically(path, *next, std::nullopt, &expected);
    if (w) break;
    if (w.error() != kChangedMeanwhile) return Err(w.error());
    if (attempt == kEditAttempts) return kept_changing(path);
  }
  // Reads the file back from disk to confirm the entry runs as `entry`. A missing entry or a
  // different command is an error even though the write succeeded.
  auto found = read_mcp_entry(client, homes);
  if (!found) return Err(found.error());
  if (!*found || !runs_as(**found, entry))
    return Err(utf8_lossy(path) + " does not hold the GlimWade entry after writing it");
  // Skills are retired only after a verified write. A failure here fails the command, although the
  // client file stays changed.
  if (auto moved = retire_former_skills(client, homes); !moved) return Err(moved.error());
  return utf8_lossy(path);
}

Result<bool> disconnect_client(McpClient client, const McpHomes& homes) {
  const std::string path = mcp_client_config_path(client, homes);
  bool written = false;
  std::lock_guard<std::mutex> lock(edit_lock());
  for (int attempt = 1;; ++attempt) {
    auto old = read_mcp_config_text(path);
    if (!old) return Err(old.error());
    run_edit_hook(path);
    // With no file there is nothing to remove, so the loop ends without writing, and skills are
    // still retired.
    if (!*old) break;
    auto next = edit(client, *old, path, std::nullopt);
    if (!next) return Err(next.error());
    // TOML output is compared byte for byte and JSON by value (json_changed). A file that already
    // lacked the entry is therefore not rewritten just because the editor reformats it.
    bool changed = uses_toml(client) ? **old != *next : json_changed(**old, *next);
    if (!changed) break;
    // Unlike connect_client, the read-only check is made only once a change is needed.
    if (auto ro = refuse_read_only(path); !ro) return Err(ro.error());
    if (auto b = write_backup(path, *old, *next); !b) return Err(b.error());
    ExpectedText expected = *old;
    auto w = replace_file_atomically(path, *next, std::nullopt, &expected);
    if (w) {
      written = true;
      break;
    }
    if (w.error() != kChangedMeanwhile) return Err(w.error());
    if (attempt == kEditAttempts) return kept_changing(path);
  }
  auto moved = retire_former_skills(client, homes);
  if (!moved) return Err(moved.error());
  // True when the file was replaced or at least one skill item was moved; false means nothing on
  // disk changed.
  return written || !moved->empty();
}

}  // namespace glimwade::mcp
