#pragma once
// The engine's log: its folder, the rotation once per run, the size rule
// (also while an engine runs: its writer moves a full log aside) and its
// last lines.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>


#include "platform/process.h"
#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// The log folder: <GLIMWADE_DESKTOP_CONFIG_HOME>/.glimwade-app/logs, else the host's.
Result<std::string> engine_log_dir(platform::WindowHost& host);

// The last 20 lines of the file joined with line feeds; empty for a missing,
// unreadable or non-UTF-8 file.
std::string engine_log_tail(const std::string& path);
// engine.log -> engine.1.log ... engine.4.log; engine.log.1 removed.
void rotate_engine_logs(const std::string& dir);
// rotate_engine_logs, the first time this run only.
void rotate_engine_logs_once(const std::string& dir);
// Test seam: forgets that the logs of this run were already rotated.
void reset_log_rotation_for_test();

// The size rule: a log larger than this moves aside to engine.log.1 (5 MiB).
uint64_t log_size_limit();
// Test seam: another limit (0 restores 5 MiB).
void set_log_size_limit_for_test(uint64_t bytes);
// Moves the log at `path` aside when it is larger than the limit.
void move_aside_when_full(const std::string& path);
// Opens the log for appending (created 0600; a link in its place is not
// followed).
Result<platform::Fd> open_engine_log(const std::string& path);

// The one writer of an engine's log while it runs: its output, the shell's
// lines about it. Before a write would take the log past the size limit it
// moves the log aside to engine.log.1 (replacing that one) and goes on in a
// new engine.log, so one run of an engine keeps at most two logs' worth on
// disk however much it writes. A log that a later start moved aside is not
// written past the limit. Write failures are ignored. Thread-safe.
class EngineLogWriter {
 public:
  EngineLogWriter(std::string path, platform::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void write(std::string_view bytes);
  const std::string& path() const { return path_; }

 private:
  std::mutex m_;
  std::string path_;
  platform::Fd fd_;
};

}  // namespace glimwade
