#pragma once
// The desktop's folder dialog as the folder chooser sees it: a title in,
// the chooser's exit (chosen or not) and its output text back. The GTK host
// installs the native dialog at start-up; tests install a program instead.
#include <functional>
#include <string>

#include "util/result.h"

namespace glimwade::platform {

struct DialogOutput {
  bool exit_ok = false;     // a folder was chosen
  std::string stdout_text;  // the chosen path, followed by a line end
};

// Blocks until the user answers (no time-out). An error means the dialog
// could not be shown at all.
using FolderDialog = std::function<Result<DialogOutput>(const std::string& title)>;

void set_folder_dialog(FolderDialog dialog);
// The installed dialog; none installed: one that fails to start.
FolderDialog folder_dialog();

// A dialog run as a program: `program <title>` with GLIMWADE_PICK_TITLE set
// to the title, standard input null, output captured, errors discarded.
FolderDialog program_folder_dialog(std::string program);

}  // namespace glimwade::platform
