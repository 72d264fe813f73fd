#pragma once
// The job watcher: every few seconds it notices an engine that ended on its
// own (and sends the main window to the stopped page), and follows the
// engine's jobs so that jobs finishing in the background raise the badge.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/window_host.h"
#include "util/result.h"

namespace glimwade {

// Finished jobs not yet seen. Only the watcher adds to it; the main
// window's focus handler sets it back to 0 and removes the badge.
extern std::atomic<uint64_t> badge_count;

// The most a /api/jobs reply may hold.
inline constexpr size_t kJobsReplyLimit = 2 * 1024 * 1024;

struct JobsReply {
  std::string body;       // the (de-chunked) body bytes
  nlohmann::json value;   // the body as JSON
};

// Reads the raw bytes of a /api/jobs reply: status 200 and a JSON body
// required, Content-Length ignored, chunked bodies decoded.
Result<JobsReply> read_jobs_reply(std::string_view raw);
// GET /api/jobs on 127.0.0.1:<port> and read_jobs_reply.
Result<JobsReply> fetch_jobs_reply(uint16_t port);

// The watcher's own state and one pass of its loop.
class JobWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // One pass without the sleep before it.
  void pass(platform::WindowHost& host);

  // "again", "job" or "1" for an engine end at `now`.
  std::string end_reason(Clock::time_point now) const;
  // The engine ended on its own: message, window, and state.
  void engine_ended(platform::WindowHost& host, Clock::time_point now);
  // Follows the jobs of one reply; answers how many of them finished.
  uint64_t track_jobs(const nlohmann::json& reply);
  // Polls the engine on `port` and shows finished jobs.
  void poll_jobs(platform::WindowHost& host, uint16_t port);

  std::optional<Clock::time_point> previous_self_end;
  bool running_jobs_seen = false;
  uint16_t polled_port = 0;
  std::set<std::string> tracked;
};

// Shows `finished` jobs when the application is not in front: one
// attention request on the main window and the badge raised (shown at most 99).
void show_finished_jobs(platform::WindowHost& host, uint64_t finished);

// The watcher thread's body: a pass every interval, for ever.
[[noreturn]] void watch_engine_jobs(platform::WindowHost& host);

}  // namespace glimwade
