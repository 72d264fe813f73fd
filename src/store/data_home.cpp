#include "store/data_home.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.h"
#include "util/log.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace glimwade {
namespace {

// The former product's files, in the order they are moved.
constexpr const char* kMigratedFiles[] = {
    "privacy.json",         "install-id",       "usage-days.json", "usage-queue.jsonl",
    "usage-delete-pending", "mcp-clients.json", "update-check-day",
};

std::mutex& migration_mutex() {
  static std::mutex m;
  return m;
}
bool migration_spent = false;  // guarded by migration_mutex()

bool glimwade_home_set() {
  const char* v = std::getenv("GLIMWADE_HOME");
  return v && *v;
}

std::string shown(const std::string& path) { return utf8_lossy(path); }

// Copies source into copy (overwriting an earlier file of that name, never
// through a link), keeping the permission bits, as a clone where the file
// system offers one, and flushes it to disk. Answers the system error.
Status copy_flushed(const std::string& source, const std::string& copy) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return Err(last_os_error());
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int e = errno;
    ::close(in);
    return Err(os_error_text(e));
  }
  mode_t perms = st.st_mode & 07777;
  int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perms);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Err(os_error_text(e));
  }
  auto fail = [&](std::string text) -> Status {
    ::close(in);
    ::close(out);
    return Err(std::move(text));
  };
  // An earlier file of that name keeps its old bits through O_TRUNC.
  if (::fchmod(out, perms) != 0) return fail(last_os_error());
  if (::ioctl(out, FICLONE, in) != 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      if (n == 0) break;
      if (auto w = write_all(out, std::string_view(buf, static_cast<size_t>(n))); !w) return fail(w.error());
    }
  }
  if (::fsync(out) != 0) return fail(last_os_error());
  ::close(in);
  if (::close(out) != 0) return Err(last_os_error());
  return {};
}

// Moves one file; answers the stop message, or nothing when it moved or was
// passed over.
std::optional<std::string> migrate_one(const std::string& old_dir, const std::string& data_dir,
                                       const std::string& name) {
  std::string source = join_path(old_dir, name);
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string target = join_path(data_dir, name);
  if (::lstat(target.c_str(), &st) == 0) return std::nullopt;  // the existing target wins

  if (::stat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (auto r = create_dir_all(data_dir, 0700); !r)
      return "cannot create " + shown(data_dir) + ": " + r.error();
  }

  if (::link(source.c_str(), target.c_str()) != 0) {
    int e = errno;
    if (e == EEXIST) return shown(target) + " appeared while moving; left as is";
    // Another volume, or no hard links here: copy, flush, then link the copy.
    std::string copy = join_path(data_dir, "." + name + "." + std::to_string(::getpid()) + ".moving");
    Status moved = copy_flushed(source, copy);
    if (moved && ::link(copy.c_str(), target.c_str()) != 0) moved = Err(last_os_error());
    ::unlink(copy.c_str());
    if (!moved) return "cannot move " + shown(source) + " to " + shown(target) + ": " + moved.error();
  }

  if (::unlink(source.c_str()) != 0) return "cannot remove " + shown(source) + ": " + last_os_error();
  return std::nullopt;
}

}  // namespace

void migrate_former_settings(const std::string& home, const std::string& data_dir) {
  std::string old_dir = join_path(home, ".vorle");
  struct stat st;
  if (::stat(old_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const char* name : kMigratedFiles) {
    if (auto stop = migrate_one(old_dir, data_dir, name)) {
      eprintln("GlimWade: could not move older settings: " + *stop);
      return;
    }
  }
  // Fails, harmlessly, when anything is left in it (or it is a link).
  ::rmdir(old_dir.c_str());
}

Result<std::string> data_home(platform::WindowHost& host) {
  auto home = host.home_dir();
  if (!home) return Err("no home dir: the home folder could not be found");
  if (const char* v = std::getenv("GLIMWADE_HOME"); v && *v) return std::string(v);
  std::string dir = join_path(*home, ".glimwade");
  if (!glimwade_home_set()) {
    // Held for the whole migration: a caller arriving meanwhile waits for it.
    std::lock_guard<std::mutex> lock(migration_mutex());
    if (!migration_spent) {
      migration_spent = true;
      migrate_former_settings(*home, dir);
    }
  }
  return dir;
}

std::optional<std::string> bundle_location_kind(const std::string& executable_path) {
  std::string text = utf8_lossy(executable_path);
  if (starts_with(text, "/media/") || starts_with(text, "/run/media/") || starts_with(text, "/tmp/.mount_"))
    return std::string("disk-image");
  return std::nullopt;
}

Status check_folder_writable(const std::string& folder) {
  std::string probe = join_path(folder, ".glimwade-write-check-" + std::to_string(::getpid()));
  Status result = create_dir_all(folder);
  if (result) {
    // A fresh file, never through a link: a stale entry of the probe's name
    // (a crashed run of the same id, or a planted link) is removed first.
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(probe.c_str(), flags, 0666);
    if (fd < 0 && errno == EEXIST) {
      ::unlink(probe.c_str());
      fd = ::open(probe.c_str(), flags, 0666);
    }
    if (fd < 0) {
      result = Err(last_os_error());
    } else {
      result = write_all(fd, "ok");
      if (::close(fd) != 0 && result) result = Err(last_os_error());
    }
  }
  ::unlink(probe.c_str());
  if (!result) return Err("GlimWade cannot write to its folder " + utf8_lossy(folder) + ": " + result.error());
  return {};
}

namespace detail {
void reset_migration_flag_for_tests() {
  std::lock_guard<std::mutex> lock(migration_mutex());
  migration_spent = false;
}
}  // namespace detail

}  // namespace glimwade
