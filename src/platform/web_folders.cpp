// The web engine's data and cache folders (see the header).
#include "platform/web_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/app_paths.h"
#include "util/files.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace glimwade::platform {
namespace {

// The name the engine's folders have always had (the program's name).
constexpr const char* kWebFolderName = "glimwade";

// SQLite opens no path of 512 bytes or more, and the engine's deepest
// database lies some 150 bytes inside its folder plus the origin's name
// (databases/indexeddb/v1/<origin>/<64 hex digits>/IndexedDB.sqlite3-journal).
constexpr size_t kMaxFolderBytes = 256;

Err unusable(const std::string& what, const std::string& folder, const std::string& why) {
  return Err(what + " " + utf8_lossy(folder) + " cannot be used: " + why);
}

// Absolute; created (0700) with its missing parents; a folder.
Status check_folder(const std::string& what, const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return unusable(what, folder, "its path is not absolute");
  if (auto made = create_dir_all(folder, 0700); !made) {
    // The folder, or the nearest of its parents that is there, is a file.
    for (std::string at = folder; !at.empty() && at != "/"; at = parent_dir(at)) {
      struct stat st{};
      if (::stat(at.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) break;
      return unusable(what, folder, at == folder ? "it is not a folder" : utf8_lossy(at) + " is not a folder");
    }
    return unusable(what, folder, made.error());
  }
  return {};
}

// Only its owner may enter it.
Status make_private(const std::string& what, const std::string& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) return unusable(what, folder, last_os_error());
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(folder.c_str(), st.st_mode & 0700) != 0)
    return unusable(what, folder, "it cannot be made private: " + last_os_error());
  return {};
}

Result<std::string> private_folder(const std::string& what, const std::optional<std::string>& base) {
  if (!base) return Err("the home folder is unknown");
  const std::string folder = join_path(*base, kWebFolderName);
  if (!is_valid_utf8(folder)) return unusable(what, folder, "its path is not UTF-8 text");
  if (folder.size() > kMaxFolderBytes)
    return unusable(what, folder, "its path is longer than " + std::to_string(kMaxFolderBytes) + " bytes");
  if (auto ok = check_folder(what, folder); !ok) return Err(ok.error());
  if (auto ok = make_private(what, folder); !ok) return Err(ok.error());
  return folder;
}

}  // namespace

Result<WebFolders> prepare_web_folders() {
  auto config = config_home_base();
  if (!config) return Err("the home folder is unknown");
  // Only a folder here: it is the user's, whatever its name or mode.
  if (auto ok = check_folder("the configuration folder", *config); !ok) return Err(ok.error());
  auto data = private_folder("the web data folder", data_home_base());
  if (!data) return Err(data.error());
  auto cache = private_folder("the web cache folder", cache_home_base());
  if (!cache) return Err(cache.error());
  return WebFolders{*data, *cache};
}

}  // namespace glimwade::platform
