// The updater's commands (check_update, install_update, start_update_check)
// and the move into the applications folder (move_to_applications).
#include "update/commands.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/diagnostics.h"
#include "platform/app_paths.h"
#include "platform/url.h"
#include "store/data_home.h"
#include "store/privacy.h"
#include "update/daily_check.h"
#include "update/folder_swap.h"
#include "update/install.h"
#include "update/move.h"
#include "update/updater.h"
#include "util/files.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade::update {

// Answers null at once; the check, when it is due today, runs as a task that daily_update_check
// starts, and a version it finds is offered through offer_update rather than in this answer.
CommandAnswer start_check_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  auto home = data_home(host);
  if (!home) return Err(home.error());
  daily_update_check(host, *home);
  return platform::AnswerJson(nullptr);
}

// Runs one check here, under the check time-out, and answers its state as JSON; a missing data
// home is the command's error.
CommandAnswer check_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  auto home = data_home(host);
  if (!home) return Err(home.error());
  return state_json(check_for_update(host, read_privacy_choice(*home), timings().update_check_timeout));
}

Status install_update(platform::WindowHost& host) {
  // One install at a time: a second one would swap folders under the first.
  static std::mutex installing;
  // try_to_lock makes a second caller fail at once with kSwapBusy instead of waiting for the first
  // install to finish.
  std::unique_lock<std::mutex> slot(installing, std::try_to_lock);
  if (!slot.owns_lock()) return Err(kSwapBusy);
  auto home = data_home(host);
  if (!home) return Err(home.error());
  const PrivacyChoice choice = read_privacy_choice(*home);
  auto settings = updater_settings();
  // Updates must be both chosen and switched on, and the feed must be UTF-8 and usable once
  // trimmed; the same trimmed text is then parsed as the address below.
  const bool usable = is_valid_utf8(settings.feed) && update_feed_usable(trim_unicode(settings.feed));
  if (!choice.chosen || !choice.updates || !usable) return Err("Updates are off or this build has no update address.");
  auto url = platform::parse_url(std::string(trim_unicode(settings.feed)));
  if (!url) return Err("This build has no update address.");

  UpdaterOptions o;
  o.endpoint = url->href();
  o.timeout = timings().update_install_timeout;
  o.low_speed_window = timings().update_low_speed_window;
  o.pubkey = settings.pubkey;
  o.current_version = host.app_version();
  o.ca_file = settings.ca_file;
  // Without an installed folder, app_folder keeps its default value, and the restart path below is
  // still joined onto it.
  if (auto folder = installed_app_folder()) o.app_folder = *folder;
  auto updater = Updater::build(o);
  if (!updater) return Err(updater.error());
  auto answer = updater->check();
  if (answer.error) return Err(error_text(*answer.error));
  if (!answer.release) return Err("No newer version to install.");

  uint64_t got = 0;
  // got is a running total of the chunk lengths; each chunk emits update-progress with got and
  // total, total null when the server announces none. E.g. chunks of 1000 then 500 bytes with
  // total 3000 emit got 1000, then got 1500.
  auto failed = updater->download_and_install(*answer.release, [&](uint64_t length, std::optional<uint64_t> total) {
    got += length;
    platform::Json progress = platform::Json::object();
    progress["got"] = got;
    progress["total"] = total ? platform::Json(*total) : platform::Json(nullptr);
    host.emit_event("update-progress", progress);
  });
  if (failed) return Err(error_text(*failed));

  // The restart starts the program now in place, not the replaced file.
  platform::set_restart_executable(join_path(o.app_folder, kProgramName));
  host.restart();
  return {};
}

CommandAnswer install_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  if (auto s = install_update(host); !s) return Err(s.error());
  // The restart ends this process from the event loop; the call is never
  // answered.
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Uses the host's default move paths and answers whatever move_to_applications answers.
CommandAnswer move_command(platform::WindowHost& host, const platform::Invocation&, const CommandArgs&) {
  return move_to_applications(host, default_move_paths(host));
}

}  // namespace glimwade::update
