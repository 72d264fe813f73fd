// The screenshot browser's preparation: prepare_browser and the body of its
// background thread.
#include "browser/preparation.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "browser/runs.h"
#include "engine/app_state.h"
#include "engine/engine_page.h"
#include "util/sys_error.h"

namespace glimwade {
namespace {

// Counts preparation thread bodies that still exist. It goes up before the thread is started and
// down in the deleter of the `counted` token. It therefore drops only when the last copy of the
// body is destroyed, whether that body ran or was dropped unrun.
std::atomic<int> g_running{0};
// Guards g_starter only. start_thread copies the starter under this lock and calls the copy after
// releasing it, so the starter never runs with the lock held.
std::mutex g_starter_mutex;
BrowserThreadStarter g_starter;

// Uses the starter a test installed when one is set, else a detached std::thread. Either path may
// throw std::system_error, which prepare_browser turns into a failed status.
void start_thread(std::function<void()> body) {
  BrowserThreadStarter starter;
  {
    std::lock_guard<std::mutex> l(g_starter_mutex);
    starter = g_starter;
  }
  if (starter) {
    starter(std::move(body));
    return;
  }
  std::thread(std::move(body)).detach();
}

// Phases in which no new preparation starts. Idle and Failed are not listed, so a failed or
// canceled preparation can be started again by the next call.
bool is_busy_or_ready(BrowserPhase phase) {
  return phase == BrowserPhase::Checking || phase == BrowserPhase::Downloading || phase == BrowserPhase::Ready;
}

BrowserStatus ready_with(std::optional<std::string> version) {
  BrowserStatus s;
  s.phase = BrowserPhase::Ready;
  s.version = std::move(version);
  return s;
}

BrowserStatus failed_with(std::string error) {
  BrowserStatus s;
  s.phase = BrowserPhase::Failed;
  s.error = std::move(error);
  return s;
}

}  // namespace

void set_browser_thread_starter(BrowserThreadStarter starter) {
  std::lock_guard<std::mutex> l(g_starter_mutex);
  g_starter = std::move(starter);
}

int running_browser_preparations() { return g_running.load(); }

BrowserStatus prepare_browser(platform::WindowHost& host) {
  auto state = host.state<AppState>();
  if (!state) return BrowserStatus{};
  // On every call, whatever the phase: script runs may register their
  // groups again (the registry closes at exit and after a failed start).
  child_groups().reopen();

  std::shared_ptr<BrowserShared> shared = state->browser;
  {
    auto g = shared->current.lock();
    // The phase is tested and set to Checking under one lock, so of two concurrent calls only one
    // starts a thread. A poisoned lock answers the snapshot without starting anything.
    if (g.poisoned() || is_busy_or_ready(g->phase)) {
      g.unlock();
      return browser_status_snapshot(*shared);
    }
    *g = BrowserStatus{BrowserPhase::Checking, std::nullopt, std::nullopt, std::nullopt};
  }
  // Notified after the guard's scope has ended, so woken waiters can take the status lock at once.
  shared->changed.notify_all();

  // Counted until the thread's body is gone (run, or dropped unrun).
  ++g_running;
  // The deleter runs when the last lambda copy holding this token is destroyed: after the body
  // returns on its thread, or when a starter throws and discards the body. In both cases g_running
  // goes 0→1 above and back to 0 here.
  std::shared_ptr<void> counted(nullptr, [](void*) { --g_running; });
  try {
    start_thread([shared, &host, counted] { run_browser_preparation(shared, host); });
  } catch (const std::system_error& e) {
    // The phase is already `checking`: without this it would stay so for
    // good, and every install_chromium would wait for it.
    set_browser_status(*shared, failed_with("cannot start the browser preparation: " + os_error_text(e.code().value())),
                       host);
  }
  return browser_status_snapshot(*shared);
}

// Every path ends in Ready, the default status or Failed, including thrown exceptions, so the
// phase never stays Checking or Downloading.
void run_browser_preparation(std::shared_ptr<BrowserShared> shared, platform::WindowHost& host) {
  try {
    emit_browser_status(host, browser_status_snapshot(*shared));

    // A check that cannot run counts the same as one that finds no browser: the code goes on to
    // the install.
    if (auto check = run_browser_check(host)) {
      BrowserCheckReading found = read_browser_check_result(*check);
      if (found.available) {
        set_browser_status(*shared, ready_with(found.version), host);
        return;
      }
    }
    set_browser_status(*shared, BrowserStatus{BrowserPhase::Downloading, std::nullopt, std::nullopt, std::nullopt},
                       host);

    std::string message;
    Status installed =
        run_browser_install(host, [shared](const std::string& line) { record_browser_progress(*shared, line); });
    if (!installed) {
      message = installed.error();
    } else {
      auto again = run_browser_check(host);
      if (!again) {
        message = again.error();
      } else {
        BrowserCheckReading found = read_browser_check_result(*again);
        if (found.available) {
          set_browser_status(*shared, ready_with(found.version), host);
          return;
        }
        message = found.reason;
      }
    }
    // A canceled download returns the status to its default rather than Failed, so it shows no
    // error text.
    if (message == kBrowserDownloadCanceled)
      set_browser_status(*shared, BrowserStatus{}, host);
    else
      set_browser_status(*shared, failed_with(message), host);
  } catch (const std::exception& e) {
    set_browser_status(*shared, failed_with(std::string("the browser preparation failed: ") + e.what()), host);
  }
}

void install_browser_preparer() {
  // The engine start ignores the returned status; only the side effect of starting a preparation
  // matters there.
  set_browser_preparer([](platform::WindowHost& host) { (void)prepare_browser(host); });
}

}  // namespace glimwade
