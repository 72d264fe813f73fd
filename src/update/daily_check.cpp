// Update checks: states, the daily check at start, the day file, the
// version found and its menu item.
#include "update/daily_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "engine/diagnostics.h"
#include "platform/task_runtime.h"
#include "platform/url.h"
#include "engine/engine_page.h"
#include "update/updater.h"
#include "util/files.h"
#include "util/log.h"
#include "util/sync.h"
#include "util/sys_error.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade::update {
namespace {

// The version last offered, shared by the check task and available_update; a poisoned lock reads
// as no version.
PoisonMutex<std::optional<std::string>> g_available;

UpdateCheckState simple(const char* state) { return UpdateCheckState{state, "", std::nullopt, ""}; }

// Writes the day file in place (not through a temporary file), never
// through a link: the engine writes the data folder too.
Status write_day_file(const std::string& data_dir, const std::string& content) {
  const std::string path = join_path(data_dir, kDayFile);
  // O_NOFOLLOW makes open fail when the name is a symbolic link; O_TRUNC drops any longer earlier
  // content, such as a version line from a previous day.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err(last_os_error());
  auto s = write_all(fd, content);
  ::close(fd);
  return s;
}

bool feed_usable(const std::string& feed) {
  if (!is_valid_utf8(feed)) return false;
  return update_feed_usable(trim_unicode(feed));
}

}  // namespace

platform::AnswerJson state_json(const UpdateCheckState& s) {
  platform::AnswerJson o;
  o["state"] = s.state;
  if (s.state == "available") {
    o["version"] = s.version;
    o["notes"] = s.notes ? platform::AnswerJson(*s.notes) : platform::AnswerJson(nullptr);
  } else if (s.state == "failed") {
    o["error"] = s.error;
  }
  return o;
}

// Integer division drops the time of day: 86,399 seconds is day 0, 86,400 is day 1; negative times
// give 0.
uint64_t day_of(int64_t unix_seconds) { return unix_seconds < 0 ? 0 : static_cast<uint64_t>(unix_seconds) / 86400; }

uint64_t today() {
  auto s = updater_settings();
  return day_of(s.now ? s.now() : static_cast<int64_t>(std::time(nullptr)));
}

// Only the first two lines count, each losing one trailing CR. E.g. "19876\r\n1.2.0\n" gives day
// 19876 and version "1.2.0"; "+42" gives day 42; "4x" or an empty first line gives no day.
DayFile parse_day_file(std::string_view text) {
  DayFile out;
  std::string_view line1 = text, line2;
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    line1 = text.substr(0, nl);
    line2 = text.substr(nl + 1);
    if (auto nl2 = line2.find('\n'); nl2 != std::string_view::npos) line2 = line2.substr(0, nl2);
  }
  auto strip_cr = [](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  line1 = strip_cr(line1);
  line2 = strip_cr(line2);
  const std::string l1 = is_valid_utf8(line1) ? std::string(trim_unicode(line1)) : std::string();
  std::string_view digits = l1;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  uint64_t day = 0;
  for (char c : digits) {
    // Tested before multiplying: digit c is taken only while day*10+c stays within UINT64_MAX, so
    // a number past 18446744073709551615 gives no day instead of wrapping.
    if (c < '0' || c > '9' || day > (UINT64_MAX - static_cast<uint64_t>(c - '0')) / 10) {
      ok = false;
      break;
    }
    day = day * 10 + static_cast<uint64_t>(c - '0');
  }
  if (ok) out.day = day;
  // Invalid UTF-8 on the second line leaves the version empty, which daily_update_check treats as
  // nothing found.
  if (is_valid_utf8(line2)) out.version = std::string(trim_unicode(line2));
  return out;
}

DayFile read_day_file(const std::string& data_dir) {
  auto text = read_file(join_path(data_dir, kDayFile));
  if (!text) return {};
  return parse_day_file(*text);
}

UpdateCheckState check_for_update(platform::WindowHost& host, const PrivacyChoice& choice,
                                  std::chrono::milliseconds timeout) {
  // Order of outcomes: off, then not_configured for an unusable feed or unparsable address, then
  // failed if the updater cannot be built, then the check's own answer.
  if (!choice.chosen || !choice.updates) return simple("off");
  auto settings = updater_settings();
  if (!feed_usable(settings.feed)) return simple("not_configured");
  const std::string feed(trim_unicode(settings.feed));
  auto url = platform::parse_url(feed);
  if (!url) return simple("not_configured");
  UpdaterOptions o;
  o.endpoint = url->href();
  o.timeout = timeout;
  o.pubkey = settings.pubkey;
  o.current_version = host.app_version();
  o.ca_file = settings.ca_file;
  auto updater = Updater::build(o);
  if (!updater) return UpdateCheckState{"failed", "", std::nullopt, updater.error()};
  auto answer = updater->check();
  if (answer.release) return UpdateCheckState{"available", answer.release->version, answer.release->notes, ""};
  if (!answer.error) return simple("up_to_date");
  // Not published and offline are kept apart from failure; a transport error that is neither a
  // connect nor a time-out falls through to failed with its text.
  switch (answer.error->kind) {
    case ErrorKind::ReleaseNotFound: return simple("not_published");
    case ErrorKind::Transport:
      if (answer.error->connect || answer.error->timeout) return simple("offline");
      break;
    case ErrorKind::Other: break;
  }
  return UpdateCheckState{"failed", "", std::nullopt, error_text(*answer.error)};
}

void daily_update_check(platform::WindowHost& host, const std::string& data_dir) {
  const PrivacyChoice choice = read_privacy_choice(data_dir);
  const uint64_t day = today();
  const DayFile stored = read_day_file(data_dir);
  if (!choice.chosen || !choice.updates || !feed_usable(updater_settings().feed)) return;
  // The day is recorded before the task starts, so today counts as checked whatever the check's
  // outcome; a day that cannot be recorded skips the check.
  if (!stored.day || *stored.day != day) {
    if (auto s = write_day_file(data_dir, std::to_string(day)); !s) {
      eprintln("update check at start skipped: " + s.error());
      return;
    }
    platform::TaskRuntime::instance().execute(
        [&host, choice, data_dir, day] { startup_update_check(host, choice, data_dir, day); });
    return;
  }
  // Today's check has run: offer what it found, unless this build is that
  // version or newer (after an update the file still names the version
  // that was installed).
  const DayFile again = read_day_file(data_dir);
  // E.g. the file names 1.3.0 and this build is 1.2.0: the comparison gives 1, so it is offered;
  // once the build is 1.3.0 nothing is. A version that does not parse is offered too.
  if (!again.version.empty() && again.version != host.app_version()) {
    auto order = compare_versions(again.version, host.app_version());
    if (!order || *order > 0) offer_update(host, again.version);
  }
}

void startup_update_check(platform::WindowHost& host, const PrivacyChoice& choice, const std::string& data_dir,
                          uint64_t day) {
  auto state = check_for_update(host, choice, timings().update_check_timeout);
  if (state.state == "available") {
    (void)write_day_file(data_dir, std::to_string(day) + "\n" + state.version + "\n");
    offer_update(host, state.version);
    return;
  }
  eprintln("update check at start: " + state.state);
}

void start_deferred_update_check(platform::WindowHost& host, const std::string& data_dir) {
  // Detached, so the caller does not wait, with the host by reference. With interval 500 ms and
  // limit 5 s it polls ten times, at 0.5 s to 5 s.
  std::thread([&host, data_dir] {
    const auto interval = timings().privacy_wait_interval;
    const auto limit = timings().privacy_wait_limit;
    for (auto waited = Ms(0); waited < limit; waited += interval) {
      std::this_thread::sleep_for(interval);
      if (read_privacy_choice(data_dir).chosen) {
        daily_update_check(host, data_dir);
        return;
      }
    }
  }).detach();
}

void offer_update(platform::WindowHost& host, const std::string& version) {
  {
    auto guard = g_available.lock();
    if (!guard.poisoned()) *guard = version;
  }
  auto& menu = host.menu();
  // Decided and inserted on the main thread, so a page load cannot slip in
  // between reading whether the engine page shows and adding the item.
  menu.run_on_main([&menu] {
    // find_item keeps the item unique when offers repeat; it goes into the first submenu titled
    // GlimWade, addressed as "#<index>" when that submenu has no id.
    if (menu.find_item(kUpdateFoundItem)) return;
    auto bar = menu.menu_bar();
    if (!bar) return;
    for (size_t i = 0; i < bar->size(); ++i) {
      const auto& sub = (*bar)[i];
      if (sub.kind != platform::MenuNode::Kind::Submenu || sub.text != "GlimWade") continue;
      const std::string id = sub.id.empty() ? "#" + std::to_string(i) : sub.id;
      auto item = platform::MenuNode::Item(kUpdateFoundItem, "Update Available\u2026", engine_page_shown());
      if (auto s = menu.insert(id, 1, item); !s) eprintln("update available item: " + s.error());
      return;
    }
  });
}

std::optional<std::string> available_update() {
  auto guard = g_available.lock();
  if (guard.poisoned()) return std::nullopt;
  return *guard;
}

void reset_available_update_for_tests() {
  auto guard = g_available.lock();
  *guard = std::nullopt;
}

}  // namespace glimwade::update
