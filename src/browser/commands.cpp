// The screenshot browser's commands: browser_status, browser_prepare,
// check_chromium, install_chromium and cancel_browser_download.
#include "browser/commands.h"

#include <chrono>
#include <csignal>
#include <thread>

#include "browser/preparation.h"
#include "browser/runs.h"
#include "engine/browser_status.h"
#include "engine/app_state.h"
#include "util/timings.h"

namespace glimwade::browser {

namespace {
bool is_busy(BrowserPhase phase) { return phase == BrowserPhase::Checking || phase == BrowserPhase::Downloading; }
}  // namespace

CommandAnswer status_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  auto state = host.state<AppState>();
  if (!state) return Err("state not managed");
  return write_browser_status_json(browser_status_snapshot(*state->browser));
}

CommandAnswer prepare_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  return write_browser_status_json(prepare_browser(host));
}

Result<platform::Json> check_chromium(platform::WindowHost& host) {
  Result<platform::Json> check = run_browser_check(host);
  if (auto state = host.state<AppState>()) {
    BrowserStatus next;
    if (!check) {
      next.phase = BrowserPhase::Failed;
      next.error = check.error();
    } else if (BrowserCheckReading found = read_browser_check_result(*check); found.available) {
      next.phase = BrowserPhase::Ready;
      next.version = found.version;
    } else {
      next.phase = BrowserPhase::Failed;
      next.error = found.reason;
    }
    store_browser_status(*state->browser, std::move(next));
    emit_browser_status(host, browser_status_snapshot(*state->browser));
  }
  return check;
}

CommandAnswer check_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  auto check = check_chromium(host);
  if (!check) return Err(check.error());
  // From the value tree: its keys come out in byte order.
  return platform::AnswerJson(*check);
}

Status install_chromium(platform::WindowHost& host) {
  if (auto state = host.state<AppState>()) {
    BrowserShared& shared = *state->browser;
    if (is_busy(browser_status_snapshot(shared).phase)) {
      const auto deadline = std::chrono::steady_clock::now() + timings().browser_install_wait;
      BrowserStatus found;  // a poisoned lock reads as idle
      {
        auto g = shared.current.lock();
        while (!shared.current.is_poisoned()) {
          if (!is_busy(g->phase) || std::chrono::steady_clock::now() >= deadline) {
            found = *g;
            break;
          }
          shared.changed.wait_until(g.native(), deadline);
        }
      }
      if (found.phase == BrowserPhase::Idle) return Err(kBrowserDownloadCanceled);
      if (found.phase == BrowserPhase::Ready) return {};
      // Failed, or still busy at the deadline: an install of our own.
    }
  }
  // This run leaves the shared status alone; its lines still reach the
  // pages as "chromium-progress" and a cancel reaches it through the slot.
  return run_browser_install(host, nullptr);
}

CommandAnswer install_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  if (auto installed = install_chromium(host); !installed) return Err(installed.error());
  return platform::AnswerJson(nullptr);
}

bool cancel_browser_download() {
  pid_t group = 0;
  {
    auto slot = browser_install_slot().lock();
    if (slot.poisoned() || !slot->active || slot->pid <= 0) return false;
    slot->canceled = true;
    group = slot->pid;
  }
  ::killpg(group, SIGTERM);
  const auto& t = timings();
  const auto deadline = std::chrono::steady_clock::now() + t.browser_cancel_deadline;
  while (::killpg(group, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(t.browser_cancel_poll);
  // Only a group that still answers gets the SIGKILL: once it is gone its
  // id may already name somebody else's new group.
  if (::killpg(group, 0) == 0) ::killpg(group, SIGKILL);
  return true;
}

CommandAnswer cancel_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) {
  return platform::AnswerJson(cancel_browser_download());
}

}  // namespace glimwade::browser
