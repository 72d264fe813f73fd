// The menu bar's description, its host nodes, and the page actions of its items.
#include "menu/menu_bar.h"

#include <algorithm>
#include <sys/stat.h>
#include <thread>

#include "engine/app_state.h"
#include "build_config.h"
#include "store/config.h"
#include "engine/diagnostics.h"
#include "engine/engine.h"
#include "engine/local_http.h"
#include "shell/pages.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "platform/open_external.h"
#include "shell/quit.h"
#include "util/unicode_words.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"
#include "shell/window_state.h"

namespace glimwade {
namespace {

using platform::MenuNode;
using platform::PredefinedItem;

using K = MenuItemKind;


// Spec whose behaviour follows from its kind alone; the accelerator stays empty when omitted.
MenuItemSpec plain(K kind, std::string id, std::string label, std::string accel = "") {
  MenuItemSpec s;
  s.kind = kind;
  s.id = std::move(id);
  s.label = std::move(label);
  s.accelerator = std::move(accel);
  return s;
}
MenuItemSpec separator() { return MenuItemSpec{}; }
// Host-supplied item; menu_bar_nodes decides for each kind whether it appears.
MenuItemSpec predefined(PredefinedItem p) {
  MenuItemSpec s;
  s.kind = K::Predefined;
  s.predefined = p;
  return s;
}
// Holds only a statement body; menu_page_action wraps it before running.
MenuItemSpec page_script(std::string id, std::string label, std::string script, std::string accel = "") {
  MenuItemSpec s = plain(K::PageScript, std::move(id), std::move(label), std::move(accel));
  s.script = std::move(script);
  return s;
}
// Meta pressed and Shift not, so the keydown matches the shortcut it stands in for.
MenuItemSpec key_press(std::string id, std::string label, std::string key, std::string code, std::string accel) {
  MenuItemSpec s = plain(K::KeyPress, std::move(id), std::move(label), std::move(accel));
  s.key = std::move(key);
  s.code = std::move(code);
  s.meta = true;
  s.shift = false;
  return s;
}
// command is used when a text control has focus; page_id goes out in the studio:command event
// otherwise.
MenuItemSpec edit_command(std::string id, std::string label, std::string command, std::string page_id,
                          std::string accel) {
  MenuItemSpec s = plain(K::EditCommand, std::move(id), std::move(label), std::move(accel));
  s.command = std::move(command);
  s.page_id = std::move(page_id);
  return s;
}
// view goes into a single-quoted script string unescaped, so only plain words such as 'library'
// fit.
MenuItemSpec set_view(std::string id, std::string label, const std::string& view) {
  return page_script(std::move(id), std::move(label),
                     "var F=window.GW;if(F&&typeof F.setView==='function')F.setView('" + view + "');");
}

// A function wrapper keeps each script's var names local to one run.
std::string wrap(const std::string& body) { return "(function(){" + body + "})()"; }

}  // namespace

// ---- The description -------------------------------------------------------------

std::vector<MenuSpec> menu_spec(bool with_updates) {
  // Menus and items appear in this order. find_menu_item looks clicked ids up here again, so ids
  // must stay in step with the dispatcher.
  std::vector<MenuSpec> menus;

  MenuSpec app{"GlimWade", {}};
  app.items.push_back(predefined(PredefinedItem::About));
  // Present only when an update feed is usable.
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
  // Has no id or label of its own; menu_bar_nodes turns it into the kRecentSubmenu submenu with a
  // placeholder.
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
  window.items.push_back(plain(K::ShowMainWindow, "window.main", "GlimWade"));
  menus.push_back(std::move(window));

  MenuSpec help{"Help", {}};
  help.items.push_back(plain(K::OpenWebsite, "help.website", "GlimWade Website"));
  help.items.push_back(plain(K::ContactSupport, "help.contact", "Contact Support\u2026"));
  help.items.push_back(separator());
  // Nested items must be plain, because menu_bar_nodes drops any others.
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
  // Recursive, so submenus at any depth give their leaves in order.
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
  // Rebuilds the description on every call; items whose plain() is false never match.
  for (const auto& menu : menu_spec(with_updates))
    for (const auto& item : flatten_menu_items(menu.items))
      if (item.plain() && item.id == id) return item;
  return std::nullopt;
}

// build::kUpdateFeed is trimmed before the check.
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
  // Every plain item is enabled, and its spec id is what a click reports.
  auto item_node = [](const MenuItemSpec& s) { return MenuNode::Item(s.id, s.label, true, s.accelerator); };
  std::vector<MenuNode> bar;
  for (const auto& menu : menu_spec(with_updates)) {
    // Each top menu gets an empty id, and Help and Window are flagged by exact title.
    MenuNode sub = MenuNode::Submenu("", menu.title);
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
            case PredefinedItem::About: {
              auto about = about_menu_item(host);
              // Failing to build About aborts the whole bar.
              if (!about) return Err(about.error());
              add(std::move(*about));
              break;
            }
            case PredefinedItem::Hide: add(MenuNode::Predefined(PredefinedItem::Hide, "Hide GlimWade")); break;
            // Not part of this desktop's application menus.
            case PredefinedItem::Services:
            // Services, HideOthers and ShowAll are dropped. The separators around Services then
            // collapse into one through add.
            case PredefinedItem::HideOthers:
            case PredefinedItem::ShowAll: break;
            default: add(MenuNode::Predefined(item.predefined)); break;
          }
          break;
        case K::OpenRecent:
          // Starts with the placeholder until the recent list is first rebuilt.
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
  // Nothing is registered if building or setting the bar fails.
  auto nodes = menu_bar_nodes(host, menu_with_updates());
  if (!nodes) return Err(nodes.error());
  if (auto set = host.menu().set_menu_bar(*nodes); !set) return set;
  // The Recent state learns its submenu id only after the bar holding that submenu is set.
  host.manage_state(std::make_shared<menu::Recent>());
  if (auto recent = host.state<menu::Recent>()) {
    auto g = recent->state.lock();
    if (!g.poisoned()) g->submenu = kRecentSubmenu;
  }
  // host is captured by reference and must outlive the menu.
  host.menu().on_menu_event([&host](const std::string& id) { handle_menu_event(host, id); });
  return {};
}

// ---- Page actions ----------------------------------------------------------------

std::string key_press_body(std::string_view key, std::string_view code, bool meta, bool shift) {
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  // Dispatched on the focused element, or the body when nothing has focus, with ctrlKey false.
  // bubbles and composed let page listeners and shadow roots receive it.
  return "var t=document.activeElement||document.body;t.dispatchEvent(new KeyboardEvent('keydown',{key:'" +
         std::string(key) + "',code:'" + std::string(code) + "',metaKey:" + flag(meta) + ",ctrlKey:false,shiftKey:" +
         flag(shift) + ",bubbles:true,cancelable:true,composed:true}));";
}

std::string edit_command_body(std::string_view command, std::string_view page_id) {
  // Focus in a text-entry control uses execCommand; otherwise studio:command carries page_id. For
  // example, Undo with no text field focused sends 'edit.undo'.
  return "var a=document.activeElement;var t=a&&(a.isContentEditable||a.tagName==='TEXTAREA'||(a.tagName==='INPUT'&&!/"
         "^(checkbox|radio|button|submit|reset|range|color|file|image|hidden)$/i.test(a.type)));if(t){document."
         "execCommand('" +
         std::string(command) + "');}else{window.dispatchEvent(new CustomEvent('studio:command',{detail:{id:'" +
         std::string(page_id) + "'}}));}";
}

std::optional<std::string> menu_page_action(const MenuItemSpec& item) {
  // Only the three script kinds give a script; the rest return none.
  switch (item.kind) {
    case K::PageScript: return wrap(item.script);
    case K::KeyPress: return wrap(key_press_body(item.key, item.code, item.meta, item.shift));
    case K::EditCommand: return wrap(edit_command_body(item.command, item.page_id));
    default: return std::nullopt;
  }
}

void run_page_action(platform::WindowHost& host, const std::string& script) {
  // With no main window nothing runs. A hidden window is raised first, and when visibility cannot
  // be read the script still runs.
  if (!host.has_window(platform::kMainWindow)) return;
  auto visible = host.is_visible(platform::kMainWindow);
  if (visible && !*visible) bring_window_forward(host, platform::kMainWindow);
  (void)host.eval_script(platform::kMainWindow, script);
}


}  // namespace glimwade
