// The updater's commands (check_update, install_update, start_update_check)
// and the move into the applications folder (move_to_applications).
#include "update/commands.h"

#include "store/data_home.h"

namespace glimwade::update {

// The daily check decides by itself whether a check runs; until the updater
// is built it never does, and the answer is null either way.
CommandAnswer start_check_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  auto home = data_home(host);
  if (!home) return Err(home.error());
  return platform::AnswerJson(nullptr);
}

CommandAnswer check_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("check_update"); }
CommandAnswer install_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("install_update"); }
CommandAnswer move_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs&) { return not_in_this_build("move_to_applications"); }

}  // namespace glimwade::update
