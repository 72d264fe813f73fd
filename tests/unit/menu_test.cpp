// The menu bar description, what the host is given, and the menu events.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include "fake_host.h"
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "shell/pages.h"
#include "platform/open_external.h"
#include "test_env.h"
#include "util/log.h"
#include "shell/window_state.h"

using namespace glimwade;
using glimwade::test::FakeHost;
using glimwade::test::ScopedEnv;
using glimwade::test::TempDir;
using platform::MenuNode;

namespace {

// Maps items to their ids, with "-" for a separator, so a whole menu's layout compares as one
// vector.
std::vector<std::string> ids_of(const std::vector<MenuItemSpec>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.kind == MenuItemKind::Separator ? "-" : i.id);
  return ids;
}

// Installs the menu bar on a FakeHost rooted in a temporary folder and opens a "main" window.
// Stderr lines and open-with-system requests are captured into the vectors below. TearDown clears
// both hooks because their lambdas capture this fixture.
class MenuEvents : public ::testing::Test {
 protected:
  // host is built from root.path(), which works only because root is declared before host and so
  // is constructed first.
  MenuEvents() : host(root.path()) {}
  void SetUp() override {
    set_stderr_sink([this](const std::string& line) { lines.push_back(line); });
    platform::set_open_with_system_hook([this](const std::string& text) { opened.push_back(text); });
    ASSERT_TRUE(install_menu_bar(host).ok());
    platform::WindowSpec spec;
    spec.label = "main";
    spec.url = platform::WindowUrl::App("index.html");
    ASSERT_TRUE(host.create_window(spec).ok());
  }
  void TearDown() override {
    set_stderr_sink(nullptr);
    platform::set_open_with_system_hook(nullptr);
  }
  // Events go through the fake menu's click, the same path a user's click takes.
  void click(const std::string& id) { host.fake_menu().click(id); }
  std::vector<std::string> main_scripts() { return host.window("main").scripts; }

  TempDir root;
  FakeHost host;
  std::vector<std::string> lines, opened;
};

}  // namespace

// With and without update checking, the six menus keep their titles. The app menu has 12 items
// with updates and 11 without. Item 1 is check-updates, or an item with an empty id when updates
// are off.
TEST(MenuSpec, MenusAndTheirEntries) {
  for (bool updates : {false, true}) {
    auto menus = menu_spec(updates);
    std::vector<std::string> titles;
    std::vector<size_t> sizes;
    for (const auto& m : menus) {
      titles.push_back(m.title);
      sizes.push_back(m.items.size());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"GlimWade", "File", "Edit", "View", "Window", "Help"}));
    EXPECT_EQ(sizes, (std::vector<size_t>{updates ? 12u : 11u, 6, 7, 14, 4, 4}));
    EXPECT_EQ(menus[0].items[1].id, updates ? "check-updates" : "");
  }
  auto menus = menu_spec(true);
  EXPECT_EQ(menus[0].items[1].label, "Check for Updates\u2026");
  EXPECT_EQ(ids_of(flatten_menu_items(menus[5].items)),
            (std::vector<std::string>{"help.website", "help.contact", "-", "help.engine-log", "restart-engine",
                                      "help.diagnostics"}));

  // Every id is unique, and the engine-dependent ones all exist (but update-found).
  std::vector<std::string> all;
  // Only plain items with ids are collected. After sorting, adjacent_find finds no neighbouring
  // equal pair exactly when every id is unique. update-found is expected zero times because no
  // menu item carries it.
  for (const auto& m : menus)
    for (const auto& i : flatten_menu_items(m.items))
      if (i.plain()) all.push_back(i.id);
  auto sorted = all;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  for (const char* id : kEngineDependentItems)
    EXPECT_EQ(std::count(all.begin(), all.end(), id), std::string(id) == "update-found" ? 0 : 1) << id;
}

// Submenu ids, recent placeholders, the empty id and update-found are not items. check-updates
// exists only when updates are on. select-all's page_id, edit.all, differs from its own id.
TEST(MenuSpec, LookupById) {
  for (const char* id : {"help.troubleshooting", "recent.0", "file.recent", "", "update-found"})
    EXPECT_FALSE(find_menu_item(id, true)) << id;
  EXPECT_FALSE(find_menu_item("check-updates", false));
  auto all = find_menu_item("edit.select-all", false);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->page_id, "edit.all");
  auto restart = find_menu_item("restart-engine", false);
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->kind, MenuItemKind::RestartEngine);
  EXPECT_EQ(restart->label, "Restart GlimWade");
}

// Shortcut items send a synthetic keydown with metaKey true, as if the shortcut were pressed.
// Items calling into window.GW do so only when the function exists. Edit items use execCommand
// when a text field or editable element has focus, and otherwise dispatch studio:command with the
// item's page_id. "settings" has no page action.
TEST(MenuSpec, PageActionScripts) {
  struct Case {
    const char* id;
    const char* script;
  } cases[] = {
      {"file.open",
       "(function(){var t=document.activeElement||document.body;t.dispatchEvent(new "
       "KeyboardEvent('keydown',{key:'o',code:'KeyO',metaKey:true,ctrlKey:false,shiftKey:false,bubbles:true,"
       "cancelable:true,composed:true}));})()"},
      {"view.zoom-in",
       "(function(){var t=document.activeElement||document.body;t.dispatchEvent(new "
       "KeyboardEvent('keydown',{key:'=',code:'Equal',metaKey:true,ctrlKey:false,shiftKey:false,bubbles:true,"
       "cancelable:true,composed:true}));})()"},
      {"view.zoom-fit",
       "(function(){var t=document.activeElement||document.body;t.dispatchEvent(new "
       "KeyboardEvent('keydown',{key:'0',code:'Digit0',metaKey:true,ctrlKey:false,shiftKey:false,bubbles:true,"
       "cancelable:true,composed:true}));})()"},
      {"file.library",
       "(function(){var F=window.GW;if(F&&F.packs&&typeof F.packs.open==='function')F.packs.open();})()"},
      {"view.insights",
       "(function(){var F=window.GW;if(F&&typeof F.setView==='function')F.setView('insights');})()"},
      {"view.comment",
       "(function(){var F=window.GW;if(F&&typeof F.setComment==='function')F.setComment(!F.comment);})()"},
      {"view.check",
       "(function(){var F=window.GW,L=window.GWLens;if(F&&typeof F.setView==='function')F.setView('live');if(L&&"
       "typeof L.set==='function')L.set('review');})()"},
      {"view.palette",
       "(function(){var F=window.GW;if(F&&F.palette&&typeof F.palette.open==='function')F.palette.open();})()"},
      {"edit.select-all",
       "(function(){var a=document.activeElement;var t=a&&(a.isContentEditable||a.tagName==='TEXTAREA'||(a.tagName==="
       "'INPUT'&&!/^(checkbox|radio|button|submit|reset|range|color|file|image|hidden)$/i.test(a.type)));if(t){"
       "document.execCommand('selectAll');}else{window.dispatchEvent(new "
       "CustomEvent('studio:command',{detail:{id:'edit.all'}}));}})()"},
      {"edit.redo",
       "(function(){var a=document.activeElement;var t=a&&(a.isContentEditable||a.tagName==='TEXTAREA'||(a.tagName==="
       "'INPUT'&&!/^(checkbox|radio|button|submit|reset|range|color|file|image|hidden)$/i.test(a.type)));if(t){"
       "document.execCommand('redo');}else{window.dispatchEvent(new "
       "CustomEvent('studio:command',{detail:{id:'edit.redo'}}));}})()"},
  };
  for (const auto& c : cases) {
    auto item = find_menu_item(c.id, false);
    ASSERT_TRUE(item) << c.id;
    EXPECT_EQ(menu_page_action(*item), std::string(c.script)) << c.id;
  }
  EXPECT_FALSE(menu_page_action(*find_menu_item("settings", false)));
}

TEST(MenuSpec, WhatTheHostIsGiven) {
  FakeHost host;
  // The app menu drops Services, Hide Others and Show All, and the expected list shows no two
  // separators in a row. About carries the name, version, font notice, credits and maker site.
  auto nodes = menu_bar_nodes(host, true);
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 6u);
  const auto& app = (*nodes)[0];
  EXPECT_EQ(app.text, "GlimWade");
  std::vector<std::string> shown;
  for (const auto& n : app.children) {
    switch (n.kind) {
      case MenuNode::Kind::Separator: shown.push_back("-"); break;
      case MenuNode::Kind::Predefined: shown.push_back("[" + n.text + "]"); break;
      default: shown.push_back(n.id + "|" + n.text + "|" + n.accelerator); break;
    }
  }
  // Services, Hide Others and Show All are not shown, and leave no doubled separator.
  EXPECT_EQ(shown, (std::vector<std::string>{"[About GlimWade]", "check-updates|Check for Updates\u2026|", "-",
                                             "settings|Settings\u2026|CmdOrCtrl+,", "-", "[Hide GlimWade]", "-",
                                             "app.quit|Quit GlimWade|CmdOrCtrl+Q"}));
  ASSERT_TRUE(app.children[0].about);
  const auto& about = *app.children[0].about;
  EXPECT_EQ(about.name, "GlimWade");
  EXPECT_EQ(about.version, "0.6.3");
  EXPECT_EQ(about.comments, "Fonts: Manrope and IBM Plex Mono, both under the SIL Open Font License.");
  EXPECT_EQ(about.credits, std::string(kMakerDomain) + "\n\n" + kFontCredit);
  EXPECT_EQ(about.website, std::string("https://") + kMakerDomain);
  EXPECT_EQ(about.website_label, kMakerDomain);

  // Open Recent with no history holds a single disabled "No Recent Projects" entry with id
  // recent.none.
  const auto& file = (*nodes)[1].children;
  ASSERT_EQ(file.size(), 6u);
  EXPECT_EQ(file[1].id, "file.recent");
  EXPECT_EQ(file[1].text, "Open Recent");
  ASSERT_EQ(file[1].children.size(), 1u);
  EXPECT_EQ(file[1].children[0].id, "recent.none");
  EXPECT_EQ(file[1].children[0].text, "No Recent Projects");
  EXPECT_FALSE(file[1].children[0].enabled);

  EXPECT_TRUE((*nodes)[4].is_window_menu);
  EXPECT_TRUE((*nodes)[5].is_help_menu);
  EXPECT_FALSE((*nodes)[3].is_help_menu || (*nodes)[3].is_window_menu);
  const auto& trouble = (*nodes)[5].children[3];
  EXPECT_EQ(trouble.id, "help.troubleshooting");
  ASSERT_EQ(trouble.children.size(), 3u);
  EXPECT_EQ(trouble.children[1].id, "restart-engine");
  // Only each menu's direct children are checked, so the disabled recent.none, nested inside Open
  // Recent, does not break this.
  for (const auto& m : *nodes) {
    for (const auto& n : m.children) {
      if (n.kind == MenuNode::Kind::Item) {
        EXPECT_TRUE(n.enabled) << n.id;
      }
    }
  }
}

// The first click creates the settings window from this spec. Later clicks on check-updates,
// update-found and settings each run an open script in that window, with check true, then false,
// then section null. Each click also brings the hidden, minimized, unfocused window back.
TEST_F(MenuEvents, SettingsWindowIsCreatedThenRefreshed) {
  click("settings");
  auto w = host.window("settings");
  EXPECT_TRUE(w.spec.url.app);
  EXPECT_EQ(w.spec.url.value, "settings.html");
  EXPECT_EQ(w.spec.title, "Settings");
  EXPECT_EQ(w.spec.inner_size.width, 760);
  EXPECT_EQ(w.spec.inner_size.height, 540);
  ASSERT_TRUE(w.spec.min_inner_size);
  EXPECT_EQ(w.spec.min_inner_size->width, 640);
  EXPECT_EQ(w.spec.min_inner_size->height, 480);
  EXPECT_EQ(w.spec.initialization_script, "window.__GLIMWADE_SETTINGS_OPEN={section:null,check:false};");
  EXPECT_FALSE(w.spec.menu_bar) << "a preferences window carries no menu bar";
  EXPECT_TRUE(w.focused);
  ASSERT_TRUE(w.spec.on_navigation && w.spec.on_new_window);
  // The settings window refuses navigation to a local http address.
  EXPECT_FALSE(w.spec.on_navigation("http://127.0.0.1:4000/"));

  host.with_window("settings", [](test::FakeWindow& win) {
    win.visible = false;
    win.minimized = true;
    win.focused = false;
  });
  uint64_t shows = window_show_count();
  click("check-updates");
  click("update-found");
  click("settings");
  w = host.window("settings");
  EXPECT_EQ(w.scripts, (std::vector<std::string>{
                           "window.glimwadeSettings && window.glimwadeSettings.open('updates', true)",
                           "window.glimwadeSettings && window.glimwadeSettings.open('updates', false)",
                           "window.glimwadeSettings && window.glimwadeSettings.open(null, false)",
                       }));
  EXPECT_TRUE(w.visible && !w.minimized && w.focused);
  // Bringing settings back does not raise window_show_count, which moves only when the main window
  // is shown.
  EXPECT_EQ(window_show_count(), shows);
}

TEST_F(MenuEvents, CheckUpdatesOpensSettingsOnTheUpdatesPane) {
  click("check-updates");
  EXPECT_EQ(host.window("settings").spec.initialization_script,
            "window.__GLIMWADE_SETTINGS_OPEN={section:'updates',check:true};");
}

// The section is escaped for a single-quoted literal: the quote, the backslash, the newline and
// U+2028 are escaped, while a double quote stays as is.
TEST(SettingsScripts, SectionIsASingleQuotedLiteral) {
  struct Case {
    std::string section, literal;
  } cases[] = {
      {"updates", "'updates'"},
      {"it's", "'it\\'s'"},
      {"a\"b\\", "'a\"b\\\\'"},
      {"line\nend\u2028", "'line\\nend\\u2028'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_open_script(c.section, false),
              "window.glimwadeSettings && window.glimwadeSettings.open(" + c.literal + ", false)")
        << c.section;
    EXPECT_EQ(settings_init_script(c.section, true), "window.__GLIMWADE_SETTINGS_OPEN={section:" + c.literal +
                                                         ",check:true};")
        << c.section;
  }
}

// Page actions always run in main. A visible window is not shown again, and a hidden one is shown
// exactly once before its script runs.
TEST_F(MenuEvents, PageActionsRunInTheMainWindow) {
  uint64_t shows = window_show_count();
  click("view.zoom-in");
  EXPECT_EQ(window_show_count(), shows);  // visible: left where it is
  host.with_window("main", [](test::FakeWindow& w) { w.visible = false; });
  click("edit.select-all");
  EXPECT_EQ(window_show_count(), shows + 1);
  EXPECT_TRUE(host.window("main").visible);
  auto scripts = main_scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(*menu_page_action(*find_menu_item("view.zoom-in", false)), scripts[0]);
  EXPECT_NE(scripts[1].find("detail:{id:'edit.all'}"), std::string::npos);

  // A failed visibility query does not move the window.
  host.with_window("main", [](test::FakeWindow& w) { w.visible = false; });
  // When the visibility query fails, the script still runs but the window is not shown.
  host.fail_queries = true;
  click("view.site");
  host.fail_queries = false;
  EXPECT_EQ(window_show_count(), shows + 1);
  EXPECT_EQ(main_scripts().size(), 3u);
}

TEST_F(MenuEvents, IdsThatMatchNothingDoNothing) {
  // Unknown ids, submenu ids and recent placeholders neither run scripts, open windows or URLs,
  // nor log anything.
  for (const char* id : {"nothing", "file.recent", "", "help.troubleshooting", "recent.none", "recent.0"}) click(id);
  EXPECT_TRUE(main_scripts().empty());
  EXPECT_FALSE(host.has_window("settings"));
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(opened.empty());

  ASSERT_TRUE(host.close("main").ok());
  // With main closed, a page action is dropped without a log line.
  click("view.site");  // no main window: the script is dropped
  EXPECT_TRUE(lines.empty());
}

TEST_F(MenuEvents, ShellActions) {
  // window.main restores a minimized main window and counts as one show.
  host.with_window("main", [](test::FakeWindow& w) { w.minimized = true; });
  uint64_t shows = window_show_count();
  click("window.main");
  EXPECT_EQ(window_show_count(), shows + 1);
  EXPECT_FALSE(host.window("main").minimized);

  click("help.contact");
  click("help.website");
  // Contact opens a mailto: link to the support address, and website opens the product site, in
  // click order.
  EXPECT_EQ(opened, (std::vector<std::string>{std::string("mailto:") + kSupportAddress, kProductWebsite}));

  click("app.quit");  // no quit guard registered: exit at once
  EXPECT_EQ(host.exit_code(), 0);
}

TEST_F(MenuEvents, EngineLogWithoutALogOpensTheFolder) {
  // The config-home override is unset for this test. A missing engine log then opens the host's
  // log folder, which is created first.
  ScopedEnv config_home("GLIMWADE_DESKTOP_CONFIG_HOME", nullptr);
  click("help.engine-log");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], *host.app_log_dir());
  struct stat st {};
  EXPECT_EQ(::stat(host.app_log_dir()->c_str(), &st), 0);  // created on the way

  // A host with no log folder logs a "no log folder" line and opens nothing.
  FakeHost bare;  // no log folder at all
  handle_menu_event(bare, "help.engine-log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("no log folder: ", 0), 0u) << lines[0];

  // A log folder that cannot be created.
  test::write_text(root / "blocker", "");
  host.log_dir_ = root / "blocker/logs";
  click("help.engine-log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("cannot create the log folder: ", 0), 0u) << lines[1];
}

// An index is decimal digits with at most one leading '+' and must fit uint64. The empty index, a
// minus sign, a space, a letter, a second '+', overflow past the maximum and a capital R prefix
// all yield nothing.
TEST(MenuRecentIndex, Parse) {
  struct Case {
    const char* id;
    std::optional<uint64_t> index;
  } cases[] = {
      {"recent.0", 0},   {"recent.7", 7},          {"recent.+2", 2},
      {"recent.", {}},   {"recent.+", {}},         {"recent.-1", {}},
      {"recent.1a", {}}, {"recent. 1", {}},        {"recent.18446744073709551615", UINT64_MAX},
      {"recent.18446744073709551616", {}}, {"recent.++1", {}}, {"Recent.1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recent_index(c.id), c.index) << c.id;
}
