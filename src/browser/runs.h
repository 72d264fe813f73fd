#pragma once
// The runs of the engine's browser script, `<node> <sidecar>/browser.mjs
// check|install <root>`: each a child leading its own process group,
// registered with the child-group registry for as long as it runs. The
// check's JSON answer, the install's progress lines ("chromium-progress") and
// its failure message for people; the install slot through which a running
// download is canceled.
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "engine/layout.h"
#include "platform/process.h"
#include "platform/window_host.h"
#include "util/result.h"
#include "util/sync.h"

namespace glimwade {

// The install that runs now. Filled when an install script has started,
// `active` cleared when its run ends; `canceled` is set by a cancel request.
// Two installs at once share it: the later one's pid wins, the first to end
// clears `active`. Its lock is never held with another lock, nor while a
// script runs or a signal is sent.
struct BrowserInstallSlot {
  bool active = false;
  pid_t pid = 0;  // the install script's pid, also its process group
  bool canceled = false;
};
PoisonMutex<BrowserInstallSlot>& browser_install_slot();
// Sets `active` to false (nothing when the lock is poisoned).
void clear_browser_install_slot();

// node <sidecar>/browser.mjs <mode> <root>, working folder <root>, PATH the
// Node search path, NO_COLOR=1, a process group of its own.
platform::Command browser_script_command(const EnginePaths& paths, platform::WindowHost& host,
                                         std::string_view mode);

// The check: its JSON value, or a failure text.
Result<platform::Json> run_browser_check(platform::WindowHost& host);
// The check's value from its output: the last line that starts (after white
// space) with "{", parsed once; else "Chromium check failed: <stderr>".
Result<platform::Json> read_browser_check_output(std::string_view stdout_bytes, std::string_view stderr_bytes);

// The install. Each output line goes to the pages as "chromium-progress",
// then to `progress`. Success, or the failure text (the canceled text when a
// cancel request reached this run's slot).
using BrowserProgress = std::function<void(const std::string& line)>;
Status run_browser_install(platform::WindowHost& host, const BrowserProgress& progress);

// The failure message of an install that did not succeed:
// "<summary>\nThe Chromium download failed (<exit>). <detail>".
std::string browser_install_failure(const platform::ExitStatus& status, const std::vector<std::string>& error_lines);

// Splits a byte stream into lines: each without its "\n" and a "\r" before
// it, bytes that are not UTF-8 replaced by U+FFFD; a last line without "\n"
// counts when it is not empty.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view bytes);
  void finish();

 private:
  std::function<void(std::string)> on_line_;
  std::string pending_;
};

}  // namespace glimwade
