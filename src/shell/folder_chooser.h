#pragma once
// The pick_folder command: the desktop's folder chooser.
#include "bridge/command_body.h"

namespace glimwade {

CommandAnswer pick_folder_command(platform::WindowHost& host, const platform::Invocation& call,
                                  const CommandArgs& args);

}  // namespace glimwade
