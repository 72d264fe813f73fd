#pragma once
// The screenshot browser's shared status: its phases, the record handed to
// pages (the answer of browser_status and browser_prepare, the payload of the
// "browser-status" event), the one shared copy under a mutex with a condition
// variable, and how a check's JSON answer is read.
#include <condition_variable>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_host.h"
#include "util/sync.h"

namespace glimwade {

inline constexpr const char* kBrowserStatusEvent = "browser-status";
inline constexpr const char* kChromiumProgressEvent = "chromium-progress";
// The one failure text that means "stopped by the user", not "failed".
inline constexpr const char* kBrowserDownloadCanceled = "The browser download was canceled.";

// Kept in this order (idle = 0 ... failed = 4).
enum class BrowserPhase { Idle, Checking, Downloading, Ready, Failed };

// "idle", "checking", "downloading", "ready", "failed".
std::string_view browser_phase_name(BrowserPhase phase);

// Idle means: no preparation has run yet, or the last download was canceled.
struct BrowserStatus {
  BrowserPhase phase = BrowserPhase::Idle;
  std::optional<std::string> version;   // what the check reported
  std::optional<std::string> error;     // why the preparation failed
  std::optional<std::string> progress;  // the install's latest output line
};

// The status for the whole process: AppState holds one reference, a running
// preparation thread another. Waiters on `changed` wake whenever the whole
// status is replaced; progress-text updates wake nobody. No other lock is
// taken while `current` is held, and it is never held while a script runs.
struct BrowserShared {
  PoisonMutex<BrowserStatus> current;
  std::condition_variable changed;
};

// {"phase":..,"version":..,"error":..,"progress":..}: always the four keys,
// in this order, absent texts as null.
platform::AnswerJson write_browser_status_json(const BrowserStatus& status);

// A copy; a poisoned lock reads as the default (idle, no texts).
BrowserStatus browser_status_snapshot(BrowserShared& shared);
// Replaces the whole status and wakes every waiter (stores nothing when the
// lock is poisoned; the waiters are woken all the same).
void store_browser_status(BrowserShared& shared, BrowserStatus status);
// store_browser_status, then "browser-status" with the new status (also
// when the lock was poisoned and nothing was stored).
void set_browser_status(BrowserShared& shared, const BrowserStatus& status, platform::WindowHost& host);
// Replaces only the progress text: no wake-up, no event (dropped when poisoned).
void record_browser_progress(BrowserShared& shared, const std::string& line);
// Sends "browser-status" with the status to every page and listener.
void emit_browser_status(platform::WindowHost& host, const BrowserStatus& status);

// What a check's JSON answer says: available (with the version when the
// answer names one as a string) or not, with the reason.
struct BrowserCheckReading {
  bool available = false;
  std::optional<std::string> version;
  std::string reason;  // when not available
};
BrowserCheckReading read_browser_check_result(const platform::Json& value);

}  // namespace glimwade
