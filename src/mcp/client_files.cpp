// Reading, backing up and atomically replacing a client's configuration file.
#include "mcp/client_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace glimwade::mcp {

Result<std::optional<std::string>> read_mcp_config_text(const std::string& path) {
  auto text = read_file(path);
  if (!text) {
    struct stat st;
    // A missing file is the "none" answer; any other stat or read failure is reported with the
    // read error.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    return Err("cannot read " + utf8_lossy(path) + ": " + text.error());
  }
  if (!is_valid_utf8(*text))
    return Err("cannot read " + utf8_lossy(path) + ": stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

std::string file_name_or_config(const std::string& path) {
  // Trailing slashes are skipped: "/a/b//" gives "b", and "///" or "" gives "config".
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "config";
  auto slash = path.rfind('/', end);
  std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                                 end - (slash == std::string::npos ? 0 : slash + 1) + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "config";
  return name;
}

Status replace_file_atomically(const std::string& target, const std::string& content,
                               const std::optional<std::string>& perm_source, const ExpectedText* expected) {
  std::string folder = parent_dir(target);
  if (folder.empty()) return Err(utf8_lossy(target) + " has no parent directory");
  if (auto made = create_dir_all(folder); !made)
    return Err("cannot create " + utf8_lossy(folder) + ": " + made.error());
  // For target "/h/.claude.json" and pid 123 the temporary is "/h/..claude.json.glimwade-123.tmp";
  // the pid keeps concurrent processes apart, and the exclusive create refuses a leftover with
  // that name.
  std::string tmp = join_path(folder, "." + file_name_or_config(target) + ".glimwade-" +
                                          std::to_string(::getpid()) + ".tmp");
  ReplaceOptions options;
  options.create_mode = 0600;
  options.exclusive = true;
  options.remove_tmp_on_failure = true;
  options.sync_folder = true;
  options.expected = expected;
  bool changed = false;
  options.changed = &changed;
  struct stat st;
  // Only permission bits are copied; when neither the source nor the target exists, ReplaceOptions
  // keeps its own mode.
  if (::stat(perm_source.value_or(target).c_str(), &st) == 0) options.mode = st.st_mode & 07777;
  WriteStep step = WriteStep::Open;
  if (auto w = atomic_replace(target, tmp, content, options, &step); !w) {
    // A failure after the expected text no longer matched is reported as kChangedMeanwhile instead
    // of the write error.
    if (changed) return Err(kChangedMeanwhile);
    return Err("cannot write " + utf8_lossy(target) + ": " + w.error());
  }
  return {};
}

Status refuse_read_only(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  // A file counts as read-only with no write bits at all, or when the effective ids are refused
  // with EACCES; other access errors do not count.
  bool read_only = (st.st_mode & 0222) == 0 || (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES);
  if (read_only) return Err(utf8_lossy(path) + " is read-only; not changing it");
  return {};
}

Status write_backup(const std::string& path, const std::optional<std::string>& old_text,
                    const std::string& new_text) {
  if (!old_text || *old_text == new_text) return {};
  std::string folder = parent_dir(path);
  std::string backup = join_path(folder, file_name_or_config(path) + ".glimwade-backup");
  // Passing `path` as the permission source gives the backup the original file's mode.
  return replace_file_atomically(backup, *old_text, path);
}

}  // namespace glimwade::mcp
