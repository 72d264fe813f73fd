#pragma once
// The command dispatcher: every command a page may call, the one place each
// is named, with its permission groups, its arguments, whether it runs inside
// the call (on the main thread) or as a task, and its body.
#include <vector>

#include "platform/window_host.h"
#include "store/permissions.h"

namespace glimwade {

// Every command of the table with its permission groups, in name order: what
// the permission table is built from.
std::vector<AppCommand> app_command_list();

// Takes the call and answers it (now or from a task); false when the name is
// not a command of the shell (nothing is answered then).
bool dispatch_command(platform::WindowHost& host, platform::Invocation call);

// The handler registered with the window host: dispatches, and answers
// "Command {} not found" for names outside the table.
platform::CommandHandler command_handler(platform::WindowHost& host);

}  // namespace glimwade
