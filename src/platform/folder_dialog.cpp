// The folder-dialog slot and the dialog run as a program.
#include "platform/folder_dialog.h"

#include <mutex>

#include "platform/process.h"

namespace glimwade::platform {
namespace {

// The mutex guards g_dialog, which set_folder_dialog and folder_dialog may reach from different
// threads.
std::mutex g_mutex;
FolderDialog g_dialog;

}  // namespace

void set_folder_dialog(FolderDialog dialog) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_dialog = std::move(dialog);
}

FolderDialog folder_dialog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // A copy taken under the lock, so the dialog runs without the mutex held and a later
  // set_folder_dialog does not touch a call under way.
  if (g_dialog) return g_dialog;
  return [](const std::string&) -> Result<DialogOutput> { return Err("no folder dialog"); };
}

FolderDialog program_folder_dialog(std::string program) {
  return [program](const std::string& title) -> Result<DialogOutput> {
    Command cmd;
    cmd.program = program;
    cmd.args = {title};
    cmd.env_set["GLIMWADE_PICK_TITLE"] = title;
    cmd.stdin_ = Stdio::null();
    cmd.stdout_ = Stdio::pipe();
    cmd.stderr_ = Stdio::null();
    auto child = spawn(cmd);
    if (!child) return Err(child.error());
    Fd out = std::move(child->stdout_pipe);
    Fd none;
    std::string text, ignored;
    (void)read_pipes(out, none, text, ignored);
    // The output is read before waiting; read_pipes' own result is dropped, so the exit status
    // alone tells whether a folder was chosen.
    auto status = child->wait();
    if (!status) return Err(status.error());
    return DialogOutput{status->success(), std::move(text)};
  };
}

}  // namespace glimwade::platform
