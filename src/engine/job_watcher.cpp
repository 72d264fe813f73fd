/*
 * Watches the running engine from an endless background loop. Each pass takes the engine slot
 * briefly: if the engine process has ended, it is released, the slot is emptied and the main
 * window is sent to an app page with a reason. Otherwise the watcher asks the engine's /api/jobs
 * over loopback, reads the HTTP reply (plain or chunked), and counts jobs that it saw running and
 * that have now reached a final state. Finished jobs draw the user's attention and raise the badge
 * when the main window is not in front. The watcher's fields (tracked ids, polled port,
 * running_jobs_seen, previous_self_end) live only in that loop's JobWatcher.
 */
#include "engine/job_watcher.h"

#include <cerrno>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "engine/app_state.h"
#include "engine/engine.h"
#include "engine/jobs.h"
#include "engine/local_http.h"
#include "platform/url.h"
#include "util/log.h"
#include "util/sys_error.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade {

// Process-wide total of finished jobs shown while the main window was not in front; it only grows
// here, and the badge shows at most 99.
std::atomic<uint64_t> badge_count{0};

namespace {

// Each chunk is a size line (anything after ';' dropped), CRLF, the data, then CRLF; a zero size
// ends the body and any trailers are ignored. For example, "5\r\nhello\r\n0\r\n\r\n" gives
// "hello".
Result<std::string> decode_chunks(std::string_view rest) {
  std::string out;
  for (;;) {
    if (rest.size() < 2) return Err("bad chunk");
    size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return Err("bad chunk");
    std::string_view line = rest.substr(0, eol);
    if (size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
    auto size = parse_chunk_size(trim_unicode(utf8_lossy(line)));
    if (!size) return Err("bad chunk size");
    if (*size == 0) return out;
    rest.remove_prefix(eol + 2);
    if (rest.size() < *size) return Err("short chunk");
    out.append(rest.substr(0, static_cast<size_t>(*size)));
    // When the data is not followed by two more bytes, rest becomes empty, and the next turn
    // returns "bad chunk": a body that ends without a zero chunk fails.
    if (rest.size() - *size < 2) rest = {};
    else rest.remove_prefix(static_cast<size_t>(*size) + 2);
  }
}

}  // namespace

Result<JobsReply> read_jobs_reply(std::string_view raw) {
  // fetch_jobs_reply stops reading after kJobsReplyLimit + 1 bytes, so a reply that is too long
  // always fails here rather than being cut short and parsed.
  if (raw.size() > kJobsReplyLimit) return Err("response too large");
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return Err("no HTTP header");
  // Only the head is lowercased, so header names and values match in any case; the body is kept
  // exactly as received.
  const std::string head = ascii_lower(utf8_lossy(raw.substr(0, end)));
  std::string_view body = raw.substr(end + 4);

  // The status is the second white-space word of the whole head.
  auto status = status_from_words(head);
  if (!status) return Err(status.error());
  if (*status != 200) return Err("HTTP " + std::to_string(*status));

  bool chunked = false;
  {
    std::string_view h = head;
    while (true) {
      size_t eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      // Any header line starting "transfer-encoding:" that mentions "chunked" anywhere in it
      // selects chunk decoding.
      if (starts_with(line, "transfer-encoding:") && line.find("chunked") != std::string_view::npos) chunked = true;
      if (eol == std::string_view::npos) break;
      h.remove_prefix(eol + 2);
    }
  }
  JobsReply reply;
  if (chunked) {
    auto decoded = decode_chunks(body);
    if (!decoded) return Err(decoded.error());
    reply.body = std::move(*decoded);
  } else {
    reply.body = std::string(body);
  }
  try {
    // Both plain and decoded bodies must parse as JSON; a parse error becomes the result's error
    // through json_error.
    reply.value = nlohmann::json::parse(reply.body);
  } catch (const nlohmann::json::exception& e) {
    return json_error(e);
  }
  return reply;
}

Result<JobsReply> fetch_jobs_reply(uint16_t port) {
  auto fd = open_loopback_exchange(port, timings().http_receive_timeout, http_get_request(port, "/api/jobs"));
  if (!fd) return Err(fd.error());
  std::string raw;
  char buf[64 * 1024];
  // Reads until the engine closes the connection or the limit is passed; `want` never lets raw
  // grow past limit + 1, and a recv interrupted by a signal is retried.
  while (raw.size() <= kJobsReplyLimit) {
    size_t want = std::min(sizeof buf, kJobsReplyLimit + 1 - raw.size());
    ssize_t n = ::recv(fd->get(), buf, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return read_jobs_reply(raw);
}

// ---- The watcher -----------------------------------------------------------------

std::string JobWatcher::end_reason(Clock::time_point now) const {
  // Precedence: "again" when the previous self-ended engine ended within stopped_again_window of
  // now (a clock that went backwards counts as zero time); else "job" when the last poll saw
  // running jobs; else "1".
  if (previous_self_end) {
    auto since = now < *previous_self_end ? Clock::duration::zero() : now - *previous_self_end;
    if (since <= timings().stopped_again_window) return "again";
  }
  return running_jobs_seen ? "job" : "1";
}

void JobWatcher::engine_ended(platform::WindowHost& host, Clock::time_point now) {
  const std::string reason = end_reason(now);
  eprintln("GlimWade's engine ended on its own (see the engine log)");
  if (host.has_window(platform::kMainWindow)) {
    auto current = host.webview_url(platform::kMainWindow);
    std::optional<platform::Url> url;
    if (current) url = platform::parse_url(*current);
    // A missing or unparsable URL counts as not an app page, so the window is moved to, e.g.,
    // "<app origin>/index.html?stopped=job".
    if (!(url && is_app_page(*url)))
      (void)host.navigate(platform::kMainWindow,
                          std::string(platform::kAppPageOrigin) + "/index.html?stopped=" + reason);
  }
  // Reset after each end, so the next end's reason reflects only the engine that follows.
  running_jobs_seen = false;
  previous_self_end = now;
}

// Malformed entries are skipped. Ids in state "running" are tracked; a tracked id that reaches
// done, failed, cancelled or stopped is dropped and counted. A job never seen running is never
// counted, even in a final state.
uint64_t JobWatcher::track_jobs(const nlohmann::json& reply) {
  if (!reply.is_object()) return 0;
  auto it = reply.find("jobs");
  if (it == reply.end() || !it->is_array()) return 0;
  uint64_t finished = 0;
  for (const auto& job : *it) {
    if (!job.is_object()) continue;
    auto id = job.find("id");
    if (id == job.end() || !id->is_string()) continue;
    const std::string key = id->get<std::string>();
    auto st = job.find("state");
    const std::string state = (st != job.end() && st->is_string()) ? st->get<std::string>() : "";
    if (state == "running") {
      tracked.insert(key);
    } else if (tracked.count(key)) {
      if (state == "done" || state == "failed" || state == "cancelled" || state == "stopped") {
        tracked.erase(key);
        ++finished;
      }
      // Any other state: the job stays tracked.
    }
  }
  return finished;
}

void show_finished_jobs(platform::WindowHost& host, uint64_t finished) {
  if (finished == 0 || !host.has_window(platform::kMainWindow)) return;
  // In front only when focused, visible and not minimized. A failed focus query counts as not in
  // front, a failed visibility query as visible, and a failed minimized query as not minimized.
  auto focused = host.is_focused(platform::kMainWindow);
  bool in_front = focused.ok() && *focused;
  if (in_front) {
    auto visible = host.is_visible(platform::kMainWindow);
    in_front = !visible.ok() || *visible;
  }
  if (in_front) {
    auto minimized = host.is_minimized(platform::kMainWindow);
    in_front = !(minimized.ok() && *minimized);
  }
  if (in_front) return;
  (void)host.request_user_attention(platform::kMainWindow);
  // fetch_add answers the previous total: 97 already counted plus 5 new gives 102, and the badge
  // shows 99.
  const uint64_t total = badge_count.fetch_add(finished) + finished;
  (void)host.set_badge_count(static_cast<int64_t>(std::min<uint64_t>(total, 99)));
}

void JobWatcher::poll_jobs(platform::WindowHost& host, uint16_t port) {
  // A new port means a new engine: the old engine's tracked ids are dropped, so they are not
  // counted as finished.
  if (port != polled_port) tracked.clear();
  polled_port = port;
  auto reply = fetch_jobs_reply(port);
  // A failed fetch leaves running_jobs_seen and the tracked ids as they were.
  if (!reply) return;
  running_jobs_seen = !running_jobs(reply->body).empty();
  show_finished_jobs(host, track_jobs(reply->value));
}

void JobWatcher::pass(platform::WindowHost& host) {
  auto state = host.state<AppState>();
  if (!state) return;
  auto slot = state->engine.lock();
  if (slot.poisoned() || !slot->has_value()) return;
  // The slot lock is released before engine_ended navigates and before the HTTP poll, so neither
  // holds the slot while it waits.
  if (engine_try_wait(**slot)) {
    EngineProcess ended = std::move(**slot);
    slot->reset();
    release_engine_process(ended);
    slot.unlock();
    engine_ended(host, Clock::now());
    return;
  }
  const uint16_t port = (*slot)->port;
  slot.unlock();
  poll_jobs(host, port);
}

// Never returns; the first pass runs one job_watch_interval after the start, and a pass that
// throws does not end the loop.
void watch_engine_jobs(platform::WindowHost& host) {
  JobWatcher watcher;
  for (;;) {
    std::this_thread::sleep_for(timings().job_watch_interval);
    try {
      watcher.pass(host);
    } catch (...) {
      // A failed pass is dropped; the next one tries again.
    }
  }
}

}  // namespace glimwade
