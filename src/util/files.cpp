#include "util/files.h"

#include <cerrno>
#include <fcntl.h>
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
  auto fail = [&](WriteStep step, std::string text) -> Status {
    if (failed) *failed = step;
    return Err(std::move(text));
  };
  // A temporary name may be fixed and so known in advance: whatever is there
  // (a planted link included) is removed, and the file is made anew, never
  // through a link.
  if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) return fail(WriteStep::Open, last_os_error());
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(WriteStep::Open, last_os_error());
  Status written = write_all(fd, content);
  if (written && ::fsync(fd) != 0) written = Err(last_os_error());
  if (!written) {
    ::close(fd);
    return fail(WriteStep::Write, written.error());
  }
  if (::close(fd) != 0) return fail(WriteStep::Write, last_os_error());
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, last_os_error());
  // The rename itself lasts only once the folder is on disk too.
  std::string dir = parent_dir(path);
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::string pid_tmp_path(const std::string& path) {
  return path + "." + std::to_string(::getpid()) + ".tmp";
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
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
