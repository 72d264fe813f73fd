/*
 * Builds the application menu bar from a fixed description and routes its clicks. menu_spec lists
 * every menu as MenuItemSpec values. menu_bar_nodes turns them into host nodes, and
 * install_menu_bar sets them, registers the menu::Recent state and sends each click id to
 * handle_menu_event. That dispatcher handles ids with native effects itself (settings, quit,
 * support, engine log, diagnostics, recent projects); for any other id it looks the item up in the
 * description and runs the item's script in the main window. refresh_recent_projects fills Open
 * Recent by polling the engine's /api/projects off the main thread, and the submenu is rebuilt
 * only when the list has changed.
 */
#include "menu.h"

#include <algorithm>
#include <sys/stat.h>
#include <thread>

#include "app_state.h"
#include "build_config.h"
#include "config.h"
#include "diagnostics.h"
#include "engine.h"
#include "local_http.h"
#include "pages.h"
#include "platform/open_external.h"
#include "quit.h"
#include "unicode_words.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "window_state.h"

namespace glimwade {
namespace {

using platform::MenuNode;
using platform::PredefinedItem;
using K = MenuItemKind;

// Window label of the page that receives menu actions; run_page_action does nothing while no
// window has this label.
constexpr const char* kMain = "main";
// Window label of Settings; open_settings_window reuses a window with this label instead of making
// a second one.
constexpr const char* kSettings = "settings";
// U+2026. cut_name appends it, and open_recent_script strips it again before the name is searched.
constexpr const char* kEllipsis = "\u2026";

// Spec for an item whose behaviour follows from its kind alone; accel stays empty when the item
// has no shortcut.
MenuItemSpec plain(K kind, std::string id, std::string label, std::string accel = "") {
  MenuItemSpec s;
  s.kind = kind;
  s.id = std::move(id);
  s.label = std::move(label);
  s.accelerator = std::move(accel);
  return s;
}
// Pushed between groups of items in menu_spec.
MenuItemSpec separator() { return MenuItemSpec{}; }
// Items the host supplies itself; menu_bar_nodes decides which of them appear on this desktop.
MenuItemSpec predefined(PredefinedItem p) {
  MenuItemSpec s;
  s.kind = K::Predefined;
  s.predefined = p;
  return s;
}
// The script is a statement body; menu_page_action wraps it before it is run.
MenuItemSpec page_script(std::string id, std::string label, std::string script, std::string accel = "") {
  MenuItemSpec s = plain(K::PageScript, std::move(id), std::move(label), std::move(accel));
  s.script = std::move(script);
  return s;
}
// Always a meta press without Shift, so the page sees the same keydown as the shortcut. For
// example ("=", "Equal") becomes key '=', code 'Equal', metaKey true.
MenuItemSpec key_press(std::string id, std::string label, std::string key, std::string code, std::string accel) {
  MenuItemSpec s = plain(K::KeyPress, std::move(id), std::move(label), std::move(accel));
  s.key = std::move(key);
  s.code = std::move(code);
  s.meta = true;
  s.shift = false;
  return s;
}
// command goes to document.execCommand when a text field has focus; otherwise page_id is the id
// sent in the studio:command event (see edit_command_body).
MenuItemSpec edit_command(std::string id, std::string label, std::string command, std::string page_id,
                          std::string accel) {
  MenuItemSpec s = plain(K::EditCommand, std::move(id), std::move(label), std::move(accel));
  s.command = std::move(command);
  s.page_id = std::move(page_id);
  return s;
}
// view is pasted between single quotes without escaping, so it must be a plain word such as
// 'live'.
MenuItemSpec set_view(std::string id, std::string label, const std::string& view) {
  return page_script(std::move(id), std::move(label),
                     "var F=window.GW;if(F&&typeof F.setView==='function')F.setView('" + view + "');");
}

// The body runs inside a function, so its var declarations stay local and cannot clash with those
// of a later script.
std::string wrap(const std::string& body) { return "(function(){" + body + "})()"; }

// What Open Recent holds while it has no entries.
MenuNode recent_placeholder() { return MenuNode::Item("recent.none", "No Recent Projects", false); }

// A JSON string literal; none when the text cannot be encoded.
std::optional<std::string> strict_json_literal(const std::string& text) {
  try {
    // dump() with its default error handler throws on invalid UTF-8; the catch turns that into
    // none.
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The section as a script literal: null, or a single-quoted string ('updates').
// The JSON encoder does the escaping (ASCII only); its double quotes are then
// swapped for single ones.
std::string section_literal(const std::optional<std::string>& section) {
  // A missing section becomes the script value null.
  if (!section) return "null";
  // ensure_ascii escapes every non-ASCII character, and replace turns invalid UTF-8 into U+FFFD,
  // so this dump does not throw on bad input.
  const std::string json = nlohmann::json(*section).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out = "'";
  // Skips the JSON's surrounding double quotes. Escapes are copied two characters at a time,
  // except an escaped double quote, which needs no escape inside single quotes; a bare ' must gain
  // one. For example a'b"c dumps as "a'b\"c" and comes out as 'a\'b"c'.
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    if (json[i] == '\\') {
      if (json[i + 1] == '"') out += '"';
      else out.append(json, i, 2);
      ++i;
    } else if (json[i] == '\'') {
      out += "\\'";
    } else {
      out += json[i];
    }
  }
  return out + "'";
}

// The words of a text (separated by Unicode white space) joined by single spaces.
std::string join_words(std::string_view text) {
  std::string out;
  // Leading, trailing and repeated white space disappear: "  My   Site " becomes "My Site".
  for (std::string_view word : unicode_words(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// The first `max` Unicode scalar values and "…" when the text is longer.
std::string cut_name(const std::string& name) {
  // count is the number of scalars seen and i is the byte offset of the next one. The cut always
  // falls on a sequence boundary, so a multi-byte character is never split.
  size_t count = 0, i = 0;
  while (i < name.size()) {
    // Reached only when a scalar remains after kRecentNameMax of them, so a name of exactly that
    // length is returned whole.
    if (count == kRecentNameMax) return name.substr(0, i) + kEllipsis;
    i += utf8_sequence_length(static_cast<unsigned char>(name[i]));
    ++count;
  }
  return name;
}

void show_engine_log(platform::WindowHost& host) {
  // A missing or uncreatable log folder is only logged; the menu click gives no other feedback.
  auto dir = engine_log_dir(host);
  if (!dir) {
    eprintln("no log folder: " + dir.error());
    return;
  }
  if (auto made = create_dir_all(*dir); !made) {
    eprintln("cannot create the log folder: " + made.error());
    return;
  }
  const std::string log = join_path(*dir, "engine.log");
  struct stat st {};
  // A regular engine.log is revealed in the file manager. Anything else, such as no file yet or a
  // directory by that name, opens the folder itself.
  if (::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The file manager is asked over the session bus, which may take a
    // moment: never on the main thread.
    std::thread([log] {
      // The thread holds its own copy of the path because it runs after this function has
      // returned; a failure is only logged.
      if (auto shown = platform::reveal_in_file_manager(log); !shown)
        eprintln("could not show the engine log with the file manager: " + shown.error());
    }).detach();
  } else {
    platform::open_with_system(*dir);
  }
}

void open_recent_item(platform::WindowHost& host, std::string_view id) {
  // Ids that are not recent.<n> are ignored.
  auto index = parse_recent_index(id);
  if (!index) return;
  auto recent = host.state<menu::Recent>();
  if (!recent) return;
  std::optional<RecentEntry> entry;
  {
    // The entry is copied out under the lock, and the lock is dropped before the script runs, so
    // running it never holds state. A poisoned lock, a list not yet filled or an index past the
    // shown list does nothing. For example, a click on recent.5 after the list shrank to three
    // entries.
    auto g = recent->state.lock();
    if (g.poisoned() || !g->shown || *index >= g->shown->size()) return;
    entry = (*g->shown)[*index];
  }
  run_page_action(host, open_recent_script(*entry));
}

}  // namespace

// ---- The description -------------------------------------------------------------

std::vector<MenuSpec> menu_spec(bool with_updates) {
  // Menus and items appear on screen in this order. A clicked id is looked up here again through
  // find_menu_item, so a changed id must still match handle_menu_event's checks.
  std::vector<MenuSpec> menus;

  MenuSpec app{"GlimWade", {}};
  app.items.push_back(predefined(PredefinedItem::About));
  // Added only with a usable update feed; 'check-updates' opens Settings on the updates section
  // with a check.
  if (with_updates) app.items.push_back(plain(K::CheckUpdates, "check-updates", "Check for Updates\u2026"));
  app.items.push_back(separator());
  app.items.push_back(plain(K::OpenSettings, "settings", "Settings\u2026", "CmdOrCtrl+,"));
  app.items.push_back(separator());
  app.items.push_back(predefined(PredefinedItem::Services));
  app.items.push_back(separator());
  app.items.push_back(predefined(PredefinedItem::Hide));
  app.items.push_back(predefined(PredefinedItem::HideOthers));
  app.items.push_back(predefined(PredefinedItem::ShowAll));
  app.items.push_back(separator());
  app.items.push_back(plain(K::Quit, "app.quit", "Quit GlimWade", "CmdOrCtrl+Q"));
  menus.push_back(std::move(app));

  MenuSpec file{"File", {}};
  file.items.push_back(key_press("file.open", "Open Project\u2026", "o", "KeyO", "CmdOrCtrl+O"));
  // Has no id or label. menu_bar_nodes gives it the kRecentSubmenu id and the placeholder, and
  // rebuild_recent_menu fills it later.
  MenuItemSpec recent;
  recent.kind = K::OpenRecent;
  file.items.push_back(recent);
  file.items.push_back(separator());
  file.items.push_back(page_script("file.library", "Bring Your Library\u2026",
                                   "var F=window.GW;if(F&&F.packs&&typeof F.packs.open==='function')F.packs.open();"));
  file.items.push_back(separator());
  file.items.push_back(predefined(PredefinedItem::CloseWindow));
  menus.push_back(std::move(file));

  MenuSpec edit{"Edit", {}};
  // The last argument is the accelerator. page_id may differ from id, as with Select All, which
  // sends 'edit.all'.
  edit.items.push_back(edit_command("edit.undo", "Undo", "undo", "edit.undo", "CmdOrCtrl+Z"));
  edit.items.push_back(edit_command("edit.redo", "Redo", "redo", "edit.redo", "CmdOrCtrl+Shift+Z"));
  edit.items.push_back(separator());
  edit.items.push_back(predefined(PredefinedItem::Cut));
  edit.items.push_back(predefined(PredefinedItem::Copy));
  edit.items.push_back(predefined(PredefinedItem::Paste));
  edit.items.push_back(edit_command("edit.select-all", "Select All", "selectAll", "edit.all", "CmdOrCtrl+A"));
  menus.push_back(std::move(edit));

  MenuSpec view{"View", {}};
  view.items.push_back(set_view("view.site", "Site", "live"));
  view.items.push_back(set_view("view.library", "Library", "library"));
  view.items.push_back(set_view("view.insights", "Insights", "insights"));
  view.items.push_back(separator());
  view.items.push_back(page_script(
      "view.comment", "Comment", "var F=window.GW;if(F&&typeof F.setComment==='function')F.setComment(!F.comment);"));
  view.items.push_back(page_script("view.check", "Check",
                                   "var F=window.GW,L=window.GWLens;if(F&&typeof F.setView==='function')F.setView('live');"
                                   "if(L&&typeof L.set==='function')L.set('review');"));
  view.items.push_back(separator());
  view.items.push_back(key_press("view.zoom-in", "Zoom In", "=", "Equal", "CmdOrCtrl+="));
  view.items.push_back(key_press("view.zoom-out", "Zoom Out", "-", "Minus", "CmdOrCtrl+-"));
  view.items.push_back(key_press("view.zoom-fit", "Zoom to Fit", "0", "Digit0", "CmdOrCtrl+0"));
  view.items.push_back(separator());
  view.items.push_back(page_script(
      "view.palette", "Command Palette\u2026",
      "var F=window.GW;if(F&&F.palette&&typeof F.palette.open==='function')F.palette.open();", "CmdOrCtrl+K"));
  view.items.push_back(separator());
  view.items.push_back(predefined(PredefinedItem::Fullscreen));
  menus.push_back(std::move(view));

  MenuSpec window{"Window", {}};
  window.items.push_back(predefined(PredefinedItem::Minimize));
  window.items.push_back(predefined(PredefinedItem::Maximize));
  window.items.push_back(separator());
  // handle_menu_event raises the main window for this id, and does nothing if that window does not
  // exist.
  window.items.push_back(plain(K::ShowMainWindow, "window.main", "GlimWade"));
  menus.push_back(std::move(window));

  MenuSpec help{"Help", {}};
  help.items.push_back(plain(K::OpenWebsite, "help.website", "GlimWade Website"));
  help.items.push_back(plain(K::ContactSupport, "help.contact", "Contact Support\u2026"));
  help.items.push_back(separator());
  // The one nested menu. Its children are plain items, which find_menu_item reaches through
  // flatten_menu_items.
  MenuItemSpec trouble;
  trouble.kind = K::Submenu;
  trouble.id = "help.troubleshooting";
  trouble.label = "Troubleshooting";
  trouble.children = {plain(K::ShowEngineLog, "help.engine-log", "Show Log"),
                      plain(K::RestartEngine, "restart-engine", "Restart GlimWade"),
                      plain(K::CopyDiagnostics, "help.diagnostics", "Copy Diagnostic Info")};
  help.items.push_back(std::move(trouble));
  menus.push_back(std::move(help));

  return menus;
}

std::vector<MenuItemSpec> flatten_menu_items(const std::vector<MenuItemSpec>& items) {
  // Depth-first, with each submenu replaced by its children, so Help flattens to website, contact,
  // separator, log, restart, diagnostics.
  std::vector<MenuItemSpec> out;
  for (const auto& item : items) {
    if (item.kind == K::Submenu) {
      auto inner = flatten_menu_items(item.children);
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.push_back(item);
    }
  }
  return out;
}

std::optional<MenuItemSpec> find_menu_item(std::string_view id, bool with_updates) {
  // The description is rebuilt on each call. Only items whose plain() holds can match, so
  // separators and predefined items never do.
  for (const auto& menu : menu_spec(with_updates))
    for (const auto& item : flatten_menu_items(menu.items))
      if (item.plain() && item.id == id) return item;
  return std::nullopt;
}

// The build-time feed is trimmed first, so surrounding white space does not change the answer.
bool menu_with_updates() { return update_feed_usable(trim_unicode(build::kUpdateFeed)); }

Result<MenuNode> about_menu_item(platform::WindowHost& host) {
  platform::AboutMetadata meta;
  meta.name = "GlimWade";
  meta.version = host.app_version();
  meta.comments = kFontCredit;
  meta.credits = std::string(kMakerDomain) + "\n\n" + kFontCredit;
  meta.website = std::string("https://") + kMakerDomain;
  meta.website_label = kMakerDomain;
  if (auto copyright = app_configuration().copyright) meta.copyright = *copyright;
  MenuNode node = MenuNode::Predefined(PredefinedItem::About, "About GlimWade");
  node.about = std::move(meta);
  return node;
}

Result<std::vector<MenuNode>> menu_bar_nodes(platform::WindowHost& host, bool with_updates) {
  // Every plain item is enabled and keeps its spec id, which is the id handle_menu_event receives
  // on a click.
  auto item_node = [](const MenuItemSpec& s) { return MenuNode::Item(s.id, s.label, true, s.accelerator); };
  std::vector<MenuNode> bar;
  for (const auto& menu : menu_spec(with_updates)) {
    MenuNode sub = MenuNode::Submenu("", menu.title);
    // Help and Window are flagged by exact title, so renaming either menu loses its flag.
    sub.is_help_menu = menu.title == "Help";
    sub.is_window_menu = menu.title == "Window";
    auto add = [&sub](MenuNode node) {
      // Leaving out an item must not leave two separators in a row.
      if (node.kind == MenuNode::Kind::Separator && !sub.children.empty() &&
          sub.children.back().kind == MenuNode::Kind::Separator)
        return;
      sub.children.push_back(std::move(node));
    };
    for (const auto& item : menu.items) {
      if (item.plain()) {
        add(item_node(item));
        continue;
      }
      switch (item.kind) {
        case K::Separator: add(MenuNode::Separator()); break;
        case K::Predefined:
          switch (item.predefined) {
            // Building About can fail, and a failure aborts the whole bar.
            case PredefinedItem::About: {
              auto about = about_menu_item(host);
              if (!about) return Err(about.error());
              add(std::move(*about));
              break;
            }
            // Hide gets the product name in its label.
            case PredefinedItem::Hide: add(MenuNode::Predefined(PredefinedItem::Hide, "Hide GlimWade")); break;
            // Not part of this desktop's application menus.
            case PredefinedItem::Services:
            // Trace for the app menu: About, separator, Settings, separator, Services (dropped),
            // separator (dropped by add because the last child is a separator), Hide, HideOthers
            // and ShowAll (dropped), separator, Quit.
            case PredefinedItem::HideOthers:
            case PredefinedItem::ShowAll: break;
            default: add(MenuNode::Predefined(item.predefined)); break;
          }
          break;
        case K::OpenRecent:
          // The placeholder keeps the submenu non-empty until the first poll fills it.
          add(MenuNode::Submenu(kRecentSubmenu, "Open Recent", {recent_placeholder()}));
          break;
        case K::Submenu: {
          MenuNode inner = MenuNode::Submenu(item.id, item.label);
          for (const auto& child : item.children)
            if (child.plain()) inner.children.push_back(item_node(child));
          add(std::move(inner));
          break;
        }
        default: break;
      }
    }
    bar.push_back(std::move(sub));
  }
  return bar;
}

Status install_menu_bar(platform::WindowHost& host) {
  // If building or setting the bar fails, no Recent state is registered. The state records its
  // submenu id only after the bar holding that submenu has been set.
  auto nodes = menu_bar_nodes(host, menu_with_updates());
  if (!nodes) return Err(nodes.error());
  if (auto set = host.menu().set_menu_bar(*nodes); !set) return set;
  host.manage_state(std::make_shared<menu::Recent>());
  if (auto recent = host.state<menu::Recent>()) {
    auto g = recent->state.lock();
    if (!g.poisoned()) g->submenu = kRecentSubmenu;
  }
  // The handler keeps a reference to host, which must outlive the menu.
  host.menu().on_menu_event([&host](const std::string& id) { handle_menu_event(host, id); });
  return {};
}

// ---- Page actions ----------------------------------------------------------------

std::string key_press_body(std::string_view key, std::string_view code, bool meta, bool shift) {
  // ctrlKey is always false. bubbles lets page-level listeners receive the event, and composed
  // lets it cross shadow roots.
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  return "var t=document.activeElement||document.body;t.dispatchEvent(new KeyboardEvent('keydown',{key:'" +
         std::string(key) + "',code:'" + std::string(code) + "',metaKey:" + flag(meta) + ",ctrlKey:false,shiftKey:" +
         flag(shift) + ",bubbles:true,cancelable:true,composed:true}));";
}

std::string edit_command_body(std::string_view command, std::string_view page_id) {
  // With focus in a text-entry control (contenteditable, a textarea, or an input whose type is not
  // button-like or non-text), editing goes through execCommand. Anywhere else the page gets
  // studio:command with page_id; for example Select All on a focused button sends id 'edit.all'.
  return "var a=document.activeElement;var t=a&&(a.isContentEditable||a.tagName==='TEXTAREA'||(a.tagName==='INPUT'&&!/"
         "^(checkbox|radio|button|submit|reset|range|color|file|image|hidden)$/i.test(a.type)));if(t){document."
         "execCommand('" +
         std::string(command) + "');}else{window.dispatchEvent(new CustomEvent('studio:command',{detail:{id:'" +
         std::string(page_id) + "'}}));}";
}

std::optional<std::string> menu_page_action(const MenuItemSpec& item) {
  // Only the three script kinds produce an action; other kinds return none, and handle_menu_event
  // runs nothing for them.
  switch (item.kind) {
    case K::PageScript: return wrap(item.script);
    case K::KeyPress: return wrap(key_press_body(item.key, item.code, item.meta, item.shift));
    case K::EditCommand: return wrap(edit_command_body(item.command, item.page_id));
    default: return std::nullopt;
  }
}

void run_page_action(platform::WindowHost& host, const std::string& script) {
  // A hidden main window is brought forward first. When visibility cannot be read, the script
  // still runs without raising the window.
  if (!host.has_window(kMain)) return;
  auto visible = host.is_visible(kMain);
  if (visible && !*visible) bring_window_forward(host, kMain);
  (void)host.eval_script(kMain, script);
}

// ---- Menu events and the Settings window --------------------------------------

std::optional<uint64_t> parse_recent_index(std::string_view id) {
  // Accepts recent.<digits> with an optional '+'. For example recent.3 and recent.+3 give 3, while
  // recent. and recent.3a give none.
  constexpr std::string_view prefix = "recent.";
  if (!starts_with(id, prefix)) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Overflow is checked before multiplying. With n = 1844674407370955161 and d = 6, (UINT64_MAX
    // - 6) / 10 is 1844674407370955160, so n is larger and the id is refused; with d = 5 it is
    // accepted as UINT64_MAX.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string settings_init_script(const std::optional<std::string>& section, bool check) {
  // Runs before the page loads in a new Settings window. For example check-updates gives
  // window.__GLIMWADE_SETTINGS_OPEN={section:'updates',check:true};
  return "window.__GLIMWADE_SETTINGS_OPEN={section:" + section_literal(section) +
         ",check:" + (check ? "true" : "false") + "};";
}

std::string settings_open_script(const std::optional<std::string>& section, bool check) {
  // Used for a Settings window that already exists. The && makes it do nothing while the page has
  // not defined glimwadeSettings.
  return "window.glimwadeSettings && window.glimwadeSettings.open(" + section_literal(section) + ", " +
         (check ? "true" : "false") + ")";
}

void open_settings_window(platform::WindowHost& host, const std::optional<std::string>& section, bool check) {
  // An open window is reused. It is told which section to show, then unminimized, shown and
  // focused, and each result is ignored.
  if (host.has_window(kSettings)) {
    (void)host.eval_script(kSettings, settings_open_script(section, check));
    (void)host.unminimize(kSettings);
    (void)host.show(kSettings);
    (void)host.set_focus(kSettings);
    return;
  }
  platform::WindowSpec spec;
  spec.label = kSettings;
  spec.url = platform::WindowUrl::App("settings.html");
  spec.title = "Settings";
  spec.inner_size = {760, 540};
  spec.initialization_script = settings_init_script(section, check);
  // Navigation and new-window requests from Settings go through these two filters.
  spec.on_navigation = [](const std::string& url) { return allow_settings_navigation(url); };
  spec.on_new_window = [](const std::string& url) { return handle_settings_new_window(url); };
  if (auto made = host.create_window(spec); !made) {
    eprintln("could not open Settings: " + made.error());
    return;
  }
  (void)host.set_focus(kSettings);
}

void handle_menu_event(platform::WindowHost& host, const std::string& id) {
  // Ids with a native effect are matched here first; any other id falls through to the description
  // and its page script.
  if (id == "settings") return open_settings_window(host, std::nullopt, false);
  if (id == "update-found") return open_settings_window(host, std::string("updates"), false);
  if (id == "check-updates") return open_settings_window(host, std::string("updates"), true);
  if (id == "app.quit") return quit::request_quit(host);
  if (id == "window.main") {
    if (host.has_window(kMain)) bring_window_forward(host, kMain);
    return;
  }
  if (id == "help.contact") return platform::open_with_system(std::string("mailto:") + kSupportAddress);
  if (id == "help.website") return platform::open_with_system(kProductWebsite);
  if (id == "restart-engine") {
    // The host is captured by pointer so the task can use it after this call returns.
    platform::WindowHost* h = &host;
    (void)platform::TaskRuntime::instance().spawn([h] { restart_engine_from_menu(*h); });
    return;
  }
  if (id == "help.engine-log") return show_engine_log(host);
  if (id == "help.diagnostics") {
    // The text is gathered on the calling thread; only the copy runs on the detached thread.
    std::string text = diagnostic_text(host);
    platform::WindowHost* h = &host;
    std::thread([h, text = std::move(text)]() mutable { copy_diagnostics_from_menu(*h, std::move(text)); }).detach();
    return;
  }
  // Tested before the description lookup, because recent.<n> ids are made at run time and are not
  // in menu_spec.
  if (starts_with(id, "recent.")) return open_recent_item(host, id);
  auto item = find_menu_item(id, menu_with_updates());
  if (!item) return;
  if (auto script = menu_page_action(*item)) run_page_action(host, *script);
}

// ---- Open Recent ------------------------------------------------------------------

std::optional<RecentRecord> recent_entry_from_project(const nlohmann::json& project) {
  // Returns none for anything that is not an object with a non-blank string root, or that is
  // flagged current or missing. Only a JSON true counts as a flag.
  if (!project.is_object()) return std::nullopt;
  auto root_it = project.find("root");
  if (root_it == project.end() || !root_it->is_string()) return std::nullopt;
  std::string root(trim_unicode(root_it->get_ref<const std::string&>()));
  if (root.empty()) return std::nullopt;
  auto is_true = [&project](const char* key) {
    auto it = project.find(key);
    return it != project.end() && it->is_boolean() && it->get<bool>();
  };
  if (is_true("current") || is_true("missing")) return std::nullopt;

  std::string name;
  auto name_it = project.find("name");
  if (name_it != project.end() && name_it->is_string()) name = join_words(name_it->get_ref<const std::string&>());
  // With no usable name, the name is the last path segment of root, with trailing slashes of
  // either kind dropped first. So /home/a/site/ gives site and C:\w\blog gives blog.
  if (name.empty()) {
    std::string_view r = root;
    while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.remove_suffix(1);
    size_t cut = r.find_last_of("/\\");
    name = std::string(cut == std::string_view::npos ? r : r.substr(cut + 1));
  }
  RecentRecord record;
  record.root = std::move(root);
  // The length cut applies to both a given name and a derived one.
  record.name = cut_name(name);
  auto last_it = project.find("lastOpened");
  if (last_it != project.end() && last_it->is_string()) record.last_opened = last_it->get<std::string>();
  return record;
}

void sort_recent_entries(std::vector<RecentRecord>& records) {
  // Newest first by comparing last_opened values, then by name. stable_sort keeps the engine's
  // order when both are equal.
  std::stable_sort(records.begin(), records.end(), [](const RecentRecord& a, const RecentRecord& b) {
    if (a.last_opened != b.last_opened) return a.last_opened > b.last_opened;
    return a.name < b.name;
  });
}

std::optional<std::vector<RecentEntry>> recent_entries_from_body(std::string_view body) {
  // Unparseable JSON gives none, so the menu keeps what it shows. Valid JSON without a projects
  // array gives an empty list, which brings back the placeholder.
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  std::vector<RecentRecord> records;
  if (value.is_object()) {
    auto it = value.find("projects");
    if (it != value.end() && it->is_array())
      for (const auto& project : *it)
        if (auto record = recent_entry_from_project(project)) records.push_back(std::move(*record));
  }
  sort_recent_entries(records);
  std::vector<RecentEntry> entries;
  for (auto& record : records) {
    // A duplicate root is dropped only when it sorts next to an earlier one. The cap is checked
    // after that, so a skipped duplicate never uses up a place.
    if (!entries.empty() && entries.back().root == record.root) continue;
    if (entries.size() == kRecentMax) break;
    entries.push_back(RecentEntry{std::move(record.root), std::move(record.name)});
  }
  return entries;
}

Status rebuild_recent_menu(platform::WindowHost& host, const std::string& submenu,
                           const std::vector<RecentEntry>& entries) {
  auto& menu = host.menu();
  // The first failure stops the rebuild and is returned.
  if (auto cleared = menu.clear(submenu); !cleared) return cleared;
  if (entries.empty()) return menu.append(submenu, recent_placeholder());
  for (size_t i = 0; i < entries.size(); ++i) {
    // The id is the entry's position in the list; open_recent_item reads that index back from
    // shown.
    if (auto added = menu.append(submenu, MenuNode::Item("recent." + std::to_string(i), entries[i].name, true));
        !added)
      return added;
  }
  return {};
}

void apply_recent_entries(platform::WindowHost& host, const std::vector<RecentEntry>& entries) {
  auto recent = host.state<menu::Recent>();
  if (!recent) return;
  // Only polls take this lock, and they may wait for the main thread while
  // holding it; the main thread takes `state` alone, briefly.
  auto serial = recent->poll.lock();
  // Holding poll for the whole update keeps two polls from rebuilding the submenu at once.
  std::optional<std::string> submenu;
  {
    auto g = recent->state.lock();
    if (g.poisoned()) return;
    // An unchanged list needs no rebuild.
    if (g->shown && *g->shown == entries) return;
    submenu = g->submenu;
  }
  // Without a submenu id, only shown is recorded.
  if (submenu) {
    if (auto rebuilt = rebuild_recent_menu(host, *submenu, entries); !rebuilt) {
      eprintln("open recent: " + rebuilt.error());
      return;
    }
  }
  // shown is updated only after a successful rebuild. A failed one still differs on the next poll
  // and is retried.
  auto g = recent->state.lock();
  if (g.poisoned()) return;
  g->shown = entries;
}

void poll_recent_projects(platform::WindowHost& host, uint16_t port) {
  auto reply = local_http_get(port, "/api/projects");
  // No reply, or any status other than 200, leaves the menu as it is.
  if (!reply || reply->status != 200) return;
  auto entries = recent_entries_from_body(reply->body);
  if (!entries) return;
  apply_recent_entries(host, *entries);
}

std::optional<platform::Task<void>> refresh_recent_projects(platform::WindowHost& host) {
  // Without app state or an engine port there is nothing to poll, so no task is made.
  if (!host.state<AppState>()) return std::nullopt;
  auto port = engine_port(host);
  if (!port) return std::nullopt;
  platform::WindowHost* h = &host;
  uint16_t p = *port;
  // The poll runs through spawn_blocking; the task is returned so the caller can wait for it.
  return platform::TaskRuntime::instance().spawn_blocking([h, p] { poll_recent_projects(*h, p); });
}

std::string open_recent_script(const RecentEntry& entry) {
  // Both values are embedded as JSON strings; one that cannot be encoded becomes an empty string.
  std::string root = strict_json_literal(entry.root).value_or("\"\"");
  std::string name = entry.name;
  const std::string ellipsis = kEllipsis;
  while (ends_with(name, ellipsis)) name.resize(name.size() - ellipsis.size());
  std::string name_literal = strict_json_literal(name).value_or("\"\"");
  // The script presses meta+O as Open Project does, types the name into #proj-find and fires input
  // so the list filters. It then sends pointermove to the button whose data-root equals root and
  // refocuses the field. Without #proj-find it stops after the key press.
  return "(function(){var root=" + root + ",name=" + name_literal + ";" + key_press_body("o", "KeyO", true, false) +
         "var f=document.getElementById('proj-find');if(!f)return;f.value=name;f.dispatchEvent(new "
         "Event('input',{bubbles:true}));var r=[].slice.call(document.querySelectorAll('#proj-list "
         "[data-root]')).filter(function(b){return b.dataset.root===root;})[0];if(r)r.dispatchEvent(new "
         "PointerEvent('pointermove',{bubbles:true}));f.focus({preventScroll:true});})()";
}

}  // namespace glimwade
