#pragma once
// The menu bar: its one constant description, how it is handed to the host,
// and the page actions its items run in the main window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/task_runtime.h"
#include "platform/window_host.h"
#include "util/result.h"
#include "util/sync.h"

namespace glimwade {


// Build-time constants of the maker.
inline constexpr const char* kMakerDomain = "corvanel.ch";
inline constexpr const char* kProductWebsite = "https://glimwade.app";  // the support mailbox is kSupportAddress
inline constexpr const char* kFontCredit = "Fonts: Manrope and IBM Plex Mono, both under the SIL Open Font License.";

// ---- The description -------------------------------------------------------------

enum class MenuItemKind {
  // The plain kinds: shown as ordinary items with id, label and accelerator.
  OpenSettings, RestartEngine, ShowEngineLog, ContactSupport, OpenWebsite, CopyDiagnostics,
  ShowMainWindow, CheckUpdates, PageScript, KeyPress, EditCommand, Quit,
  // The others.
  Separator, Predefined, OpenRecent, Submenu,
};

struct MenuItemSpec {
  MenuItemKind kind = MenuItemKind::Separator;
  std::string id;           // plain kinds and Submenu
  std::string label;        // plain kinds; Submenu: its title
  std::string accelerator;  // plain kinds; empty for none
  std::string script;       // PageScript: the body
  std::string key, code;    // KeyPress
  bool meta = false, shift = false;
  std::string command, page_id;  // EditCommand
  platform::PredefinedItem predefined = platform::PredefinedItem::Separator;
  std::vector<MenuItemSpec> children;  // Submenu

  bool plain() const { return kind < MenuItemKind::Separator; }
};

struct MenuSpec {
  std::string title;
  std::vector<MenuItemSpec> items;
};

// The six menus; `with_updates` adds "Check for Updates…" after About.
std::vector<MenuSpec> menu_spec(bool with_updates);
// Submenu entries replaced in place by their (flattened) children.
std::vector<MenuItemSpec> flatten_menu_items(const std::vector<MenuItemSpec>& items);
// The first plain item with this id, menu by menu.
std::optional<MenuItemSpec> find_menu_item(std::string_view id, bool with_updates);
// Whether this build has updates (its feed address, trimmed, is usable).
bool menu_with_updates();

// The predefined About item with its metadata.
Result<platform::MenuNode> about_menu_item(platform::WindowHost& host);

// The menus as the host's nodes. Items the desktop does not have
// (Services, Hide Others, Show All) are left out, together with a
// separator they would leave doubled. Open Recent holds its placeholder.
Result<std::vector<platform::MenuNode>> menu_bar_nodes(platform::WindowHost& host, bool with_updates);
// Builds and installs the menu bar, registers menu::Recent with the Open
// Recent submenu, and registers handle_menu_event.
Status install_menu_bar(platform::WindowHost& host);

// ---- Page actions ----------------------------------------------------------------

// The synthetic key-press body (unwrapped).
std::string key_press_body(std::string_view key, std::string_view code, bool meta, bool shift);
std::string edit_command_body(std::string_view command, std::string_view page_id);
// The wrapped script of a PageScript, KeyPress or EditCommand item.
std::optional<std::string> menu_page_action(const MenuItemSpec& item);
// Runs a page action in the main window, bringing it forward when hidden.
void run_page_action(platform::WindowHost& host, const std::string& script);


}  // namespace glimwade
