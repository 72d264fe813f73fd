#pragma once
#include <string>
#include <sys/types.h>

#include "util/result.h"

namespace glimwade {

// Writes content to tmp_path (created or truncated with `mode` before the
// umask), flushes it to disk, then renames it over path. Errors are the
// system's error text; a temporary file left by a failed rename stays.
Status atomic_write(const std::string& path, const std::string& tmp_path, const std::string& content,
                    mode_t mode = 0666);
// The temporary name that carries the process id: "<path>.<pid>.tmp".
std::string pid_tmp_path(const std::string& path);
// Reads a whole file; the error is the system's error text.
Result<std::string> read_file(const std::string& path);
// mkdir -p with the given mode for each created folder.
Status create_dir_all(const std::string& path, mode_t mode = 0777);
std::string parent_dir(const std::string& path);
std::string join_path(const std::string& a, const std::string& b);

}  // namespace glimwade
