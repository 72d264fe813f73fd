#pragma once
// The screenshot browser's commands: check_chromium, browser_status,
// browser_prepare, install_chromium and cancel_browser_download.
#include "bridge/command_body.h"

namespace glimwade::browser {

CommandAnswer check_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer status_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer prepare_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer install_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer cancel_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);

}  // namespace glimwade::browser
