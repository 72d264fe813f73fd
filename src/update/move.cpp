// The move into ~/Applications/GlimWade.
#include "update/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "platform/app_paths.h"
#include "platform/process.h"
#include "store/data_home.h"
#include "update/install.h"
#include "util/files.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace glimwade::update {
namespace {

// `lstat` does not follow links, so even a dangling link makes the name count as taken.
bool exists_nofollow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The Path= value of a .trashinfo file: the absolute path, percent-encoded
// except for unreserved characters and "/".
std::string trash_info_path(const std::string& path) {
  // Every other byte, including each byte of a multibyte character, becomes "%" and two uppercase
  // hex digits. Example: a space (0x20) becomes "%20".
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Local time without a zone, the form the Trash info file's DeletionDate takes. The 19 characters
// fit the 32-byte buffer.
std::string local_time_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Claims a name in the Trash by creating its info file (O_EXCL), as the
// freedesktop Trash wants; answers the name.
Result<std::string> claim_trash_name(const std::string& trash, const std::string& original) {
  const std::string files = trash + "/files", info = trash + "/info";
  if (auto s = create_dir_all(files, 0700); !s) return Err(s.error());
  if (auto s = create_dir_all(info, 0700); !s) return Err(s.error());
  // `trash_name` only checks that a name looks free, and another process may take it before the
  // open. `O_EXCL` makes the claim atomic, and `O_NOFOLLOW` refuses a link placed at that path.
  // The search gives up after 1000 tries.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = trash_name(trash, base_name(original));
    const std::string info_path = info + "/" + name + ".trashinfo";
    int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;  // taken meanwhile, or an orphaned info file
    if (fd < 0) return Err(last_os_error());
    auto s = write_all(fd, "[Trash Info]\nPath=" + trash_info_path(original) + "\nDeletionDate=" + local_time_text() + "\n");
    ::close(fd);
    // When the write fails, the info file is unlinked so the name is released. On success the bare
    // name is returned, without ".trashinfo".
    if (!s) {
      ::unlink(info_path.c_str());
      return Err(s.error());
    }
    return name;
  }
  return Err("no free name in the Trash");
}

}  // namespace

std::string applications_folder(const std::string& home) { return join_path(home, "Applications"); }

// Fields stay empty when unknown: the executable when its path cannot be read, and the
// Applications and Trash folders without a home. `move_to_applications` checks the executable and
// Applications path. `XDG_DATA_HOME` is used only when it is absolute; otherwise ~/.local/share is
// used.
MovePaths default_move_paths(platform::WindowHost& host) {
  MovePaths p;
  if (auto exe = platform::executable_path()) p.executable = *exe;
  auto home = host.home_dir();
  if (!home) return p;  // the move answers "no home dir" once it needs one
  p.applications = applications_folder(*home);
  const char* data = std::getenv("XDG_DATA_HOME");
  const std::string data_home_dir = (data && *data == '/') ? std::string(data) : join_path(*home, ".local/share");
  p.trash = join_path(data_home_dir, "Trash");
  return p;
}

// Walks up to the nearest existing ancestor, since the missing folders would be created there;
// that ancestor must be a writable folder. Example: "~/Applications" missing and "~" writable
// gives true. Any failure other than ENOENT, or reaching the top, gives false.
bool can_move_into(const std::string& folder) {
  std::string at = folder;
  while (true) {
    struct stat st;
    if (::stat(at.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && ::access(at.c_str(), W_OK) == 0;
    if (errno != ENOENT) return false;
    std::string parent = parent_dir(at);
    if (parent.empty() || parent == at) return false;
    at = parent;
  }
}

// A name is free only when neither a file in files/ nor an info file uses it. Otherwise "name 2",
// "name 3" and so on are tried, with no upper bound.
std::string trash_name(const std::string& trash, const std::string& name) {
  auto free = [&](const std::string& candidate) {
    return !exists_nofollow(trash + "/files/" + candidate) &&
           !exists_nofollow(trash + "/info/" + candidate + ".trashinfo");
  };
  if (free(name)) return name;
  for (unsigned long n = 2;; ++n) {
    std::string candidate = name + " " + std::to_string(n);
    if (free(candidate)) return candidate;
  }
}

// The copy goes to a hidden, pid-tagged folder beside the target, so the final rename stays within
// one folder. Then any older copy goes to the Trash, and the copy is renamed into place. A
// leftover from an earlier run with the same pid is removed first.
Status copy_into_applications(const std::string& source, const std::string& target, const MovePaths& paths) {
  const std::string folder = parent_dir(target);
  const std::string tmp = folder + "/." + base_name(target) + ".moving-" + std::to_string(::getpid());
  (void)remove_tree(tmp);
  if (auto s = create_dir_all(folder, 0755); !s)
    return Err("GlimWade could not copy itself into " + folder + ": " + s.error());

  platform::Command cp;
  cp.program = paths.copy_program;
  // `-a` keeps modes, links and times, and `--` makes a source starting with "-" read as a path.
  cp.args = {"-a", "--", source, tmp};
  auto out = platform::output(cp);
  if (!out) return Err("cannot run cp: " + out.error());
  if (!out->status.success()) {
    (void)remove_tree(tmp);
    return Err("GlimWade could not copy itself into " + folder + ": " + std::string(trim_ascii(out->stderr_text)));
  }
  // No quarantine mark to clear on this system: that step always succeeds.

  std::string trashed;  // the older copy's path in the Trash, when one was moved
  std::string trashed_info;
  struct stat st;
  // The older copy is renamed into the claimed Trash name. On failure, the claimed info file is
  // removed so no entry points at nothing.
  if (::stat(target.c_str(), &st) == 0) {
    auto name = claim_trash_name(paths.trash, target);
    if (!name) {
      (void)remove_tree(tmp);
      return Err("An older GlimWade in " + folder + " could not go to the Trash: " + name.error());
    }
    trashed = paths.trash + "/files/" + *name;
    trashed_info = paths.trash + "/info/" + *name + ".trashinfo";
    if (paths.rename(target.c_str(), trashed.c_str()) != 0) {
      std::string err = last_os_error();
      ::unlink(trashed_info.c_str());
      (void)remove_tree(tmp);
      return Err("An older GlimWade in " + folder + " could not go to the Trash: " + err);
    }
  }
  // When the copy cannot take the target's place, the older copy is put back. Its info file is
  // removed only if that succeeds; otherwise the older copy stays restorable from the Trash.
  if (paths.rename(tmp.c_str(), target.c_str()) != 0) {
    std::string err = last_os_error();
    (void)remove_tree(tmp);
    // Never leave the user without an installed copy: the older one comes back.
    if (!trashed.empty() && paths.rename(trashed.c_str(), target.c_str()) == 0) ::unlink(trashed_info.c_str());
    return Err("GlimWade could not take its place in Applications: " + err);
  }
  return {};
}

// With `sh -c`, the pid becomes the script's $0 and the program its $1. The shell gets no standard
// streams and its own process group.
Status start_relaunch(const std::string& shell, pid_t pid, const std::string& program) {
  platform::Command sh;
  sh.program = shell;
  sh.args = {"-c", kRelaunchScript, std::to_string(pid), program};
  sh.stdin_ = platform::Stdio::null();
  sh.stdout_ = platform::Stdio::null();
  sh.stderr_ = platform::Stdio::null();
  sh.own_process_group = true;
  auto child = platform::spawn(sh);
  if (!child) return Err(child.error());
  // Reaped by a thread of its own, so it never lingers as a zombie while
  // this process still runs.
  auto shared = std::make_shared<platform::Child>(std::move(*child));
  // The shared pointer keeps the child alive inside the detached thread after this function
  // returns.
  std::thread([shared] { (void)shared->wait(); }).detach();
  return {};
}

// The checks run in order: a known executable, a location kind (none means it already runs from
// its folder), an app folder holding the program, then a home. Exceptions from the copy become
// errors.
Result<platform::AnswerJson> move_to_applications(platform::WindowHost& host, const MovePaths& paths) {
  if (paths.executable.empty()) return Err(os_error_text(ENOENT));
  auto kind = paths.location_kind ? paths.location_kind(paths.executable) : bundle_location_kind(paths.executable);
  if (!kind) return Err("GlimWade already runs from its folder.");
  const std::string source = parent_dir(paths.executable);
  // A mounted image is copied like any other volume; only the layout counts.
  if (base_name(paths.executable) != kProgramName || !is_app_folder(source))
    return Err("GlimWade does not run from an app.");
  if (paths.applications.empty()) return Err("no home dir: the home folder cannot be found");
  const std::string target = join_path(paths.applications, kInstalledName);

  Status copied;
  try {
    copied = copy_into_applications(source, target, paths);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  if (!copied) return Err(copied.error());

  // When relaunching fails, the copy stays installed and the message sends the user to it. On
  // success this process exits before answering.
  if (auto s = start_relaunch(paths.shell, ::getpid(), join_path(target, kProgramName)); !s)
    return Err("GlimWade is in Applications now, open it from there (" + s.error() + ").");
  host.exit(0);
  return platform::AnswerJson(nullptr);
}

}  // namespace glimwade::update
