#pragma once
// The screenshot browser's commands: browser_status and browser_prepare
// (answered at once), check_chromium, install_chromium and
// cancel_browser_download (run on the blocking pool).
#include "platform/command_body.h"

namespace glimwade::browser {

CommandAnswer check_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer status_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer prepare_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer install_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer cancel_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);

// The bodies (they block).
// Runs the check, stores ready or failed from it and emits "browser-status";
// answers the check's value (keys in byte order) or its failure text.
Result<platform::Json> check_chromium(platform::WindowHost& host);
// Waits for a running preparation (at most the timings' install wait), then
// answers from its outcome or runs an install of its own.
Status install_chromium(platform::WindowHost& host);
// Asks the running download to stop: SIGTERM to its group, then SIGKILL
// when the group still lives at the deadline. False when none runs.
bool cancel_browser_download();

}  // namespace glimwade::browser
