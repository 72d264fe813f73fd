// Open Recent: polling the engine's project list and rebuilding the submenu.
#include "menu/open_recent.h"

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
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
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

constexpr const char* kEllipsis = "\u2026";


// A JSON string literal; none when the text cannot be encoded.
std::optional<std::string> strict_json_literal(const std::string& text) {
  // dump() with its default strict handler throws on invalid UTF-8. That case yields none here
  // instead of an exception.
  try {
    return nlohmann::json(text).dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The words of a text (separated by Unicode white space) joined by single spaces.
std::string join_words(std::string_view text) {
  std::string out;
  for (std::string_view word : unicode_words(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// The first `max` Unicode scalar values and "…" when the text is longer.
std::string cut_name(const std::string& name) {
  // count is the number of scalar values so far, and i is their byte length. With kRecentNameMax
  // at 60, a 61-character name keeps its first 60 characters plus the ellipsis.
  size_t count = 0, i = 0;
  while (i < name.size()) {
    if (count == kRecentNameMax) return name.substr(0, i) + kEllipsis;
    i += utf8_sequence_length(static_cast<unsigned char>(name[i]));
    ++count;
  }
  return name;
}

}  // namespace

// ---- Open Recent ------------------------------------------------------------------

std::optional<RecentRecord> recent_entry_from_project(const nlohmann::json& project) {
  if (!project.is_object()) return std::nullopt;
  auto root_it = project.find("root");
  if (root_it == project.end() || !root_it->is_string()) return std::nullopt;
  // The root is trimmed before use, so a root made only of white space drops the project.
  std::string root(trim_unicode(root_it->get_ref<const std::string&>()));
  if (root.empty()) return std::nullopt;
  auto is_true = [&project](const char* key) {
    auto it = project.find(key);
    return it != project.end() && it->is_boolean() && it->get<bool>();
  };
  // The open project and projects flagged missing are left out of the list.
  if (is_true("current") || is_true("missing")) return std::nullopt;

  std::string name;
  auto name_it = project.find("name");
  if (name_it != project.end() && name_it->is_string()) name = join_words(name_it->get_ref<const std::string&>());
  // If there is no usable name, the last path component is used after trailing separators are
  // stripped. For example, "/a/proj/" gives "proj", and "C:\\x\\y" gives "y".
  if (name.empty()) {
    std::string_view r = root;
    while (!r.empty() && (r.back() == '/' || r.back() == '\\')) r.remove_suffix(1);
    size_t cut = r.find_last_of("/\\");
    name = std::string(cut == std::string_view::npos ? r : r.substr(cut + 1));
  }
  RecentRecord record;
  record.root = std::move(root);
  record.name = cut_name(name);
  auto last_it = project.find("lastOpened");
  if (last_it != project.end() && last_it->is_string()) record.last_opened = last_it->get<std::string>();
  return record;
}

void sort_recent_entries(std::vector<RecentRecord>& records) {
  // Newest lastOpened string first. Equal strings, including two missing ones, fall back to name
  // order, and stable_sort keeps the input order among full ties.
  std::stable_sort(records.begin(), records.end(), [](const RecentRecord& a, const RecentRecord& b) {
    if (a.last_opened != b.last_opened) return a.last_opened > b.last_opened;
    return a.name < b.name;
  });
}

std::optional<std::vector<RecentEntry>> recent_entries_from_body(std::string_view body) {
  // Parsing with exceptions off: malformed text gives a discarded value and none. Valid JSON
  // without a "projects" array gives an empty list.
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
    // A record is skipped when its root equals the root of the entry just added.
    if (!entries.empty() && entries.back().root == record.root) continue;
    // At most kRecentMax (8) entries are kept, taken from the head of the sorted list.
    if (entries.size() == kRecentMax) break;
    entries.push_back(RecentEntry{std::move(record.root), std::move(record.name)});
  }
  return entries;
}

Status rebuild_recent_menu(platform::WindowHost& host, const std::string& submenu,
                           const std::vector<RecentEntry>& entries) {
  auto& menu = host.menu();
  if (auto cleared = menu.clear(submenu); !cleared) return cleared;
  // An empty list leaves only the disabled placeholder, after the clear above.
  if (entries.empty()) return menu.append(submenu, recent_placeholder());
  for (size_t i = 0; i < entries.size(); ++i) {
    // Item ids are the positions in `entries`. open_recent_item resolves them against `shown`,
    // which is stored only after this rebuild succeeds.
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
  std::optional<std::string> submenu;
  {
    auto g = recent->state.lock();
    if (g.poisoned()) return;
    // An unchanged list returns early, so repeated polls do not rebuild the submenu.
    if (g->shown && *g->shown == entries) return;
    submenu = g->submenu;
  }
  // Without a registered submenu, the list is still stored, so clicks and later comparisons see
  // it.
  if (submenu) {
    if (auto rebuilt = rebuild_recent_menu(host, *submenu, entries); !rebuilt) {
      eprintln("open recent: " + rebuilt.error());
      return;
    }
  }
  // `state` is taken again only to store, while `poll` is still held, so no other poll can slip in
  // between the rebuild and the store.
  auto g = recent->state.lock();
  if (g.poisoned()) return;
  g->shown = entries;
}

void poll_recent_projects(platform::WindowHost& host, uint16_t port) {
  auto reply = local_http_get(port, "/api/projects");
  // Any failed request or non-200 reply leaves the menu and the stored list as they are.
  if (!reply || reply->status != 200) return;
  auto entries = recent_entries_from_body(reply->body);
  if (!entries) return;
  apply_recent_entries(host, *entries);
}

std::optional<platform::Task<void>> refresh_recent_projects(platform::WindowHost& host) {
  // Without AppState or an engine port, no poll is started and none is returned.
  if (!host.state<AppState>()) return std::nullopt;
  auto port = engine_port(host);
  if (!port) return std::nullopt;
  platform::WindowHost* h = &host;
  uint16_t p = *port;
  return platform::TaskRuntime::instance().spawn_blocking([h, p] { poll_recent_projects(*h, p); });
}

std::string open_recent_script(const RecentEntry& entry) {
  // If encoding fails, the root falls back to an empty literal, which matches no data-root button
  // that has a non-empty root.
  std::string root = strict_json_literal(entry.root).value_or("\"\"");
  std::string name = entry.name;
  const std::string ellipsis = kEllipsis;
  while (ends_with(name, ellipsis)) name.resize(name.size() - ellipsis.size());
  // The ellipsis added by cut_name is stripped, so the find box receives the shortened name as a
  // prefix and not a text that ends in the ellipsis.
  std::string name_literal = strict_json_literal(name).value_or("\"\"");
  // The script sends the synthetic Meta+O key press, then fills proj-find and fires input so the
  // list filters. It then sends pointermove to the button whose data-root equals root and focuses
  // the find box.
  return "(function(){var root=" + root + ",name=" + name_literal + ";" + key_press_body("o", "KeyO", true, false) +
         "var f=document.getElementById('proj-find');if(!f)return;f.value=name;f.dispatchEvent(new "
         "Event('input',{bubbles:true}));var r=[].slice.call(document.querySelectorAll('#proj-list "
         "[data-root]')).filter(function(b){return b.dataset.root===root;})[0];if(r)r.dispatchEvent(new "
         "PointerEvent('pointermove',{bubbles:true}));f.focus({preventScroll:true});})()";
}


// The disabled "recent.none" item has no "recent.<n>" digits, so parse_recent_index rejects it
// even if it is clicked.
MenuNode recent_placeholder() { return MenuNode::Item("recent.none", "No Recent Projects", false); }

}  // namespace glimwade
