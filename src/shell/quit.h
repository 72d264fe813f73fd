#pragma once
// The guarded quit: a quit request exits at once when the engine runs no
// job, otherwise asks the engine's page, and a fallback timer quits anyway
// when the page does not say in time that it shows its question.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/jobs.h"
#include "platform/window_host.h"
#include "util/sync.h"

namespace glimwade::quit {

enum class State { None, Asked, Shown };

struct GuardData {
  uint64_t pending_id = 0;
  State state = State::None;
  uint64_t last_id = 0;
  bool exiting = false;  // never reset
};

// One per process, registered at start-up. Its lock is used even when
// poisoned.
struct Guard {
  PoisonMutex<GuardData> data;
};

enum class Answer { Quit, Stay, Shown };

struct Decision {
  enum class Kind { Nothing, Exit, Ask };
  Kind kind = Kind::Nothing;
  std::string script;  // for Ask
  static Decision nothing() { return {}; }
  static Decision exit() { return {Kind::Exit, {}}; }
  static Decision ask(std::string s) { return {Kind::Ask, std::move(s)}; }
};

// Starts a request: its id, or none when the application is already exiting.
std::optional<uint64_t> begin_quit_request(Guard& guard);

// The running engine's port without waiting for the engine slot's lock:
// none when the lock is taken, poisoned, or the slot is empty.
std::optional<uint16_t> engine_port_without_waiting(platform::WindowHost& host);

// The whole request from the Quit menu item: begin, read the port, start
// the fallback thread, then the asker thread (both detached). Without a
// registered guard the application exits at once.
void request_quit(platform::WindowHost& host);

// Thread bodies.
void quit_fallback_timer(platform::WindowHost& host, uint64_t id);
void ask_quit_question(platform::WindowHost& host, uint64_t id, std::optional<uint16_t> port);

// The asker's decision once the job list is known (exposed for tests).
Decision decide_after_jobs(Guard& guard, uint64_t id, const std::vector<JobSummary>& jobs);
// The fallback's decision when its time is up (exposed for tests).
Decision decide_on_fallback(Guard& guard, uint64_t id);

Decision record_quit_answer(Guard& guard, uint64_t id, Answer answer);
void apply_quit_decision(platform::WindowHost& host, const Decision& decision);

// {"running":[{"kind":..,"name":..},..]}, compact.
std::string quit_question_payload(const std::vector<JobSummary>& jobs);
// The script evaluated in the main window's page to ask about `jobs`.
std::string quit_question_script(uint64_t id, const std::vector<JobSummary>& jobs);

// Maps "quit", "stay", "shown"; any other text is none.
std::optional<Answer> parse_answer(const std::string& text);

// The `quit_reply` command body: records the answer and carries out the
// decision; answers null, also for unknown answers and stale ids.
platform::Json quit_reply(platform::WindowHost& host, uint64_t id, const std::string& answer);

}  // namespace glimwade::quit
