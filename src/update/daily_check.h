#pragma once
// Update checks: the state of one check, the at-most-daily check at start
// with its day file "update-check-day", the version found that day
// (available_update), and the "Update Available…" menu item.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_host.h"
#include "store/privacy.h"

namespace glimwade::update {

inline constexpr char kDayFile[] = "update-check-day";
inline constexpr char kUpdateFoundItem[] = "update-found";

struct UpdateCheckState {
  // "off", "not_configured", "up_to_date", "not_published", "offline",
  // "available", "failed".
  std::string state;
  std::string version;               // available
  std::optional<std::string> notes;  // available
  std::string error;                 // failed
};
// {"state":...} with "version" and "notes" for available, "error" for failed.
platform::AnswerJson state_json(const UpdateCheckState& state);

// Whole days since 1970-01-01 UTC; 0 before 1970.
uint64_t day_of(int64_t unix_seconds);
// Today, from the settings' clock or the wall clock.
uint64_t today();

struct DayFile {
  std::optional<uint64_t> day;  // line 1: "+"? digits fitting 64 bits, trimmed
  std::string version;          // line 2, trimmed
};
DayFile parse_day_file(std::string_view text);
// A missing or unreadable file reads as no day.
DayFile read_day_file(const std::string& data_dir);

// One check against the feed with the given request time-out.
UpdateCheckState check_for_update(platform::WindowHost& host, const PrivacyChoice& choice,
                                  std::chrono::milliseconds timeout);

// The check at start (at most once a day; starts a task and returns).
void daily_update_check(platform::WindowHost& host, const std::string& data_dir);
// The body of that task.
void startup_update_check(platform::WindowHost& host, const PrivacyChoice& choice, const std::string& data_dir,
                          uint64_t day);
// Waits (on a thread of its own) for a first privacy choice, then runs the
// daily check once; gives up after the timings' privacy-wait limit.
void start_deferred_update_check(platform::WindowHost& host, const std::string& data_dir);

// Remembers the version and adds the "Update Available…" item once, at
// index 1 of the GlimWade menu, enabled only while the engine page shows.
void offer_update(platform::WindowHost& host, const std::string& version);
// The version last offered in this process.
std::optional<std::string> available_update();
void reset_available_update_for_tests();

}  // namespace glimwade::update
