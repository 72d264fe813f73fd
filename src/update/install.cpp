// Unpacking a verified package (through the updater's module).
#include "update/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "update/update_libs.h"
#include "util/sys_error.h"

namespace glimwade::update {
namespace fs = std::filesystem;

// Passes only when both hold: `stat` follows links, so a link to an executable file counts, and
// `access` checks execute permission for this process; a missing or non-folder "resources" fails
// it.
bool is_app_folder(const std::string& folder) {
  struct stat st;
  const std::string exe = folder + "/" + kProgramName;
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(exe.c_str(), X_OK) != 0) return false;
  const std::string res = folder + "/resources";
  return ::stat(res.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses the non-throwing `error_code` overload, and `remove_all` on a missing path reports no
// error, so absence is success; the error number becomes the system's text.
Status remove_tree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Err(os_error_text(ec.value()));
  return {};
}

// The module is loaded through `update_libs()`; when it cannot be loaded its reason is returned
// unchanged, otherwise the module's unpacker does the work.
Status unpack_package(const std::string& archive, const std::string& dest) {
  auto libs = update_libs();
  if (!libs) return Err(libs.error());
  return (*libs)->unpack_package(archive, dest);
}

}  // namespace glimwade::update
