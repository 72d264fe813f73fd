// The updater service: feed, download, verification and replacement.
#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "build_config.h"
#include "platform/app_paths.h"
#include "store/config.h"
#include "update/folder_swap.h"
#include "update/install.h"
#include "update/signature.h"
#include "util/files.h"
#include "util/sys_error.h"
#include "util/text.h"

namespace glimwade::update {
namespace {

UpdateError other(std::string text) { return UpdateError{ErrorKind::Other, false, false, std::move(text)}; }

// Removes a file when the scope ends.
struct FileGuard {
  std::string path;
  ~FileGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::mutex g_settings_m;
std::optional<UpdaterSettings> g_settings;

}  // namespace

UpdaterSettings updater_settings() {
  std::lock_guard<std::mutex> l(g_settings_m);
  if (g_settings) return *g_settings;
  UpdaterSettings s;
  s.feed = build::kUpdateFeed;
  s.ca_file = build::kUpdaterCaFile;
  s.pubkey = app_configuration().updater_pubkey();
  return s;
}

std::string updater_feed() {
  std::lock_guard<std::mutex> l(g_settings_m);
  return g_settings ? g_settings->feed : std::string(build::kUpdateFeed);
}

void set_updater_settings(const UpdaterSettings& settings) {
  std::lock_guard<std::mutex> l(g_settings_m);
  g_settings = settings;
}

void reset_updater_settings() {
  std::lock_guard<std::mutex> l(g_settings_m);
  g_settings.reset();
}

std::optional<std::string> installed_app_folder() {
  auto s = updater_settings();
  if (!s.app_folder.empty()) return s.app_folder;
  auto exe = platform::executable_path();
  if (!exe) return std::nullopt;
  return parent_dir(*exe);
}

std::string error_text(const UpdateError& error) { return error.text; }

Result<Updater> Updater::build(UpdaterOptions options) {
  if (!starts_with(options.endpoint, "https://")) return Err("the update feed address is not an https address");
  if (auto key = parse_public_key(options.pubkey); !key) return Err(key.error());
  return Updater(std::move(options));
}

CheckOutcome Updater::check() const {
  TransferOptions t;
  t.ca_file = options_.ca_file;
  t.timeout = options_.timeout;
  FeedReply reply;
  if (auto err = fetch_text(options_.endpoint, t, reply)) return {std::nullopt, err};
  // Only a feed that is not there, or that lists nothing for this
  // platform, means nothing is published; a server error or a body that is
  // no release document is a failed check.
  if (reply.status < 200 || reply.status > 299) {
    const auto kind = reply.status == 404 ? ErrorKind::ReleaseNotFound : ErrorKind::Other;
    return {std::nullopt, UpdateError{kind, false, false,
                                      "the update feed answered with status " + std::to_string(reply.status)}};
  }
  auto release = parse_feed(reply.body);
  if (!release) return {std::nullopt, other(release.error())};
  if (!*release)
    return {std::nullopt, UpdateError{ErrorKind::ReleaseNotFound, false, false,
                                      std::string("the update feed has no package for ") + kPlatform}};
  if (!is_newer((*release)->version, options_.current_version)) return {};
  return {std::move(**release), std::nullopt};
}

std::optional<UpdateError> Updater::download_and_install(const Release& release, const ChunkFn& on_chunk) const {
  if (!is_newer(release.version, options_.current_version))
    return other("The update " + release.version + " is not newer than the running " + options_.current_version + ".");
  if (!starts_with(release.url, "https://")) return other("the update package address is not an https address");
  auto key = parse_public_key(options_.pubkey);
  if (!key) return other(key.error());

  const std::string& app = options_.app_folder;
  if (app.empty()) return other("GlimWade does not run from its application folder.");
  // The names beside the folder are this install's from here on; what an
  // interrupted install left there is put right first.
  auto lock = SwapLock::take(app);
  if (!lock) return other(lock.error());
  if (auto s = recover_app_folder(app); !s) return other(s.error());
  if (!is_app_folder(app)) return other("GlimWade does not run from its application folder.");
  const std::string parent = parent_dir(app);
  if (::access(parent.c_str(), W_OK) != 0 || ::access(app.c_str(), W_OK) != 0)
    return other("GlimWade cannot replace itself in " + parent + ": " + last_os_error());

  // Names of this call alone: another install of this process never shares them.
  static std::atomic<unsigned> calls{0};
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++calls);
  FileGuard download{swap_path(app, SwapName::Download, tag)};
  ::unlink(download.path.c_str());
  int fd = ::open(download.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return other("cannot save the update in " + parent + ": " + last_os_error());
  TransferOptions t;
  t.ca_file = options_.ca_file;
  t.timeout = options_.timeout;
  t.low_speed_window = options_.low_speed_window;
  auto err = download_to_fd(release.url, t, fd, on_chunk);
  if (!err && ::fsync(fd) != 0) err = other("cannot save the update: " + last_os_error());
  ::close(fd);
  if (err) return err;

  // Nothing of the package is unpacked before its signature and its
  // binding to this release hold.
  auto sig = parse_signature_file(release.signature);
  if (!sig) return other(sig.error());
  if (auto s = verify_file_signature(*key, *sig, download.path); !s) return other(s.error());
  if (auto s = check_release_binding(*sig, release.version, package_file_name(release.url)); !s)
    return other(s.error());

  // Unpacked under a name that never counts as whole; replace_app_folder
  // names it as the new folder once it is complete and on disk.
  const std::string unpacked = swap_path(app, SwapName::Unpacking, tag);
  (void)remove_tree(unpacked);
  if (auto s = unpack_package(download.path, unpacked); !s) return other(s.error());
  if (auto s = replace_app_folder(app, unpacked, tag); !s) return other(s.error());
  return std::nullopt;
}

}  // namespace glimwade::update
