#include "util/files.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/sys_error.h"

namespace glimwade {

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) return Err("failed to write whole buffer");  // no progress: never spin
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status atomic_write(const std::string& path, const std::string& tmp_path, const std::string& content,
                    mode_t mode, WriteStep* failed) {
  ReplaceOptions options;
  options.create_mode = mode;
  return atomic_replace(path, tmp_path, content, options, failed);
}

namespace {

// Whether the file at `path` holds `expected` (nullopt: does not exist),
// looked at as a read sees it: through links, so a dangling link counts as
// no file.
bool holds(const std::string& path, const std::optional<std::string>& expected) {
  auto now = read_file(path);
  if (!now) {
    struct stat st;
    return !expected && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  }
  return expected && *expected == *now;
}

bool swap_unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP; }

// Renames tmp onto path while path holds `expected`. 0 on success, else an
// errno value; ESTALE stands for "the target changed".
int guarded_rename(const std::string& tmp, const std::string& path, const std::string& content,
                   const std::optional<std::string>& expected, const std::function<void()>& before_rename) {
  if (!holds(path, expected)) return ESTALE;
  if (before_rename) before_rename();
  bool swap = expected.has_value();
  if (!expected) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Something is there that reads as no file (a dangling link): swapped
    // and checked like a file of known content.
    if (errno == EEXIST) swap = true;
    else if (!swap_unsupported(errno)) return errno;
  }
  if (swap) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      // tmp now names the file that was replaced: it must be the expected one.
      if (holds(tmp, expected)) {
        ::unlink(tmp.c_str());
        return 0;
      }
      // Another writer came in between: put its file back. When a newer one
      // came meanwhile, the newest goes back in place.
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0 &&
          !holds(tmp, content))
        ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
      return ESTALE;
    }
    if (errno == ENOENT) return ESTALE;  // removed meanwhile
    if (!swap_unsupported(errno)) return errno;
  }
  // The file system cannot swap or refuse atomically: the check above is all.
  return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Status atomic_replace(const std::string& path, const std::string& tmp_path, const std::string& content,
                      const ReplaceOptions& options, WriteStep* failed) {
  int fd = -1;
  bool changed = false;
  if (options.changed) *options.changed = false;
  auto fail = [&](WriteStep step, std::string text) -> Status {
    if (fd >= 0) ::close(fd);
    if (options.remove_tmp_on_failure || changed) ::unlink(tmp_path.c_str());
    if (failed) *failed = step;
    return Err(std::move(text));
  };
  // A temporary name may be fixed and so known in advance: whatever is there
  // (a planted link included) is removed, unless the caller asked for a name
  // that must not exist yet, and the file is made anew, never through a link.
  if (!options.exclusive && ::unlink(tmp_path.c_str()) != 0 && errno != ENOENT)
    return fail(WriteStep::Open, last_os_error());
  fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.create_mode);
  if (fd < 0) return fail(WriteStep::Open, last_os_error());
  if (Status w = write_all(fd, content); !w) return fail(WriteStep::Write, w.error());
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  if (r != 0) return fail(WriteStep::Write, last_os_error());
  if (options.mode && ::fchmod(fd, *options.mode) != 0) return fail(WriteStep::Write, last_os_error());
  if (options.expected) {
    int e = guarded_rename(tmp_path, path, content, *options.expected, options.before_rename);
    if (e == ESTALE) {
      changed = true;
      if (options.changed) *options.changed = true;
      return fail(WriteStep::Rename, "the file changed meanwhile");
    }
    if (e != 0) return fail(WriteStep::Rename, os_error_text(e));
  } else if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    return fail(WriteStep::Rename, last_os_error());
  }
  ::close(fd);  // flushed before the rename: nothing is left to report
  fd = -1;
  // The rename itself lasts only once the folder is on disk too.
  if (options.sync_folder) (void)sync_folder(parent_dir(path).empty() ? "." : parent_dir(path));
  return {};
}

Status sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  return r == 0 ? Status{} : Status{Err(os_error_text(e))};
}

std::string pid_tmp_path(const std::string& path) {
  return path + "." + std::to_string(::getpid()) + ".tmp";
}

Result<std::string> read_file(const std::string& path) {
  // Opened without blocking and read only when it is a regular file: a
  // named pipe would stall the reader and a device might never end.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Err(os_error_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(kNotRegularFile);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Err(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status create_dir_all(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err(os_error_text(EEXIST));
  }
  std::string parent = parent_dir(path);
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else is fine; a dangling link is not a folder.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Err(os_error_text(e));
  }
  return {};
}

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_dir(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return "";
  auto p = path.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p.empty() ? "/" : p;
}

std::string join_path(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (!b.empty() && b.front() == '/') return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

}  // namespace glimwade
