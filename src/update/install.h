#pragma once
// Unpacking a verified package: the archive into a fresh folder beside the
// installed application folder, refusing entries that would land outside it
// (folder_swap.h then puts that folder in place).
#include <string>

#include "util/result.h"

namespace glimwade::update {

// The folder name every entry of a package lies under.
inline constexpr char kPackageFolder[] = "GlimWade";
// The program inside an application folder.
inline constexpr char kProgramName[] = "glimwade";

// True when `folder` holds the application: a regular, executable
// "glimwade" and a "resources" folder.
bool is_app_folder(const std::string& folder);

// Unpacks the tar.gz `archive` into `dest`, which must not exist yet (it is
// created). Every entry must lie under "GlimWade/" (that prefix is taken
// off); absolute paths, "..", links that point outside, hard links to
// outside and device nodes, FIFOs and sockets are refused. On failure the
// partly filled `dest` is removed. The unpacked folder must hold the
// application (is_app_folder).
Status unpack_package(const std::string& archive, const std::string& dest);

// rm -r without following links; a missing path is no error.
Status remove_tree(const std::string& path);

}  // namespace glimwade::update
