#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.h"

namespace glimwade {

// The step of an atomic write that failed.
enum class WriteStep { Open, Write, Rename };

// How atomic_replace creates, flushes and moves the temporary file.
struct ReplaceOptions {
  mode_t create_mode = 0666;     // before the umask
  bool exclusive = false;        // the temporary file must not exist yet (O_EXCL)
  std::optional<mode_t> mode;    // given to the temporary file before the rename
  bool remove_tmp_on_failure = false;
  bool sync_folder = true;       // fsync the folder after the rename
  // When set, the target is replaced only while it still holds this content
  // (an inner nullopt: while it does not exist). It is read again just
  // before the rename; where the file system can swap two names atomically
  // the replaced file itself is checked too, and put back when another
  // writer slipped in. A mismatch fails (setting `changed`) and leaves
  // the target as that writer left it.
  const std::optional<std::string>* expected = nullptr;
  bool* changed = nullptr;  // set when the write failed because the target changed (step Rename)
  // Runs between the content check and the rename (tests play another writer there).
  std::function<void()> before_rename;
};

// Writes content to tmp_path (whatever is there removed first, then created
// anew with `mode` before the umask, never through a link), flushes it to
// disk (fsync), renames it over path and syncs the folder. Errors are
// the system's error text; when `failed` is given it tells the step (Write
// covers the writes, the flush and the close). A temporary file left by a
// failed write or rename stays until the next save overwrites it.
Status atomic_write(const std::string& path, const std::string& tmp_path, const std::string& content,
                    mode_t mode = 0666, WriteStep* failed = nullptr);
// The general form behind atomic_write: the temporary file is always closed
// after the rename, and removed after a failure when asked.
Status atomic_replace(const std::string& path, const std::string& tmp_path, const std::string& content,
                      const ReplaceOptions& options, WriteStep* failed = nullptr);
// fsync of a folder, so that a rename in it survives a crash.
Status sync_folder(const std::string& folder);
// Writes all of data to fd (EINTR retried); the error is the system's text.
Status write_all(int fd, std::string_view data);
// The temporary name that carries the process id: "<path>.<pid>.tmp".
std::string pid_tmp_path(const std::string& path);
// Reads a whole file; the error is the system's error text, or
// kNotRegularFile for anything but a regular file (a named pipe, a device,
// a folder), which is opened without blocking and never read.
Result<std::string> read_file(const std::string& path);
inline constexpr char kNotRegularFile[] = "not a regular file";
// mkdir -p with the given mode for each created folder. Something other
// than a folder (a file, a dangling link) at the path or a parent is an error.
Status create_dir_all(const std::string& path, mode_t mode = 0777);
std::string parent_dir(const std::string& path);
// The last part of a path: what follows its last '/' (the whole text without one).
std::string base_name(const std::string& path);
std::string join_path(const std::string& a, const std::string& b);

}  // namespace glimwade
