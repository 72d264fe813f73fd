#pragma once
// Which window and which page origin may call which command.
//
// The vocabulary: one manifest of allow/deny permissions for the
// application's own commands, the window host's command families with their
// default sets, and the two facilities (deep links, updater). The table: the
// grants of the three groups main-loopback, main-local and settings-local,
// resolved from that vocabulary into command keys. The application's
// commands and their groups are not named here: the table is built from the
// list the dispatcher's table gives (handed in by the application's start),
// once, and read-only afterwards (safe to read from any thread).
//
// Command keys: application commands by their bare name ("status"); window
// host and facility commands as "plugin:<family>|<command>".
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/page_calls.h"
#include "util/result.h"

namespace glimwade {

// The key under which the application's own manifest is held.
inline constexpr char kAppManifestKey[] = "__app__";

struct CommandPermission {
  std::string identifier;           // "allow-status", "deny-status"
  std::vector<std::string> allow;   // command keys
  std::vector<std::string> deny;    // command keys
};

struct PermissionSet {
  std::string identifier;            // always "default"
  std::vector<std::string> members;  // "allow-x" or "<manifest>:<identifier>"
};

struct PermissionManifest {
  std::string key;
  std::map<std::string, CommandPermission> permissions;  // by identifier
  std::optional<PermissionSet> default_set;
  std::vector<std::string> commands;  // the manifest's command names, in order
};

struct ExpandedPermissions {
  std::vector<std::string> allowed;  // command keys, without repeats
  std::vector<std::string> denied;
};

// The groups of the application's table, as the bits of AppCommand::groups.
enum PermissionGroup : unsigned {
  kGroupMainLoopback = 1u << 0,   // the main window: app pages and http://127.0.0.1:*
  kGroupMainLocal = 1u << 1,      // the main window: app pages
  kGroupSettingsLocal = 1u << 2,  // the Settings window: app pages
};

// One of the application's own commands and the groups that grant it.
struct AppCommand {
  std::string name;
  unsigned groups = 0;  // PermissionGroup bits; a command needs at least one
};

// Every manifest, by key; the application's holds its commands in the
// order they were handed in.
using PermissionManifests = std::map<std::string, PermissionManifest>;

// "cancel_browser_download" -> "cancel-browser-download".
std::string kebab_form(const std::string& command);
// The key of a command of a manifest ("core:event" + "listen" ->
// "plugin:event|listen"; the application's own -> the bare name).
std::string command_key(const std::string& manifest_key, const std::string& command);
// Expands a reference: "core:default", "core:event:default",
// "core:window:allow-close", or a bare "allow-status" of the application's
// manifest. An unknown reference is an error.
Result<ExpandedPermissions> expand_permission(const PermissionManifests& manifests, const std::string& reference);

enum class GrantOrigin { Local, Remote };

struct CommandGrant {
  GrantOrigin origin = GrantOrigin::Local;
  std::string url_pattern;  // remote grants only: "http://127.0.0.1:*"
  std::string window;       // the one window label pattern (no wildcards)
  std::string group;        // "main-loopback", "main-local", "settings-local"
};

// True for an app page: the window host's own scheme on its one host.
bool is_app_origin_url(const std::string& url);
// The remote pattern "http://127.0.0.1:*": http, host 127.0.0.1, any port,
// path, query, fragment and credentials.
bool matches_loopback_pattern(const std::string& url);

// The table is also what the page-call core reads (platform/page_calls.h).
class PermissionTable final : public platform::CallPermissions {
 public:
  // The grants of `key` that admit this window and page, empty on refusal.
  std::vector<CommandGrant> matching(const std::string& key, const std::string& window_label,
                                     const std::string& page_url) const;
  bool check(const std::string& window_label, const std::string& page_url, const std::string& key) const;

  const std::map<std::string, std::vector<CommandGrant>>& grants() const { return grants_; }
  // The vocabulary the table was resolved from.
  const PermissionManifests& manifests() const { return manifests_; }

  // The answer to a refused call, with the key as the page sent it.
  static std::string refusal_text(const std::string& key);

  bool allows(const std::string& window, const std::string& page_url, const std::string& command) const override {
    return check(window, page_url, command);
  }
  std::string refusal(const std::string& command) const override { return refusal_text(command); }
  bool is_app_page(const std::string& url) const override { return is_app_origin_url(url); }

 private:
  PermissionTable() = default;
  std::map<std::string, std::vector<CommandGrant>> grants_;
  PermissionManifests manifests_;
  friend PermissionTable build_permission_table(const std::vector<AppCommand>& commands);
};

// The application's table (main-loopback, main-local, settings-local) for
// these commands. Throws std::logic_error for a command without a group, a
// command named twice or a broken reference: the command list is a constant
// of the build, so that is a fault of the build.
PermissionTable build_permission_table(const std::vector<AppCommand>& commands);

}  // namespace glimwade
