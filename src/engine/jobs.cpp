/*
 * Turns a /api/jobs reply body into the running jobs, in the order the engine lists them. Parsing
 * never throws, so a malformed body, a missing "jobs" array or a request that fails or answers
 * other than 200 all give an empty list rather than an error.
 */
#include "engine/jobs.h"

#include <nlohmann/json.hpp>

#include "engine/local_http.h"

namespace glimwade {
namespace {

// The member's text when it is a non-empty JSON string.
std::optional<std::string> non_empty_text(const nlohmann::json& job, const char* member) {
  auto it = job.find(member);
  if (it == job.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::vector<JobSummary> running_jobs(std::string_view body) {
  std::vector<JobSummary> out;
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  auto jobs = doc.find("jobs");
  if (jobs == doc.end() || !jobs->is_array()) return out;
  for (const auto& job : *jobs) {
    // Non-objects and empty objects are skipped, so every non-empty object is then safe to search
    // by member name.
    if (!job.is_object() || job.empty()) continue;
    auto state = job.find("state");
    // Only the exact text "running" counts; "Running", a missing state or a non-string state drops
    // the job.
    if (state == job.end() || !state->is_string() || state->get_ref<const std::string&>() != "running")
      continue;
    JobSummary s;
    if (auto kind = non_empty_text(job, "kind")) {
      s.kind = *kind;
    } else {
      // With no usable "kind", only a "mode" of exactly "rebuild" gives "rebuild";
      // {"mode":"Rebuild"}, {"mode":1} or no mode all give "collect".
      auto mode = job.find("mode");
      bool rebuild = mode != job.end() && mode->is_string() && mode->get_ref<const std::string&>() == "rebuild";
      s.kind = rebuild ? "rebuild" : "collect";
    }
    // An empty "name" falls through to "url" just as a missing one does; with neither, the name
    // stays empty.
    if (auto name = non_empty_text(job, "name")) s.name = *name;
    else if (auto url = non_empty_text(job, "url")) s.name = *url;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<JobSummary> fetch_running_jobs(std::optional<uint16_t> port) {
  if (!port) return {};
  auto reply = local_http_get(*port, "/api/jobs");
  if (!reply || reply->status != 200) return {};
  return running_jobs(reply->body);
}

}  // namespace glimwade
