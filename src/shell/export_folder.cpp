// The show_export_folder command.
#include "shell/export_folder.h"

namespace glimwade {

CommandAnswer show_export_folder_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs& a) {
  if (auto p = a.optional_text("path"); !p) return Err(p.error());
  return not_in_this_build("show_export_folder");
}

}  // namespace glimwade
