#pragma once
// The screenshot browser's preparation: started in the background before
// every engine start and by browser_prepare, it checks for the browser and
// installs it when the check does not find it, reporting each step through
// the shared status and the "browser-status" event.
#include <functional>
#include <memory>

#include "engine/browser_status.h"
#include "platform/window_host.h"

namespace glimwade {

// Reopens the child-group registry, then starts a preparation unless one
// runs or the browser is ready; answers the status after that. Without an
// AppState: idle, and nothing is started.
BrowserStatus prepare_browser(platform::WindowHost& host);

// The body of the preparation thread.
void run_browser_preparation(std::shared_ptr<BrowserShared> shared, platform::WindowHost& host);

// Hands prepare_browser to the engine start (done once at start-up).
void install_browser_preparer();

// How many preparation threads run now (tests wait for them to end).
int running_browser_preparations();

// How a preparation thread is started: a detached thread unless a test
// replaces it (nullptr restores that). The starter may throw
// std::system_error, as std::thread does when the system refuses.
using BrowserThreadStarter = std::function<void(std::function<void()>)>;
void set_browser_thread_starter(BrowserThreadStarter starter);

}  // namespace glimwade
