/*
 * Runs the guarded quit. Each request takes a new id under the guard's lock, then two detached
 * threads race: one sleeps for the fallback time, the other fetches the engine's running jobs.
 * Both turn their outcome into a Decision that apply_quit_decision carries out. A newer request,
 * an answer or an exit makes older ids stale, so each decide function returns Nothing unless its
 * id is still pending and nothing is exiting.
 */
#include "shell/quit.h"

#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/app_state.h"
#include "engine/engine_page.h"
#include "shell/pages.h"
#include "util/log.h"
#include "util/timings.h"
#include "shell/window_state.h"

namespace glimwade::quit {
namespace {

// A JSON value as a literal inside a script: ASCII only (so U+2028 and
// U+2029 cannot end a line) and "<" escaped (so "</script" never appears).
std::string script_literal(const nlohmann::ordered_json& value) {
  // ensure_ascii escapes each non-ASCII character, and invalid UTF-8 is replaced rather than
  // thrown, so only "<" needs escaping afterwards.
  std::string text = value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// Runs `body` on a detached thread; false when no thread could be started.
template <typename F>
bool start_detached(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::optional<uint64_t> begin_quit_request(Guard& guard) {
  auto g = guard.data.lock();  // used even when poisoned
  if (g->exiting) return std::nullopt;
  // A new id supersedes any pending request; the earlier request's threads then find pending_id
  // changed and decide nothing.
  g->last_id += 1;
  g->pending_id = g->last_id;
  g->state = State::Asked;
  return g->pending_id;
}

std::optional<uint16_t> engine_port_without_waiting(platform::WindowHost& host) {
  auto state = host.state<AppState>();
  if (!state) return std::nullopt;
  auto slot = state->engine.try_lock();
  // try_lock keeps the quit path from blocking while another thread holds the engine slot; a port
  // that cannot be read reaches the asker as none.
  if (!slot || slot->poisoned() || !**slot) return std::nullopt;
  return (**slot)->port;
}

void request_quit(platform::WindowHost& host) {
  auto guard = host.state<Guard>();
  if (!guard) {
    host.exit(0);
    return;
  }
  auto id = begin_quit_request(*guard);
  if (!id) return;
  auto port = engine_port_without_waiting(host);
  uint64_t request = *id;
  // The fallback starts first. If only the asker fails to start, the timer keeps running while the
  // empty-job decision below exits.
  bool started = start_detached([&host, request] { quit_fallback_timer(host, request); }) &&
                 start_detached([&host, request, port] { ask_quit_question(host, request, port); });
  // Without its threads the request cannot ask: treat it as no running jobs.
  if (!started) apply_quit_decision(host, decide_after_jobs(*guard, request, {}));
}

Decision decide_on_fallback(Guard& guard, uint64_t id) {
  auto g = guard.data.lock();
  // Exits only while the state is still Asked; once the page has answered shown, the timer leaves
  // the decision to the user.
  if (g->state == State::Asked && g->pending_id == id && !g->exiting) {
    g->exiting = true;
    g->state = State::None;
    return Decision::exit();
  }
  return Decision::nothing();
}

void quit_fallback_timer(platform::WindowHost& host, uint64_t id) {
  std::this_thread::sleep_for(timings().quit_fallback);  // resumes after signals
  auto guard = host.state<Guard>();
  if (!guard) return;
  apply_quit_decision(host, decide_on_fallback(*guard, id));
}

Decision decide_after_jobs(Guard& guard, uint64_t id, const std::vector<JobSummary>& jobs) {
  auto g = guard.data.lock();
  if (g->exiting || g->state == State::None || g->pending_id != id) return Decision::nothing();
  if (jobs.empty()) {
    g->exiting = true;
    g->state = State::None;
    return Decision::exit();
  }
  return Decision::ask(quit_question_script(id, jobs));
}

void ask_quit_question(platform::WindowHost& host, uint64_t id, std::optional<uint16_t> port) {
  std::vector<JobSummary> jobs = fetch_running_jobs(port);
  auto guard = host.state<Guard>();
  if (!guard) return;
  apply_quit_decision(host, decide_after_jobs(*guard, id, jobs));
}

Decision record_quit_answer(Guard& guard, uint64_t id, Answer answer) {
  auto g = guard.data.lock();
  if (g->exiting || g->state == State::None || g->pending_id != id) return Decision::nothing();
  switch (answer) {
    // Shown only stops the fallback. Stay returns the state to None, so later answers for this id,
    // including a late "shown", are ignored.
    case Answer::Shown:
      g->state = State::Shown;
      return Decision::nothing();
    case Answer::Quit:
      g->exiting = true;
      g->state = State::None;
      return Decision::exit();
    case Answer::Stay:
      g->state = State::None;
      return Decision::nothing();
  }
  return Decision::nothing();
}

void apply_quit_decision(platform::WindowHost& host, const Decision& decision) {
  switch (decision.kind) {
    case Decision::Kind::Nothing:
      return;
    case Decision::Kind::Exit:
      host.exit(0);
      return;
    case Decision::Kind::Ask:
      // Each path that cannot put the question to the user exits instead: no main window, no
      // engine page load, or a failed script evaluation.
      if (!host.has_window(platform::kMainWindow)) {
        host.exit(0);
        return;
      }
      bring_window_forward(host, platform::kMainWindow);
      // The question, with the running jobs' names, is for the engine's
      // own page only; any other page could not answer it and is treated
      // as a page without the question's hook.
      auto load = engine_page_load(host);
      if (!load) {
        host.exit(0);
        return;
      }
      if (auto st = host.eval_script_on_page(platform::kMainWindow, *load, decision.script); !st) {
        eprintln("quit question: " + st.error());
        host.exit(0);
      }
      return;
  }
}

std::string quit_question_payload(const std::vector<JobSummary>& jobs) {
  nlohmann::ordered_json running = nlohmann::ordered_json::array();
  for (const auto& job : jobs) {
    nlohmann::ordered_json entry;
    entry["kind"] = job.kind;
    entry["name"] = job.name;
    running.push_back(std::move(entry));
  }
  nlohmann::ordered_json payload;
  payload["running"] = std::move(running);
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string quit_question_script(uint64_t id, const std::vector<JobSummary>& jobs) {
  // The payload is parsed back so script_literal can dump it again as ASCII with "<" escaped.
  auto payload = nlohmann::ordered_json::parse(quit_question_payload(jobs));
  std::string api = std::string("window.") + platform::kPageApiObject;
  std::string s;
  s += "(function () {\n";
  s += "  var answer = function (text) {\n";
  s += "    try {\n";
  s += "      var api = " + api + ";\n";
  s += "      if (api && typeof api.invoke === \"function\") {\n";
  s += "        var p = api.invoke(\"quit_reply\", { id: " + std::to_string(id) + ", answer: text });\n";
  s += "        if (p && typeof p.catch === \"function\") p.catch(function () {});\n";
  s += "      }\n";
  s += "    } catch (e) {}\n";
  s += "  };\n";
  s += "  var shell;\n";
  s += "  try { shell = window.glimwade && window.glimwade.shell; } catch (e) { shell = undefined; }\n";
  // Without a confirmQuit hook, or when it throws, the reply is "quit". A truthy return sends
  // "shown" and a falsy one "quit", and the callback sends "quit" or "stay". Failures of invoke
  // are swallowed.
  s += "  if (!shell || typeof shell.confirmQuit !== \"function\") { answer(\"quit\"); return; }\n";
  s += "  var shown;\n";
  s += "  try {\n";
  s += "    shown = shell.confirmQuit(" + script_literal(payload) +
       ", function (ok) { answer(ok ? \"quit\" : \"stay\"); });\n";
  s += "  } catch (e) { answer(\"quit\"); return; }\n";
  s += "  answer(shown ? \"shown\" : \"quit\");\n";
  s += "})();\n";
  return s;
}

std::optional<Answer> parse_answer(const std::string& text) {
  if (text == "quit") return Answer::Quit;
  if (text == "stay") return Answer::Stay;
  if (text == "shown") return Answer::Shown;
  return std::nullopt;
}

platform::Json quit_reply(platform::WindowHost& host, uint64_t id, const std::string& answer) {
  auto parsed = parse_answer(answer);
  // Unknown answer texts and a missing guard both answer null without touching the state.
  if (!parsed) return nullptr;
  auto guard = host.state<Guard>();
  if (!guard) return nullptr;
  apply_quit_decision(host, record_quit_answer(*guard, id, *parsed));
  return nullptr;
}

}  // namespace glimwade::quit
