/*
 * Builds the command permission table in two stages. make_manifests turns the application's
 * commands and the host's family table into manifests of per-command allow-/deny- permissions with
 * default sets. build_permission_table then resolves each group's references through
 * expand_permission into command keys, filing one grant per allowed key, plus a remote grant for
 * loopback groups. check_commands validates the list before anything is built. Keys collected as
 * denied during expansion never become grants. After construction, matching only reads grants_,
 * filtering a key's grants by window label and by whether the page is an app page or a loopback
 * page.
 */
#include "store/permissions.h"

#include <algorithm>
#include <stdexcept>

#include "store/config.h"
#include "platform/url.h"

namespace glimwade {
namespace {

// One window host family or facility. The two lists are split so that only `defaults` feeds the
// default set, while every command in both lists gets allow/deny permissions.
struct FamilySpec {
  const char* key;
  std::vector<std::string> defaults;  // default set, in member order
  std::vector<std::string> further;   // commands outside the default set
};

// The window host's command families and the two facilities. Commands
// outside a default set are the host's own catalogue; the table grants only
// window start_dragging and close of them.
const std::vector<FamilySpec>& family_specs() {
  // A function-local static, so the table is built once on first use and shared by every later
  // call.
  static const std::vector<FamilySpec> specs = {
      {"core:path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
        "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
        "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
       {"start_dragging", "close", "hide", "minimize", "destroy"}},
      {"core:webview",
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {"create_webview", "webview_close", "set_webview_position"}},
      {"core:app",
       {"version", "name", "host_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {"app_show", "app_hide"}},
      {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"core:resources", {"close"}, {}},
      {"core:menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
        "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"},
       {}},
      {"core:tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
       {}},
      {"deep-link", {"get_current"}, {"register", "unregister", "is_registered"}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
  };
  return specs;
}

// Each command gets a pair of permissions keyed by kebab identifier, but the key they allow or
// deny uses the command's own spelling. For example, "get_current" in "deep-link" gives
// "allow-get-current" allowing "plugin:deep-link|get_current". A repeated name overwrites its map
// entries and appears twice in `commands`.
void add_commands(PermissionManifest& m, const std::vector<std::string>& commands) {
  for (const auto& c : commands) {
    m.commands.push_back(c);
    std::string key = command_key(m.key, c);
    CommandPermission allow{"allow-" + kebab_form(c), {key}, {}};
    CommandPermission deny{"deny-" + kebab_form(c), {}, {key}};
    m.permissions[allow.identifier] = allow;
    m.permissions[deny.identifier] = deny;
  }
}

// The application's manifest gets no default set, so a bare "default" reference to it fails. The
// "core" manifest holds only a default set, with no permissions, naming the nine core families'
// sets; "core:default" therefore expands to all of them but not to the facilities.
PermissionManifests make_manifests(const std::vector<AppCommand>& commands) {
  PermissionManifests out;
  PermissionManifest app;
  app.key = kAppManifestKey;
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  add_commands(app, names);
  out[app.key] = app;

  PermissionManifest core;
  core.key = "core";
  core.default_set = PermissionSet{"default",
                                   {"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"}};
  out[core.key] = core;

  // The default set lists only the allow- identifiers of `defaults`, in table order, so the
  // `further` commands are reachable only by naming them explicitly.
  for (const auto& f : family_specs()) {
    PermissionManifest m;
    m.key = f.key;
    add_commands(m, f.defaults);
    add_commands(m, f.further);
    PermissionSet set{"default", {}};
    for (const auto& c : f.defaults) set.members.push_back("allow-" + kebab_form(c));
    m.default_set = set;
    out[m.key] = m;
  }
  return out;
}

// A linear scan keeps first-seen order, which is why ExpandedPermissions holds vectors rather than
// sets.
void add_unique(std::vector<std::string>& list, const std::string& key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

// Recursive worker of expand_permission, which appends into `out`. It stops at the first failure,
// keeping whatever was already appended.
Status expand_into(const PermissionManifests& manifests, const std::string& manifest_key,
                   const std::string& identifier, ExpandedPermissions& out, int depth) {
  // Bounds recursion through default sets that name each other. The shown manifests nest only two
  // deep: "core:default" leads to "core:path:default", which leads to "allow-join".
  if (depth > 8) return Err("permission sets nest too deeply: " + identifier);
  auto m = manifests.find(manifest_key);
  if (m == manifests.end()) return Err("unknown permission manifest: " + manifest_key);
  // A default set's members are split at the last colon. A member without a colon, such as
  // "allow-join", stays in the current manifest, while "core:path:default" becomes manifest
  // "core:path" with identifier "default".
  if (identifier == "default") {
    if (!m->second.default_set) return Err("no default set in " + manifest_key);
    for (const auto& member : m->second.default_set->members) {
      std::string mk = manifest_key, id = member;
      auto colon = member.rfind(':');
      if (colon != std::string::npos) {
        mk = member.substr(0, colon);
        id = member.substr(colon + 1);
      }
      auto s = expand_into(manifests, mk, id, out, depth + 1);
      if (!s) return s;
    }
    return {};
  }
  // A concrete permission contributes its allow and deny keys without removing anything, so a deny
  // does not cancel an allow already in `out`.
  auto p = m->second.permissions.find(identifier);
  if (p == m->second.permissions.end()) return Err("unknown permission: " + identifier);
  for (const auto& k : p->second.allow) add_unique(out.allowed, k);
  for (const auto& k : p->second.deny) add_unique(out.denied, k);
  return {};
}

// One permission group as a static record: the window it admits, whether loopback pages are
// admitted too, and the grants it adds beyond the application's commands.
struct GroupSpec {
  const char* name;
  const char* window;
  bool loopback;  // also remote pages matching the loopback pattern
  unsigned bit;   // the application's commands that carry this bit
  std::vector<std::string> permissions;  // the window host's, granted besides
};

// Stored verbatim in remote grants as their url_pattern. The check itself is
// matches_loopback_pattern, which does not read this string.
const char* const kLoopbackPattern = "http://127.0.0.1:*";

const std::vector<GroupSpec>& group_specs() {
  static const std::vector<GroupSpec> specs = {
      {"main-loopback", platform::kMainWindow, true, kGroupMainLoopback,
       {"core:event:allow-listen", "core:event:allow-unlisten", "core:window:allow-internal-toggle-maximize",
        "core:window:allow-start-dragging"}},
      {"main-local", platform::kMainWindow, false, kGroupMainLocal,
       {"core:default", "core:window:allow-start-dragging"}},
      {"settings-local", "settings", false, kGroupSettingsLocal,
       {"core:event:allow-listen", "core:event:allow-unlisten", "core:window:allow-close"}},
  };
  return specs;
}

// Throws before any table is built, so a faulty command list stops startup instead of yielding a
// partial table.
void check_commands(const std::vector<AppCommand>& commands) {
  unsigned every_group = 0;
  // The union of all group bits, 0b111 with the three groups shown.
  for (const auto& g : group_specs()) every_group |= g.bit;
  std::vector<std::string> seen;
  for (const auto& c : commands) {
    // A command must carry at least one known bit and no other bit. With every_group = 0b111,
    // groups 0b011 passes, while 0 and 0b1000 both throw.
    if ((c.groups & every_group) == 0 || (c.groups & ~every_group) != 0)
      throw std::logic_error("permission table: the command " + c.name + " has no permission group, or one unknown");
    if (std::find(seen.begin(), seen.end(), c.name) != seen.end())
      throw std::logic_error("permission table: the command " + c.name + " is named twice");
    seen.push_back(c.name);
  }
}

}  // namespace

std::string kebab_form(const std::string& command) {
  std::string out = command;
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Only a leading "core:" is stripped, so "core:window" gives "plugin:window|…". A facility key is
// kept whole: "updater" plus "check" gives "plugin:updater|check".
std::string command_key(const std::string& manifest_key, const std::string& command) {
  if (manifest_key == kAppManifestKey) return command;
  std::string family = manifest_key;
  if (family.rfind("core:", 0) == 0) family = family.substr(5);
  return "plugin:" + family + "|" + command;
}

// A reference is split at its last colon, so "core:window:allow-close" targets manifest
// "core:window". A reference without a colon is looked up in the application's manifest.
Result<ExpandedPermissions> expand_permission(const PermissionManifests& manifests, const std::string& reference) {
  ExpandedPermissions out;
  std::string mk = kAppManifestKey, id = reference;
  auto colon = reference.rfind(':');
  if (colon != std::string::npos) {
    mk = reference.substr(0, colon);
    id = reference.substr(colon + 1);
  } else if (reference == "default") {
    return Err("the application's manifest has no default set");
  }
  auto s = expand_into(manifests, mk, id, out, 0);
  if (!s) return Err(s.error());
  return out;
}

// Any explicit port or any credentials make the URL a non-app page, even with the right scheme and
// host.
bool is_app_origin_url(const std::string& url) {
  auto u = platform::parse_url(url);
  return u && u->scheme == kAppScheme && u->host == kAppHost && !u->port && u->username.empty() &&
         u->password.empty();
}

// Only scheme and IPv4 host are compared, which is what makes the port, path and credentials free.
// A host written as a name, or any other address, does not match.
bool matches_loopback_pattern(const std::string& url) {
  auto u = platform::parse_url(url);
  return u && u->scheme == "http" && u->host_kind == platform::HostKind::Ipv4 && u->host == "127.0.0.1";
}

// Each group is expanded independently. A key allowed by two groups ends up with a grant from
// each, in group_specs order, so matching can report every admitting group.
PermissionTable build_permission_table(const std::vector<AppCommand>& commands) {
  check_commands(commands);
  PermissionTable t;
  t.manifests_ = make_manifests(commands);
  for (const auto& g : group_specs()) {
    std::vector<std::string> references;
    // An application command becomes the reference "allow-<kebab name>" in the application's
    // manifest, once for each group whose bit it carries.
    for (const auto& c : commands)
      if (c.groups & g.bit) references.push_back("allow-" + kebab_form(c.name));
    references.insert(references.end(), g.permissions.begin(), g.permissions.end());
    ExpandedPermissions allowed;
    for (const auto& ref : references) {
      auto e = expand_permission(t.manifests_, ref);
      // A broken reference in group_specs is a build-time fault, so it throws like check_commands
      // does.
      if (!e) throw std::logic_error("permission table: " + e.error());
      for (const auto& k : e->allowed) add_unique(allowed.allowed, k);
    }
    for (const auto& key : allowed.allowed) {
      auto& list = t.grants_[key];
      list.push_back(CommandGrant{GrantOrigin::Local, "", g.window, g.name});
      // Loopback groups add a Remote grant next to the Local one for each key. A key from
      // main-loopback therefore holds two grants for the main window.
      if (g.loopback) list.push_back(CommandGrant{GrantOrigin::Remote, kLoopbackPattern, g.window, g.name});
    }
  }
  return t;
}

// Returns the grants rather than a yes/no answer, so callers can see which groups admitted the
// call. An unknown key gives an empty list, the same as a refusal.
std::vector<CommandGrant> PermissionTable::matching(const std::string& key, const std::string& window_label,
                                                    const std::string& page_url) const {
  std::vector<CommandGrant> kept;
  auto it = grants_.find(key);
  if (it == grants_.end()) return kept;
  const bool local = is_app_origin_url(page_url);
  // An app page never counts as loopback, so for a single URL at most one origin kind can match.
  const bool loopback = !local && matches_loopback_pattern(page_url);
  for (const auto& g : it->second) {
    if (g.window != window_label) continue;
    // The window label must equal the grant's exactly, and the grant's origin kind picks which URL
    // test applies.
    if (g.origin == GrantOrigin::Local ? local : loopback) kept.push_back(g);
  }
  return kept;
}

bool PermissionTable::check(const std::string& window_label, const std::string& page_url,
                            const std::string& key) const {
  return !matching(key, window_label, page_url).empty();
}

std::string PermissionTable::refusal_text(const std::string& key) {
  return "Command " + key + " not allowed by ACL";
}

}  // namespace glimwade
