#pragma once
// The updater service: asks the feed for a newer release, downloads its
// package, checks the package's signature and its binding to the release,
// and puts the new application folder in place of the installed one.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "update/download.h"
#include "update/feed.h"
#include "util/result.h"

namespace glimwade::update {

struct UpdaterOptions {
  std::string endpoint;         // the feed address (https)
  std::chrono::milliseconds timeout{20'000};
  std::string pubkey;           // base64 of the minisign public-key file
  std::string current_version;  // the running version
  std::string ca_file;          // an extra certificate authority (tests)
  std::string app_folder;       // the installed application folder
  std::chrono::milliseconds low_speed_window{60'000};
};

struct CheckOutcome {
  std::optional<Release> release;    // a newer release
  std::optional<UpdateError> error;  // or why none could be asked for
};

class Updater {
 public:
  // Fails when the address is not https or the key cannot be read.
  static Result<Updater> build(UpdaterOptions options);

  // The newer release the feed offers, none when it offers nothing newer, or
  // an error: ReleaseNotFound when nothing is published (the feed answers
  // 404, or its document lists no package for this platform); Other when
  // the feed answers another error status or a body that is no release
  // document (not JSON, too large, no SemVer version, a broken entry).
  CheckOutcome check() const;

  // Under the lock of the folder's parent, first puts right what an
  // interrupted install left beside the folder (folder_swap.h); then
  // downloads the release's package (reporting each piece), verifies it
  // before anything is unpacked, unpacks it beside the installed folder and
  // exchanges the folders in one step. Any refusal leaves the installed
  // folder as it was; while another process installs, kSwapBusy.
  std::optional<UpdateError> download_and_install(const Release& release, const ChunkFn& on_chunk) const;

  const UpdaterOptions& options() const { return options_; }

 private:
  explicit Updater(UpdaterOptions o) : options_(std::move(o)) {}
  UpdaterOptions options_;
};

std::string error_text(const UpdateError& error);

// What this build gives the updater. The build's values unless a test has
// replaced them.
struct UpdaterSettings {
  std::string feed;        // the build setting GLIMWADE_UPDATE_FEED
  std::string ca_file;     // the build setting GLIMWADE_UPDATER_CA_FILE
  std::string pubkey;      // the configuration's updater key
  std::string app_folder;  // empty: the running program's folder
  std::function<int64_t()> now;  // Unix seconds; empty: the wall clock
};
// The feed address alone, as updater_settings() gives it, without building
// the rest of the settings (the status answer asks for it on every call).
std::string updater_feed();
UpdaterSettings updater_settings();
void set_updater_settings(const UpdaterSettings& settings);
void reset_updater_settings();
// The installed application folder: the setting, or the running program's folder.
std::optional<std::string> installed_app_folder();

}  // namespace glimwade::update
