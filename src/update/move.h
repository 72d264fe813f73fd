#pragma once
// The move into the applications folder: an application folder run from a
// removable volume copies itself to ~/Applications/GlimWade, an older copy
// there goes to the freedesktop Trash, and a small script starts the new
// copy once this process has ended.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade::update {

// The places the move works with. defaults() gives the real ones.
struct MovePaths {
  std::string executable;    // the running program (empty: unknown)
  std::string applications;  // ~/Applications
  std::string trash;         // $XDG_DATA_HOME/Trash (its files/ and info/)
  std::string copy_program = "/bin/cp";
  std::string shell = "/bin/sh";
  // Where the program runs from ("disk-image" or none); defaults to
  // bundle_location_kind. Tests point it at their own folders.
  std::function<std::optional<std::string>(const std::string& executable)> location_kind;
  // rename(2); tests make single steps fail.
  std::function<int(const char* from, const char* to)> rename = ::rename;
};
// The real places; without a home folder the applications folder and the
// Trash stay empty.
MovePaths default_move_paths(platform::WindowHost& host);

// The per-user applications folder (~/Applications) and the installed
// application folder in it.
std::string applications_folder(const std::string& home);
inline constexpr char kInstalledName[] = "GlimWade";

// True when `folder` is a writable folder, or does not exist yet and its
// nearest existing parent is a writable folder (so it can be made).
bool can_move_into(const std::string& folder);

// The relaunch script: waits while the process $0 exists, then runs $1.
inline constexpr char kRelaunchScript[] =
    "while /bin/kill -0 \"$0\" 2>/dev/null; do /bin/sleep 0.2; done; exec \"$1\"";

// The first free name for `name` in the Trash: "GlimWade", "GlimWade 2",
// "GlimWade 3", ...; a name is free only when neither files/<name> nor
// info/<name>.trashinfo exists (tried with lstat, so a dangling link counts
// as taken).
std::string trash_name(const std::string& trash, const std::string& name);

// Copies `source` into `target` (through a temporary copy beside it), with
// an older target going to the Trash first; a failing last step brings the
// older copy back. Answers the error text of the step that failed.
Status copy_into_applications(const std::string& source, const std::string& target, const MovePaths& paths);

// Starts the relaunch script for `program`, waiting for process `pid`: null
// standard streams, its own process group, reaped by a thread of its own.
Status start_relaunch(const std::string& shell, pid_t pid, const std::string& program);

// The command: null once the new copy is in place and the application is
// exiting, else the error text.
Result<platform::AnswerJson> move_to_applications(platform::WindowHost& host, const MovePaths& paths);

}  // namespace glimwade::update
