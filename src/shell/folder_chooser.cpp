// The pick_folder command.
#include "shell/folder_chooser.h"

namespace glimwade {

CommandAnswer pick_folder_command(platform::WindowHost&, const platform::Invocation&, const CommandArgs& a) {
  if (auto t = a.optional_text("title"); !t) return Err(t.error());
  return not_in_this_build("pick_folder");
}

}  // namespace glimwade
