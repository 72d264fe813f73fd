// The desktop application's start on the GTK host: the application context
// is built on a thread with an 8 MiB stack, then the host runs the event loop
// for the rest of the process.
#include <glib-unix.h>
#include <pthread.h>

#include <cstdio>
#include <csignal>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "app/app_entry.h"
#include "bridge/dispatcher.h"
#include "store/config.h"
#include "app/startup.h"
#include "platform/app_paths.h"
#include "platform/gtk/gtk_host.h"
#include "platform/orphans.h"
#include "util/bench_trace.h"
#include "util/log.h"
#include "util/sys_error.h"

namespace glimwade {
namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::shared_ptr<const AppContext> context;
  std::string error;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = std::make_shared<const AppContext>(build_app_context(AssetStore::embedded(), app_command_list()));
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

std::shared_ptr<const AppContext> context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    eprintln("unable to create thread with 8MiB stack: " + os_error_text(rc));
    _exit(101);
  }
  pthread_setname_np(thread, "glimwade-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    eprintln("the generated application context failed during creation: " + job.error);
    _exit(101);
  }
  return job.context;
}

platform::WindowHost* g_host = nullptr;

gboolean on_termination_signal(gpointer) {
  // Logout, a terminal's ^C or hang-up: the same exit path as a quit.
  if (g_host) g_host->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int app_entry(int argc, char** argv) {
  // Before any thread, and before GLib reads the folders once for good.
  platform::drop_relative_xdg_values();
  // What the engine leaves behind in a session of its own comes to us, so
  // it can be ended with the engine; whatever comes to us and ends (a
  // program opened through the desktop, say) is collected.
  if (!platform::become_subreaper()) eprintln("cannot become the subreaper of the engine's processes: " + last_os_error());
  gtk::HostConfig config;
  config.context = context_on_big_stack();
  bench_mark("context");
  int code = gtk::run_host(
      config,
      [](platform::WindowHost& host) {
        g_host = &host;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_termination_signal, nullptr);
        register_app(host);
        if (auto ok = setup_app(host); !ok) {
          eprintln("error while running the GlimWade desktop app: " + ok.error());
          host.exit(101);
        }
      },
      [](int) {
        if (g_host) handle_exit(*g_host);
      },
      argc, argv);
  // Background threads may still run: end without static destructors.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

}  // namespace glimwade
