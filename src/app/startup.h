#pragma once
// Start-up and exit of the desktop application: the shared records and
// hooks registered before the event loop runs, the setup step that builds
// the menu bar and the main window, and the exit path.
#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// Registers AppState, quit::Guard, the command handler, the launch-links
// and second-instance callbacks and the main window's event hook.
void register_app(platform::WindowHost& host);

// Runs once on the main thread when the event loop starts: job watcher,
// menu bar, main window on the setup page.
Status setup_app(platform::WindowHost& host);

// The exit event: stops the engine, then every child process group.
void handle_exit(platform::WindowHost& host);

}  // namespace glimwade
