/*
 * Builds the desktop application around the host's event loop in two phases. Before the loop runs,
 * register_app attaches the shared records and every callback; once it runs, setup_app starts the
 * job watcher, installs the menu bar and creates the main window at a placement worked out from
 * saved state and the monitors. handle_exit stops everything when the host exits. Every callback
 * captures the host by reference, so the host has to outlive all of them.
 */
#include "app/startup.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "browser/preparation.h"
#include "engine/app_state.h"
#include "bridge/dispatcher.h"
#include "links/deep_links.h"
#include "menu/menu_bar.h"
#include "menu/menu_events.h"
#include "menu/open_recent.h"
#include "engine/job_watcher.h"
#include "engine/page_check.h"
#include "shell/pages.h"
#include "shell/placement.h"
#include "shell/quit.h"
#include "util/bench_trace.h"
#include "util/log.h"
#include "shell/window_state.h"
#include "engine/engine_page.h"
#include "update/daily_check.h"

namespace glimwade {

// The shared records are registered before any handler, so a call that arrives once the loop runs
// already finds AppState and quit::Guard through host.state.
void register_app(platform::WindowHost& host) {
  host.manage_state(std::make_shared<AppState>());
  host.manage_state(std::make_shared<quit::Guard>());
  install_browser_preparer();
  host.register_command_handler(command_handler(host));
  set_privacy_waiter(update::start_deferred_update_check);
  // Every invocation goes through admit_caller, which answers later through done; only an admitted
  // call reaches the command handler.
  host.register_caller_check([&host](const platform::Invocation& call, std::function<void(Status)> done) {
    admit_caller(host, call, std::move(done));
  });
  host.on_launch_links(
      [&host](const std::vector<platform::Url>& links) { handle_deep_links(host, links); });
  host.on_second_instance([&host](const std::vector<std::string>& args, const std::string& cwd) {
    handle_second_instance(host, args, cwd);
  });
  host.on_window_event([&host](const std::string& label, const platform::WindowEvent& event) {
    handle_main_window_event(host, label, event);
  });
}

Status setup_app(platform::WindowHost& host) {
  // The job watcher runs for the life of the process. Without it the
  // application cannot run: end here rather than let the failure travel
  // through the host's event loop.
  try {
    // The detached thread holds the host by reference. This depends on the process ending through
    // _exit while the host is still alive, as app_entry does. std::thread reports a thread it
    // cannot start by throwing std::system_error.
    std::thread([&host] { watch_engine_jobs(host); }).detach();
  } catch (const std::system_error& e) {
    eprintln(std::string("cannot start the job watcher: ") + e.what());
    // std::_Exit ends at once, without static destructors or atexit handlers.
    std::_Exit(101);
  }

  // A menu failure is returned as the setup error; app_entry prints it and exits with 101.
  if (auto menus = install_menu_bar(host); !menus) return menus;

  // Each input is optional. A missing state path, unreadable monitors or no primary monitor only
  // leave it empty, and window_placement works from whatever is there.
  std::optional<SavedWindowState> saved;
  if (auto path = window_state_path(host)) saved = read_window_state(*path);
  std::vector<platform::Monitor> monitors;
  if (auto m = host.available_monitors()) monitors = *m;
  std::optional<platform::Monitor> primary;
  if (auto p = host.primary_monitor()) primary = *p;
  WindowPlacement placement = window_placement(saved, monitors, primary);

  host.manage_state(std::make_shared<WindowGeometry>());

  platform::WindowSpec spec;
  spec.label = platform::kMainWindow;
  spec.url = platform::WindowUrl::App("index.html");
  spec.title = "GlimWade";
  spec.inner_size = placement.size;
  spec.min_inner_size = platform::Size{kMinWindowWidth, kMinWindowHeight};
  spec.position = placement.position;
  // The engine's port is read at each navigation rather than once here, so a navigation made after
  // the engine starts or restarts is judged against its current port.
  spec.on_navigation = [&host](const std::string& url) { return allow_main_navigation(url, engine_port(host)); };
  spec.on_new_window = [&host](const std::string& url) { return handle_main_new_window(host, url); };
  spec.on_page_load = [&host](const std::string& label, const std::string& url, platform::PageLoadEvent event) {
    handle_main_page_load(host, label, url, event);
  };
  if (auto made = host.create_window(spec); !made) return made;
  bench_mark("window");

  capture_window_geometry(host, platform::kMainWindow);
  // Maximizing follows creation at the placed size and position. A failure is ignored and leaves
  // the window at that size.
  if (placement.maximized) (void)host.maximize(platform::kMainWindow);
  return {};
}

void handle_exit(platform::WindowHost& host) { exit_stop(host); }

}  // namespace glimwade
