// The menu-event handler and the Settings window.
#include "menu/menu_events.h"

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

// Label of the Settings window, passed to every host call that addresses it.
constexpr const char* kSettings = "settings";


// The section as a script literal: null, or a single-quoted string ('updates').
// The JSON encoder does the escaping (ASCII only); its double quotes are then
// swapped for single ones.
std::string section_literal(const std::optional<std::string>& section) {
  if (!section) return "null";
  const std::string json = nlohmann::json(*section).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out = "'";
  // Starting at 1 and stopping before the last byte drops JSON's surrounding double quotes.
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    // An escape pair is copied whole, and ++i skips its second byte. \" becomes a bare ", which
    // needs no escape inside single quotes. So a"b, encoded as "a\"b", comes out as 'a"b'.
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


void show_engine_log(platform::WindowHost& host) {
  auto dir = engine_log_dir(host);
  if (!dir) {
    eprintln("no log folder: " + dir.error());
    return;
  }
  // The folder is created first so that the fallback below has a folder to open even before any
  // log has been written.
  if (auto made = create_dir_all(*dir); !made) {
    eprintln("cannot create the log folder: " + made.error());
    return;
  }
  const std::string log = join_path(*dir, "engine.log");
  struct stat st {};
  // If engine.log exists as a regular file, it is revealed in the file manager. Otherwise the
  // folder itself is opened.
  if (::stat(log.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The file manager is asked over the session bus, which may take a
    // moment: never on the main thread.
    std::thread([log] {
      if (auto shown = platform::reveal_in_file_manager(log); !shown)
        eprintln("could not show the engine log with the file manager: " + shown.error());
    }).detach();
  } else {
    platform::open_with_system(*dir);
  }
}

void open_recent_item(platform::WindowHost& host, std::string_view id) {
  auto index = parse_recent_index(id);
  if (!index) return;
  auto recent = host.state<menu::Recent>();
  if (!recent) return;
  std::optional<RecentEntry> entry;
  {
    auto g = recent->state.lock();
    // The index is checked against the list last shown, so a click on an item beyond it does
    // nothing. A poisoned lock also does nothing.
    if (g.poisoned() || !g->shown || *index >= g->shown->size()) return;
    // The entry is copied under the lock and the script runs after the lock is released, so a page
    // action never runs while `state` is held.
    entry = (*g->shown)[*index];
  }
  run_page_action(host, open_recent_script(*entry));
}


}  // namespace

// ---- Menu events and the Settings window --------------------------------------

std::optional<uint64_t> parse_recent_index(std::string_view id) {
  // For example, "recent.+12" gives 12, while "recent.", "recent.+" and "recent.1a" give none.
  constexpr std::string_view prefix = "recent.";
  if (!starts_with(id, prefix)) return std::nullopt;
  std::string_view digits = id.substr(prefix.size());
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // The overflow check runs before each step: n*10+d fits only while n <= (UINT64_MAX-d)/10, so
    // a twenty-one-digit index gives none instead of wrapping.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Used when the window is created: the page finds the requested section and check flag in this
// global.
std::string settings_init_script(const std::optional<std::string>& section, bool check) {
  return "window.__GLIMWADE_SETTINGS_OPEN={section:" + section_literal(section) +
         ",check:" + (check ? "true" : "false") + "};";
}

// Used for a window that already exists. It does nothing when the page has not yet defined
// glimwadeSettings.
std::string settings_open_script(const std::optional<std::string>& section, bool check) {
  return "window.glimwadeSettings && window.glimwadeSettings.open(" + section_literal(section) + ", " +
         (check ? "true" : "false") + ")";
}

void open_settings_window(platform::WindowHost& host, const std::optional<std::string>& section, bool check) {
  // An open Settings window is reused and brought forward instead of being created a second time.
  // The results of these calls are ignored.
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
  spec.min_inner_size = kSettingsMinSize;
  spec.initialization_script = settings_init_script(section, check);
  // A preferences window: the application's shortcuts, no menu bar.
  spec.menu_bar = false;
  spec.on_navigation = [](const std::string& url) { return allow_settings_navigation(url); };
  spec.on_new_window = [](const std::string& url) { return handle_settings_new_window(url); };
  if (auto made = host.create_window(spec); !made) {
    eprintln("could not open Settings: " + made.error());
    return;
  }
  (void)host.set_focus(kSettings);
}

// Fixed ids are matched first, then "recent." ids. Anything else is looked up in the menu spec,
// and an id with no plain item or page action is ignored.
void handle_menu_event(platform::WindowHost& host, const std::string& id) {
  if (id == "settings") return open_settings_window(host, std::nullopt, false);
  if (id == "update-found") return open_settings_window(host, std::string("updates"), false);
  if (id == "check-updates") return open_settings_window(host, std::string("updates"), true);
  if (id == "app.quit") return quit::request_quit(host);
  if (id == "window.main") {
    if (host.has_window(platform::kMainWindow)) bring_window_forward(host, platform::kMainWindow);
    return;
  }
  if (id == "help.contact") return platform::open_with_system(std::string("mailto:") + kSupportAddress);
  if (id == "help.website") return platform::open_with_system(kProductWebsite);
  if (id == "restart-engine") {
    platform::WindowHost* h = &host;
    (void)platform::TaskRuntime::instance().spawn([h] { restart_engine_from_menu(*h); });
    return;
  }
  if (id == "help.engine-log") return show_engine_log(host);
  if (id == "help.diagnostics") {
    // The diagnostic text is built on the calling thread. Only the copy step runs on the detached
    // thread, which receives the text by move.
    std::string text = diagnostic_text(host);
    platform::WindowHost* h = &host;
    std::thread([h, text = std::move(text)]() mutable { copy_diagnostics_from_menu(*h, std::move(text)); }).detach();
    return;
  }
  if (starts_with(id, "recent.")) return open_recent_item(host, id);
  // Passing the same update flag used for the menu spec makes the update item part of the lookup
  // only in builds that show it.
  auto item = find_menu_item(id, menu_with_updates());
  if (!item) return;
  if (auto script = menu_page_action(*item)) run_page_action(host, *script);
}


}  // namespace glimwade
