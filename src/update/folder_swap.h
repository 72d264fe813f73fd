#pragma once
// Replacing the installed application folder in one step, and putting things
// right after a replacement that was cut short (a kill, a power loss, a
// logout).
//
// Beside the folder <parent>/<name> an install uses only names of the form
// ".<name>.<kind>-<tag>"; the name alone tells what a leftover is:
//   unpacking  a package being unpacked: never whole;
//   new        a new folder, whole: it takes this name only once it is
//              completely unpacked, checked and written to disk;
//   old        the installed folder moved aside in one rename: whole;
//   removing   a copy being removed: never whole;
//   download   the package file.
// While an install uses these names it holds a lock on the parent folder,
// so the recovery of another process leaves them alone.
#include <string>

#include "util/result.h"

namespace glimwade::update {

enum class SwapName { Unpacking, New, Old, Removing, Download };

// "<parent>/.<name>.<kind>-<tag>" for the application folder <parent>/<name>.
std::string swap_path(const std::string& app_folder, SwapName kind, const std::string& tag);

// The lock on the application folder's parent (flock on the folder itself),
// held while an install uses its names there.
class SwapLock {
 public:
  // Without waiting: fails with kSwapBusy when another process holds it.
  // Where the file system takes no lock, the install goes on without one.
  static Result<SwapLock> take(const std::string& app_folder);
  SwapLock(SwapLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SwapLock& operator=(SwapLock&&) = delete;
  SwapLock(const SwapLock&) = delete;
  ~SwapLock();

 private:
  explicit SwapLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};
inline constexpr char kSwapBusy[] = "An update is already being installed.";

// Puts things right beside the application folder after an interrupted
// install, reading the parent folder once: when the folder is missing, a
// whole leftover takes its place (a new folder first, else an old one);
// every other leftover is removed. The caller holds the SwapLock.
Status recover_app_folder(const std::string& app_folder);

// The same at the application's start, unless an install of another
// process holds the lock (its names are its own then). Failures are printed.
void recover_app_folder_at_start(const std::string& app_folder);

// Puts `unpacked` (complete and checked) in the place of `app_folder`: its
// contents are written to disk, it is named ".<name>.new-<tag>", and the two
// folders are exchanged in one rename (renameat2 RENAME_EXCHANGE). Where the
// file system cannot exchange, the folder is moved aside and the new one
// moved in, undone when the second rename fails; recover_app_folder covers
// the moment between the two. The replaced copy is removed afterwards (its
// removal failing is no error). On failure the application folder is as it
// was and `unpacked` is gone.
Status replace_app_folder(const std::string& app_folder, const std::string& unpacked, const std::string& tag);

}  // namespace glimwade::update
