// The permission vocabulary and the table that admits page calls by window
// and origin.
#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/dispatcher.h"
#include "fake_host.h"
#include "store/config.h"
#include "store/permissions.h"

namespace glimwade {
namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void add_group(std::vector<std::string>& groups, const std::string& group) {
  if (!contains(groups, group)) groups.push_back(group);
}

// Binds the library's `expand_permission` to the manifests of the test host's permission table, so
// each case names only the reference. The qualified call reaches the two-argument library
// function, not this wrapper.
Result<ExpandedPermissions> expand_permission(const std::string& reference) {
  return glimwade::expand_permission(test::app_permissions().manifests(), reference);
}

// A reference is "allow-" or "deny-" followed by a command name with its hyphens in place of
// underscores. It expands to that single command on one side, with the other side empty.
TEST(PermissionVocabulary, EachCommandHasOneAllowAndOneDenyPermission) {
  auto e = expand_permission("allow-status");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->allowed, std::vector<std::string>{"status"});
  EXPECT_TRUE(e->denied.empty());
  e = expand_permission("deny-status");
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->allowed.empty());
  EXPECT_EQ(e->denied, std::vector<std::string>{"status"});
  // Every underscore becomes a hyphen, not only the first.
  e = expand_permission("allow-move-to-applications");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->allowed, std::vector<std::string>{"move_to_applications"});

  // The app manifest holds exactly two permissions per command and no default set. So referring to
  // the app manifest as a whole grants nothing; each command must be allowed by name.
  const auto& app = test::app_permissions().manifests().at(kAppManifestKey);
  EXPECT_EQ(app.permissions.size(), 2 * app.commands.size());
  EXPECT_FALSE(app.default_set.has_value());
  // An unknown command or an unknown family is an error, not an empty expansion.
  EXPECT_FALSE(expand_permission("allow-no-such-command").ok());
  EXPECT_FALSE(expand_permission("core:nothing:default").ok());
}

// `core:default` is the union of the core families' default sets: 92 keys, none of them denied.
// Closing or dragging a window, hiding the app and creating webviews lie outside those defaults.
// App commands such as `status` are never part of it.
TEST(PermissionVocabulary, CoreDefaultSetExpandsToTheFamiliesDefaults) {
  auto e = expand_permission("core:default");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->allowed.size(), 92u);
  EXPECT_TRUE(e->denied.empty());
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                          "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools",
                          "plugin:app|version", "plugin:path|join", "plugin:tray|set_visible"})
    EXPECT_TRUE(contains(e->allowed, key)) << key;
  for (const char* key : {"plugin:window|close", "plugin:window|start_dragging", "plugin:app|app_hide",
                          "plugin:webview|create_webview", "status"})
    EXPECT_FALSE(contains(e->allowed, key)) << key;

  // The vector comparison checks order as well as members, so the event defaults must come out as
  // listen, unlisten, emit, emit_to.
  auto ev = expand_permission("core:event:default");
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(ev->allowed, (std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten",
                                                    "plugin:event|emit", "plugin:event|emit_to"}));
  auto up = expand_permission("updater:default");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(up->allowed.size(), 4u);
  EXPECT_TRUE(contains(up->allowed, "plugin:updater|check"));
}

TEST(PermissionTable, HoldsTheThreeGroupsCommandKeys) {
  // Grants are keyed by the full command key as pages send it, plugin keys included. A key absent
  // from the map has no grant in any window or origin.
  const auto& grants = test::app_permissions().grants();
  EXPECT_EQ(grants.size(), 119u);
  // One grant per group and origin that admit a command.
  EXPECT_EQ(grants.at("status").size(), 4u);  // loopback local+remote, main-local, settings-local
  // Two grants for `agent_command` and one each for `install_update` and `plugin:window|close`
  // follow the groups those commands belong to. The check table below admits them only on the
  // engine page and the Settings page respectively.
  EXPECT_EQ(grants.at("agent_command").size(), 2u);
  EXPECT_EQ(grants.at("install_update").size(), 1u);
  EXPECT_EQ(grants.at("plugin:window|close").size(), 1u);
  EXPECT_FALSE(grants.count("plugin:updater|check"));
  EXPECT_FALSE(grants.count("plugin:deep-link|get_current"));
  EXPECT_FALSE(grants.count("plugin:window|hide"));
}

// One row of the check table: the window label, the page URL the call comes from, the command key
// as sent, and whether `check` must admit it.
struct CheckCase {
  const char* window;
  const char* url;
  std::string command;
  bool admitted;
};

class PermissionCheck : public ::testing::TestWithParam<CheckCase> {};

// Each row is one parameterised test. The streamed text names the window, URL and command in the
// failure message.
TEST_P(PermissionCheck, AdmitsByWindowAndOrigin) {
  const auto& c = GetParam();
  EXPECT_EQ(test::app_permissions().check(c.window, c.url, c.command), c.admitted)
      << c.window << " " << c.url << " " << c.command;
}

// Origin is what matters, not the path. A setup URL with a query still admits `start_engine`, and
// the Settings URL carries a fragment that must not change the verdict.
const char* const kSetup = "glimwade-app://localhost/index.html";
const char* const kSettings = "glimwade-app://localhost/settings.html#updates";
// The engine page is plain http on 127.0.0.1. Rows below use port 9 and no port at all to show
// that any port is accepted.
const char* const kEngine = "http://127.0.0.1:4321/";

INSTANTIATE_TEST_SUITE_P(
    Table, PermissionCheck,
    ::testing::Values(
        // The setup page.
        CheckCase{"main", kSetup, "status", true}, CheckCase{"main", kSetup, "get_privacy", true},
        CheckCase{"main", kSetup, "set_privacy", true}, CheckCase{"main", kSetup, "start_update_check", true},
        CheckCase{"main", kSetup, "get_project", true}, CheckCase{"main", kSetup, "pick_folder", true},
        CheckCase{"main", kSetup, "set_project", true}, CheckCase{"main", kSetup, "move_to_applications", true},
        CheckCase{"main", kSetup, "start_engine", true}, CheckCase{"main", kSetup, "browser_status", true},
        CheckCase{"main", kSetup, "copy_diagnostics", true}, CheckCase{"main", kSetup, "plugin:event|listen", true},
        CheckCase{"main", kSetup, "plugin:event|emit", true}, CheckCase{"main", kSetup, "install_update", false},
        CheckCase{"main", kSetup, "plugin:window|close", false},
        CheckCase{"main", "glimwade-app://localhost/index.html?stopped=again", "start_engine", true},
        // Engine pages on any loopback port, with any path, query, fragment.
        CheckCase{"main", kEngine, "agent_command", true}, CheckCase{"main", kEngine, "person_key", true},
        CheckCase{"main", kEngine, "quit_reply", true}, CheckCase{"main", kEngine, "restart_engine", true},
        CheckCase{"main", kEngine, "plugin:event|listen", true},
        CheckCase{"main", kEngine, "plugin:window|start_dragging", true},
        CheckCase{"main", "http://127.0.0.1:9/a/b?x=1#y", "status", true},
        CheckCase{"main", "http://127.0.0.1/", "status", true},
        CheckCase{"main", kEngine, "start_engine", false}, CheckCase{"main", kEngine, "get_privacy", false},
        CheckCase{"main", kEngine, "set_privacy", false}, CheckCase{"main", kEngine, "get_project", false},
        CheckCase{"main", kEngine, "set_project", false}, CheckCase{"main", kEngine, "move_to_applications", false},
        CheckCase{"main", kEngine, "start_update_check", false}, CheckCase{"main", kEngine, "install_update", false},
        CheckCase{"main", kEngine, "plugin:event|emit", false},
        // Other loopback forms and hosts are remote pages without grants.
        CheckCase{"main", "http://localhost:4321/", "status", false},
        CheckCase{"main", "https://127.0.0.1:4321/", "status", false},
        CheckCase{"main", "http://127.0.0.2:4321/", "status", false},
        CheckCase{"main", "http://[::1]:4321/", "status", false},
        CheckCase{"main", "http://glimwade.localhost/index.html", "status", false},
        CheckCase{"main", "glimwade-app://elsewhere/index.html", "status", false},
        CheckCase{"main", "file:///tmp/index.html", "status", false}, CheckCase{"main", "", "status", false},
        // The Settings page.
        CheckCase{"settings", kSettings, "install_update", true}, CheckCase{"settings", kSettings, "check_update", true},
        CheckCase{"settings", kSettings, "status", true}, CheckCase{"settings", kSettings, "plugin:window|close", true},
        CheckCase{"settings", kSettings, "plugin:event|unlisten", true},
        CheckCase{"settings", kSettings, "start_engine", false}, CheckCase{"settings", kSettings, "pick_folder", false},
        CheckCase{"settings", kSettings, "copy_diagnostics", false},
        CheckCase{"settings", kSettings, "mcp_connect", false},
        CheckCase{"settings", kSettings, "plugin:event|emit", false},
        CheckCase{"settings", kEngine, "status", false},
        // Other windows, labels in another case, unknown and facility commands.
        CheckCase{"Main", kSetup, "status", false}, CheckCase{"other", kSetup, "status", false},
        CheckCase{"main", kSetup, "no_such_command", false},
        CheckCase{"main", kSetup, "plugin:updater|check", false},
        CheckCase{"main", kSetup, "plugin:deep-link|get_current", false},
        CheckCase{"main", kSetup, "Status", false},
        // Only a whole name is a table entry: one with a NUL inside or after it is not.
        CheckCase{"main", kSetup, std::string("status\0", 7), false},
        CheckCase{"main", kEngine, std::string("person_key\0x", 12), false},
        CheckCase{"main", kSetup, std::string("plugin:event|listen\0", 20), false}));

// The dispatcher's table is the one list of commands: the manifest holds
// exactly its names, and each is granted to every group its row names and
// to no other.
TEST(PermissionTable, IsBuiltFromTheDispatchersTable) {
  // The manifest's command list must equal the dispatcher's names in the same order, since the
  // vectors are compared whole.
  const auto commands = app_command_list();
  const auto& table = test::app_permissions();
  std::vector<std::string> names;
  for (const auto& c : commands) names.push_back(c.name);
  EXPECT_EQ(table.manifests().at(kAppManifestKey).commands, names);
  for (const auto& c : commands) {
    std::vector<std::string> groups;
    // `grants().at` throws if a dispatcher command has no grant at all. `add_group` collapses the
    // several grants one group may hold (one per origin) into one entry.
    for (const auto& g : table.grants().at(c.name)) add_group(groups, g.group);
    std::vector<std::string> expected;
    // The expected groups are built in the fixed order main-loopback, main-local, settings-local.
    // Because vectors compare in order, the grants for a command must appear in that order too.
    if (c.groups & kGroupMainLoopback) expected.push_back("main-loopback");
    if (c.groups & kGroupMainLocal) expected.push_back("main-local");
    if (c.groups & kGroupSettingsLocal) expected.push_back("settings-local");
    EXPECT_EQ(groups, expected) << c.name;
  }
}

// A command no group grants, or one named twice, is a fault of the build:
// the table refuses to be built rather than leave it unreachable.
TEST(PermissionTable, RefusesACommandWithoutAGroup) {
  struct Case {
    const char* what;
    std::vector<AppCommand> commands;
  };
  // Three faults the builder must reject: a zero group mask, a bit outside the three known group
  // bits (bit 7 here), and a command name listed twice even with different groups.
  const Case cases[] = {
      {"no group", {{"status", kGroupMainLocal}, {"orphan", 0}}},
      {"an unknown group bit", {{"odd", kGroupMainLocal | (1u << 7)}}},
      {"named twice", {{"status", kGroupMainLocal}, {"status", kGroupSettingsLocal}}},
  };
  for (const auto& c : cases) EXPECT_THROW(build_permission_table(c.commands), std::logic_error) << c.what;
  EXPECT_NO_THROW(build_permission_table({{"status", kGroupSettingsLocal}}));
}

TEST(PermissionTable, RefusalTextCarriesTheKeyAsSent) {
  // The refusal text is "Command <key> not allowed by ACL" with the key exactly as sent, including
  // any `plugin:` prefix and `|`.
  EXPECT_EQ(PermissionTable::refusal_text("start_engine"), "Command start_engine not allowed by ACL");
  EXPECT_EQ(PermissionTable::refusal_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

}  // namespace
}  // namespace glimwade
