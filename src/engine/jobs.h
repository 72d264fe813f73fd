#pragma once
// The engine's job list (GET /api/jobs): which jobs run, as the quit
// question names them. Read by the quit guard and the job watcher.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimwade {

// One running job: its kind ("collect", "rebuild", or the engine's own
// "kind") and its name (its "name", else its "url", else empty).
struct JobSummary {
  std::string kind;
  std::string name;
  bool operator==(const JobSummary&) const = default;
};

// The running jobs of a /api/jobs reply body, in the engine's order. A body
// that is not JSON or has no "jobs" array gives an empty list.
std::vector<JobSummary> running_jobs(std::string_view body);

// The running jobs of the engine on `port`: empty without a port, when the
// request fails, or when the engine answers another status than 200.
std::vector<JobSummary> fetch_running_jobs(std::optional<uint16_t> port);

}  // namespace glimwade
