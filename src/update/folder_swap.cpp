// Replacing the application folder in one step and recovering from an
// interrupted replacement.
#include "update/folder_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "update/install.h"
#include "util/files.h"
#include "util/log.h"
#include "util/sys_error.h"

namespace glimwade::update {
namespace {

struct Kind {
  SwapName name;
  const char* text;
};
constexpr Kind kKinds[] = {{SwapName::Unpacking, "unpacking"},
                           {SwapName::New, "new"},
                           {SwapName::Old, "old"},
                           {SwapName::Removing, "removing"},
                           {SwapName::Download, "download"}};

const char* kind_text(SwapName kind) {
  for (const auto& k : kKinds)
    if (k.name == kind) return k.text;
  return "";
}

std::string parent_of(const std::string& path) {
  std::string parent = parent_dir(path);
  return parent.empty() ? "." : parent;
}

// A name of ours beside the folder: its kind and tag.
struct Leftover {
  SwapName kind;
  std::string tag;
  std::string path;
  bool is_dir = false;
};

std::optional<Leftover> leftover_of(const std::string& parent, const std::string& app_name, const std::string& entry) {
  const std::string prefix = "." + app_name + ".";
  if (entry.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  for (const auto& k : kKinds) {
    const std::string head = prefix + k.text + "-";
    if (entry.size() > head.size() && entry.compare(0, head.size(), head) == 0)
      return Leftover{k.name, entry.substr(head.size()), join_path(parent, entry), false};
  }
  return std::nullopt;
}

bool is_real_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A whole copy that is not wanted any more: first renamed to a name that
// never counts as whole, so a removal cut short leaves nothing that a later
// recovery would put back.
void discard(const std::string& app_folder, const std::string& path, const std::string& tag) {
  const std::string removing = swap_path(app_folder, SwapName::Removing, tag);
  (void)remove_tree(removing);
  if (::rename(path.c_str(), removing.c_str()) == 0)
    (void)remove_tree(removing);
  else
    (void)remove_tree(path);
}

bool cannot_exchange(int err) { return err == EINVAL || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS; }

}  // namespace

std::string swap_path(const std::string& app_folder, SwapName kind, const std::string& tag) {
  return join_path(parent_of(app_folder), "." + base_name(app_folder) + "." + kind_text(kind) + "-" + tag);
}

Result<SwapLock> SwapLock::take(const std::string& app_folder) {
  const std::string parent = parent_of(app_folder);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err("cannot open " + parent + ": " + last_os_error());
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EWOULDBLOCK) {
    ::close(fd);
    return Err(kSwapBusy);
  }
  return SwapLock(fd);
}

SwapLock::~SwapLock() {
  if (fd_ >= 0) ::close(fd_);
}

Status recover_app_folder(const std::string& app_folder) {
  const std::string parent = parent_of(app_folder);
  const std::string name = base_name(app_folder);
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return Err("cannot read " + parent + ": " + last_os_error());
  bool present = false;
  std::vector<Leftover> found;
  while (dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    if (entry == name) {
      present = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_real_dir(app_folder));
      continue;
    }
    if (auto l = leftover_of(parent, name, entry)) {
      l->is_dir = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_real_dir(l->path));
      found.push_back(std::move(*l));
    }
  }
  ::closedir(dir);
  if (found.empty()) return {};

  Status result;
  if (!present) {
    // Cut short between moving the folder aside and moving the new one in:
    // the new folder (whole and checked) goes in, else the old one comes back.
    std::sort(found.begin(), found.end(), [](const Leftover& a, const Leftover& b) { return a.tag < b.tag; });
    for (SwapName wanted : {SwapName::New, SwapName::Old}) {
      auto it = std::find_if(found.begin(), found.end(),
                             [&](const Leftover& l) { return l.kind == wanted && l.is_dir; });
      if (it == found.end()) continue;
      if (::rename(it->path.c_str(), app_folder.c_str()) != 0) {
        result = Err("cannot put GlimWade back in place from " + it->path + ": " + last_os_error());
        return result;  // every copy stays where it is
      }
      (void)sync_folder(parent);
      found.erase(it);
      break;
    }
  }
  for (const auto& l : found) {
    if (l.kind == SwapName::New || l.kind == SwapName::Old)
      discard(app_folder, l.path, l.tag);
    else
      (void)remove_tree(l.path);
  }
  return result;
}

void recover_app_folder_at_start(const std::string& app_folder) {
  auto lock = SwapLock::take(app_folder);
  if (!lock) return;  // an install of another process owns the names
  if (auto s = recover_app_folder(app_folder); !s) eprintln("update recovery: " + s.error());
}

Status replace_app_folder(const std::string& app_folder, const std::string& unpacked, const std::string& tag) {
  const std::string parent = parent_of(app_folder);
  const std::string fresh = swap_path(app_folder, SwapName::New, tag);
  const std::string old = swap_path(app_folder, SwapName::Old, tag);
  auto give_up = [&](const std::string& path, std::string text) {
    discard(app_folder, path, tag);
    return Status{Err(std::move(text))};
  };

  // The new folder counts as whole once it carries its name: its files are
  // on disk before it does.
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return give_up(unpacked, "cannot open " + parent + ": " + last_os_error());
  int synced = ::syncfs(pfd);
  int sync_err = errno;
  ::close(pfd);
  if (synced != 0) return give_up(unpacked, "cannot write the new GlimWade to disk: " + os_error_text(sync_err));
  (void)remove_tree(fresh);
  if (::rename(unpacked.c_str(), fresh.c_str()) != 0)
    return give_up(unpacked, "cannot put the new GlimWade in place: " + last_os_error());

  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, app_folder.c_str(), RENAME_EXCHANGE) == 0) {
    // The folder holds the new version; the old one sits under the new name.
    (void)sync_folder(parent);
    discard(app_folder, fresh, tag);
    return {};
  }
  const int err = errno;
  if (!cannot_exchange(err)) return give_up(fresh, "cannot put the new GlimWade in place: " + os_error_text(err));

  // This file system cannot exchange two names: two renames, with the
  // folder missing between them (recover_app_folder covers that moment).
  (void)remove_tree(old);
  if (::rename(app_folder.c_str(), old.c_str()) != 0)
    return give_up(fresh, "cannot move the installed GlimWade aside: " + last_os_error());
  if (::rename(fresh.c_str(), app_folder.c_str()) != 0) {
    const std::string why = last_os_error();
    if (::rename(old.c_str(), app_folder.c_str()) != 0)
      return Err("cannot put the new GlimWade in place (" + why + "), and the old one could not be put back from " +
                 old + ": " + last_os_error());
    return give_up(fresh, "cannot put the new GlimWade in place: " + why);
  }
  (void)sync_folder(parent);
  discard(app_folder, old, tag);
  return {};
}

}  // namespace glimwade::update
