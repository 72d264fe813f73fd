#pragma once
// The updater's commands (check_update, install_update, start_update_check)
// and the move into the applications folder (move_to_applications).
#include "platform/command_body.h"

namespace glimwade::update {

CommandAnswer check_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer install_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
CommandAnswer start_check_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);
// install_update without the wait that follows the restart: checks,
// downloads, verifies and replaces the application folder, then asks the host
// to restart into the new program. Errors are the command's texts; while
// another install runs (in this process or another), kSwapBusy.
Status install_update(platform::WindowHost& host);
CommandAnswer move_command(platform::WindowHost& host, const platform::Invocation& call, const CommandArgs& args);

}  // namespace glimwade::update
