#pragma once
// The data folder (~/.glimwade, or $GLIMWADE_HOME), the one-time move of the
// former product's files from ~/.vorle into it, where the running program
// lies, and the write check of a folder.
#include <optional>
#include <string>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// The data folder: $GLIMWADE_HOME when set and not empty (unchanged: not
// trimmed, not made absolute, not created), else <home>/.glimwade. The home
// folder is looked up first, so "no home dir: {}" is answered even when
// $GLIMWADE_HOME is set. The first call of the process that resolves the
// default folder moves the former files (migrate_former_settings) on the
// calling thread; callers arriving meanwhile wait for it. Never cached: call
// it afresh each time. Any thread.
Result<std::string> data_home(platform::WindowHost& host);

// Moves privacy.json, install-id, usage-days.json, usage-queue.jsonl,
// usage-delete-pending, mcp-clients.json and update-check-day from
// <home>/.vorle into data_dir (created with mode 0700 when needed), by hard
// link, or by a flushed copy where links fail; an existing target wins. Stops
// at the first failure with one line on standard error. Removes the old
// folder when every name was handled and it is empty. Only data_home calls
// it (once per process); exposed for tests.
void migrate_former_settings(const std::string& home, const std::string& data_dir);

// Where the running executable lies: "disk-image" when it runs from a
// mounted removable volume (/media/..., /run/media/...: what the desktop
// mounts when a stick or an image is opened) or from a mounted AppImage
// (/tmp/.mount_...), else none. Linux has no translocated copies, so
// "translocated" is never answered. An installed or assembled application
// folder anywhere else is a normal install (none).
std::optional<std::string> bundle_location_kind(const std::string& executable_path);

// Creates the folder (with missing parents, default mode) and writes and
// removes the probe ".glimwade-write-check-<pid>" in it. Answers the error
// "GlimWade cannot write to its folder {}: {}" when either fails. The probe is
// always created anew and never through a link.
Status check_folder_writable(const std::string& folder);

namespace detail {
// Makes the run-once migration flag unspent again (tests only).
void reset_migration_flag_for_tests();
}  // namespace detail

}  // namespace glimwade
