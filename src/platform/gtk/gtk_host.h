#pragma once
// The window host on the Linux desktop: GTK 3 with WebKitGTK.
//
// run_host() creates the GtkApplication (its id, "ch.corvanel.glimwade" in
// this build, registered on the session bus, is the single-instance guard),
// calls `setup` once on the main thread with the host, and runs the main
// loop until WindowHost::exit() or restart(). It returns the exit code; the
// caller (the process entry) returns it from main. A second launch hands its
// arguments and working folder to the running instance (the hook of
// WindowHost::on_second_instance, main thread) and its run_host returns 0 at
// once without calling `setup`. Without a session bus the application runs
// on its own (not unique).
//
// Launch arguments (the desktop file passes links and files with %U) are
// parsed once into URLs (platform::launch_args_to_urls) and reach the shell
// through the hook of WindowHost::on_launch_links: those of the first launch
// right after `setup`, those of a second launch when it arrives, before its
// second-instance hook. Pages that listen get them next as the event
// "deep-link://new-url", a JSON array of the URLs' serializations.
//
// Pages: the embedded assets are served as glimwade-app://localhost/<path>
// with their content type, and HTML answers with the content security policy
// and its script hashes. Every page (top frame) gets window.glimwadeHost
// (invoke, listen, closeWindow) before its first script; calls are admitted
// by the permission table with the web view's window label and committed
// address, then window-host commands are answered here and application
// commands go to the one registered CommandHandler.
//
// `exit_hook` runs on the main thread when the application exits (exit(),
// restart(), the Quit item); restart() then starts this executable again
// with the same arguments once the loop has ended (the file now at its path,
// when it was replaced meanwhile); when that fails run_host returns 1.
//
// One host per process: the host object lives until the process ends.
#include <functional>
#include <memory>

#include "store/config.h"
#include "platform/window_host.h"

namespace glimwade::gtk {

struct HostConfig {
  std::shared_ptr<const AppContext> context;
  // Register the application id on the session bus (the single-instance
  // guard). Off: every process runs on its own.
  bool single_instance = true;
  // Tests hold the removal of earlier runs' web data open: when set, it is
  // handed the removal's end once the web engine's removal has ended, and
  // the removal counts as ended when that is called (from any thread).
  std::function<void(std::function<void()> end)> hold_web_data_clear;
};

int run_host(HostConfig config, std::function<void(platform::WindowHost&)> setup,
             std::function<void(int)> exit_hook, int argc, char** argv);

// The page API script (page world) and the bridge relay script (the host's
// private script world), for tests that look at them.
const char* page_api_script();
const char* bridge_relay_script();

}  // namespace glimwade::gtk
