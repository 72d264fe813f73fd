#pragma once
// The show_export_folder command: shows a file or folder of the project's
// export folder in the file manager.
#include "bridge/command_body.h"

namespace glimwade {

CommandAnswer show_export_folder_command(platform::WindowHost& host, const platform::Invocation& call,
                                         const CommandArgs& args);

}  // namespace glimwade
