#pragma once
// The show_export_folder command: shows the project's export folder, or one
// file or folder inside it, in the file manager. The shown path is confined
// to "<project>/.glimwade/export" of the project that the calling page's own
// server names; a folder is opened, anything else is only revealed (a
// launcher or script in the export folder is never started).
#include <optional>
#include <string>
#include <string_view>

#include "platform/command_body.h"

namespace glimwade {

inline constexpr const char* kExportRefusal = "this page may not open folders";
inline constexpr const char* kExportNotAnswering = "GlimWade is not answering.";
inline constexpr const char* kExportNoProject = "GlimWade named no project folder.";
inline constexpr const char* kExportProjectMissing = "The project folder is not there.";
inline constexpr const char* kExportNothingYet = "Nothing has been exported in this project yet.";
inline constexpr const char* kExportOutside = "GlimWade only shows folders inside this project's exports.";
inline constexpr const char* kExportGone = "That export is no longer there.";
inline constexpr const char* kExportNoFileManager = "Could not open the file manager.";

// Longest accepted `path`, in bytes (after trimming).
inline constexpr size_t kExportPathLimit = 4096;

// What to show: a resolved path and whether it is a folder (opened) or
// anything else (revealed).
struct ExportTarget {
  std::string path;
  bool folder = false;
};

// True when `inner` is `outer` or lies below it, compared path component by
// component (so "/a/bc" is not inside "/a/b"). Both are resolved paths.
bool path_within(std::string_view outer, std::string_view inner);

// The checks on the file system: the project folder named by the body of
// /api/state, its export folder, then the optional `path` (absolute, or
// relative to the export folder). Answers the target or one of the texts.
Result<ExportTarget> resolve_export_target(std::string_view state_body, const std::optional<std::string>& path);

// Hands the target to the desktop without waiting for the file manager:
// a folder through its default handler, anything else through the file
// manager's ShowItems (falling back to opening the containing folder).
Status show_export_target(const ExportTarget& target);

CommandAnswer show_export_folder_command(platform::WindowHost& host, const platform::Invocation& call,
                                         const CommandArgs& args);

}  // namespace glimwade
