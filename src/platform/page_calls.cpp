/*
 * Decides whether a page's relay call runs, and carries its answer back to the page load that sent
 * it. receive checks the text's size, the page's address, the permission table and the window's
 * waiting bound, then parses the arguments and records a Waiting entry under a fresh id. The call
 * then runs at once or after the caller check, which is posted to the main thread. run sends
 * "plugin:" commands to host_command and the rest to the command handler, whose answers go through
 * finish_later to finish. finish removes the entry, lowers the window's in_flight count and sends
 * only while that load is still shown. All shared state sits under m_, which is released before
 * anything is called out.
 */
#include "platform/page_calls.h"

#include <atomic>

#include "platform/relay_call.h"
#include "platform/navigation_gate.h"
#include "util/timings.h"

namespace glimwade::platform {
namespace {

// The deepest arguments a call may nest: the shell's copies and writes of a
// value go one level down per level of nesting.
constexpr size_t kMaxArgsDepth = 256;

std::string too_large_text(const std::string& cmd, uint64_t chars) {
  return "the call to " + cmd + " is too large (" + std::to_string(chars) + " characters; at most " +
         std::to_string(kMaxCallChars) + ")";
}

// True when the JSON text nests no deeper than kMaxArgsDepth (strings are
// skipped; the text's validity is the parser's concern).
bool shallow_enough(std::string_view text) {
  // depth counts the brackets open outside strings. A backslash inside a string skips the next
  // character, so an escaped quote does not end the string.
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The first bracket past 256 open ones fails at once: "[[1]]" reaches depth 2, while 257
      // nested "[" return false without reading further.
      if (++depth > kMaxArgsDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket at depth 0 is ignored rather than wrapping the unsigned count.
      --depth;
    }
  }
  return true;
}

// Event names are 1 to 256 ASCII letters, digits or "-", "/", ":" and "_": "app:ready" passes,
// while "a b" fails at the space.
bool valid_event_name(const std::string& e) {
  if (e.empty() || e.size() > 256) return false;
  for (char c : e) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alnum || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  }
  return true;
}

// The replace handler writes invalid UTF-8 in strings as a replacement character instead of
// throwing.
std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string command_not_found_text(const std::string& command) { return "Command " + command + " not found"; }

PageCalls::PageCalls(std::shared_ptr<const CallPermissions> permissions, PageCallTransport transport)
    : permissions_(std::move(permissions)), transport_(std::move(transport)) {}

void PageCalls::set_command_handler(CommandHandler handler) {
  std::lock_guard<std::mutex> l(m_);
  handler_ = std::move(handler);
}

void PageCalls::set_caller_check(CallerCheck check) {
  std::lock_guard<std::mutex> l(m_);
  caller_check_ = std::move(check);
}

CallerCheck PageCalls::caller_check() {
  std::lock_guard<std::mutex> l(m_);
  return caller_check_;
}

std::string PageCalls::answer_text(const Result<AnswerJson>& r) {
  if (r.ok()) return ok_answer_text(answer_value_text(*r));
  AnswerJson a;
  a["ok"] = false;
  a["error"] = r.error();
  return a.dump(-1, ' ', false, AnswerJson::error_handler_t::replace);
}

std::string PageCalls::ok_answer_text(const std::string& value) {
  std::string text;
  // The reserve covers the value and the fixed wrapper, so the three appends need no reallocation.
  text.reserve(value.size() + 22);
  text.append("{\"ok\":true,\"value\":").append(value).append("}");
  return text;
}

// The text's length is checked, the command read and the permission table
// applied before the arguments are read; the window's calls waiting are
// bounded; pages that are not app pages then pass the caller check before
// anything runs.
void PageCalls::receive(const CallOrigin& origin, std::string_view relay_text, std::unique_ptr<PageReply> reply) {
  // A refusal answers straight through reply: no Waiting entry is made and no in_flight slot is
  // taken.
  auto refuse = [&](const std::string& error) { reply->send(answer_text(Err(error))); };
  auto call = read_relay_call(relay_text);
  if (!call) return refuse("invalid call");
  const std::string& cmd = call->command;
  if (call->size > kMaxCallChars) return refuse(too_large_text(cmd, call->size));
  // The relay's own view of its address must agree with the page the host
  // recorded: a call sent just before a navigation is not the next page's.
  if (origin.page_url.empty() || origin_text(call->href) != origin_text(origin.page_url) ||
      !permissions_->allows(origin.window, origin.page_url, cmd))
    return refuse(permissions_->refusal(cmd));
  // The argument text is bounded separately, at three times kMaxCallChars (3,145,728 characters).
  if (call->args.size() > kMaxCallChars * 3) return refuse(too_large_text(cmd, call->args.size()));

  uint64_t id = 0;
  CallerCheck check;
  {
    std::lock_guard<std::mutex> l(m_);
    size_t& in_flight = windows_[origin.window].in_flight;
    // next_id_ starts at 1, so id 0 marks "refused for being busy" and never names a waiting call.
    if (in_flight >= timings().page_calls_in_flight) {
      // Answered outside the lock.
      id = 0;
    } else {
      ++in_flight;
      id = next_id_++;
      // The check is copied under the lock, so a later set_caller_check does not change this
      // call's check.
      check = caller_check_;
    }
  }
  if (id == 0) return refuse("busy: too many calls of this page are still waiting for their answer");

  // The depth test runs before the parser, so deeply nested text never reaches it. Parsing without
  // exceptions gives a discarded value for invalid JSON.
  Json args = shallow_enough(call->args) ? Json::parse(call->args, nullptr, false) : Json(Json::value_t::discarded);
  if (args.is_discarded()) {
    {
      std::lock_guard<std::mutex> l(m_);
      // The slot taken above is given back, because no finish will ever run for this id.
      --windows_[origin.window].in_flight;
    }
    return refuse("invalid call");
  }
  {
    std::lock_guard<std::mutex> l(m_);
    // The entry exists before run or the check can reach finish; from here on only finish releases
    // the in_flight slot.
    waiting_[id] = Waiting{origin.window, origin.generation, std::move(reply)};
  }

  Invocation inv;
  inv.command = cmd;
  // Arguments that are valid JSON but not an object (an array, a number) reach the command as an
  // empty object.
  inv.args = args.is_object() ? std::move(args) : Json::object();
  inv.window_label = origin.window;
  inv.page_url = origin.page_url;
  inv.page_generation = origin.generation;
  if (!check || permissions_->is_app_page(origin.page_url)) {
    run(id, std::move(inv));
    return;
  }
  auto shared = std::make_shared<Invocation>(std::move(inv));
  auto decided = std::make_shared<std::atomic<bool>>(false);
  // The callback may come from any thread, and more than once. decided lets only the first verdict
  // count, and post moves the work to the main thread, where run and finish expect to be.
  check(*shared, [this, id, shared, decided](Status ok) {
    if (decided->exchange(true)) return;
    transport_.post([this, id, shared, ok] {
      if (!ok)
        finish(id, answer_text(Err(ok.error())));
      else
        run(id, std::move(*shared));
    });
  });
}

// Main thread: the call was admitted; runs it unless its page has gone.
void PageCalls::run(uint64_t id, Invocation inv) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = waiting_.find(id);
    // dropped means finish already removed the entry, or drop took its reply because the page or
    // window went.
    dropped = it == waiting_.end() || !it->second.reply;
  }
  const auto current = transport_.current_page(inv.window_label);
  if (dropped || !current || *current != inv.page_generation) {
    finish(id, answer_text(Err("the calling page has gone")));
    return;
  }
  // rfind from position 0 is a prefix test: only names starting with "plugin:" go to the host.
  if (inv.command.rfind("plugin:", 0) == 0) {
    finish(id, answer_text(host_command(inv.window_label, inv.command, inv.args)));
    return;
  }
  CommandHandler handler;
  {
    std::lock_guard<std::mutex> l(m_);
    handler = handler_;
  }
  if (!handler) {
    finish(id, answer_text(Err(command_not_found_text(inv.command))));
    return;
  }
  // Both callbacks share one flag, so a handler answers once through either. They post through
  // finish_later because a handler may answer from any thread.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  inv.respond = [this, id, answered](Result<AnswerJson> r) {
    if (answered->exchange(true)) return;  // one answer per call
    finish_later(id, answer_text(r));
  };
  inv.respond_text = [this, id, answered](std::shared_ptr<const std::string> value) {
    if (answered->exchange(true)) return;
    finish_later(id, ok_answer_text(*value));
  };
  handler(std::move(inv));
}

// The page listeners live here; the window's own commands are the host's.
Result<Json> PageCalls::host_command(const std::string& window, const std::string& cmd, const Json& args) {
  if (cmd == "plugin:event|listen") {
    if (!args.contains("event") || !args["event"].is_string() || !valid_event_name(args["event"]))
      return Err("invalid args `event` for command `listen`: expected an event name");
    if (!args.contains("handler") || !args["handler"].is_number_unsigned())
      return Err("invalid args `handler` for command `listen`: expected a handler id");
    const uint64_t hid = args["handler"].get<uint64_t>();
    std::lock_guard<std::mutex> l(m_);
    // A second listen with the same handler id replaces its event; the answer is the id.
    windows_[window].listeners[hid] = args["event"].get<std::string>();
    return Json(hid);
  }
  if (cmd == "plugin:event|unlisten") {
    if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
      return Err("invalid args `eventId` for command `unlisten`: expected a listener id");
    std::lock_guard<std::mutex> l(m_);
    // Unlistening an unknown id changes nothing and still answers null.
    windows_[window].listeners.erase(args["eventId"].get<uint64_t>());
    return Json(nullptr);
  }
  if (transport_.window_command) return transport_.window_command(window, cmd);
  return Err(command_not_found_text(cmd));
}

void PageCalls::finish_later(uint64_t id, std::string text) {
  transport_.post([this, id, text = std::move(text)] { finish(id, text); });
}

// Main thread: the call's answer. It reaches only the page load that made
// the call, and only while that load is still the window's page.
void PageCalls::finish(uint64_t id, const std::string& text) {
  std::unique_ptr<PageReply> reply;
  std::string window;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    auto it = waiting_.find(id);
    // An id already finished, for example by a second posted verdict, is ignored.
    if (it == waiting_.end()) return;
    window = it->second.window;
    generation = it->second.generation;
    reply = std::move(it->second.reply);
    waiting_.erase(it);
    auto w = windows_.find(window);
    // The slot is released even when the reply was dropped, so the window's count still returns to
    // zero.
    if (w != windows_.end() && w->second.in_flight > 0) --w->second.in_flight;
  }
  const auto current = transport_.current_page(window);
  // The text is sent outside the lock, and only if the recorded load is still the window's page.
  if (reply && current && *current == generation) reply->send(text);
}

void PageCalls::drop(const std::function<bool(const Waiting&)>& which) {
  std::vector<std::unique_ptr<PageReply>> gone;
  {
    std::lock_guard<std::mutex> l(m_);
    // Entries stay in waiting_ with an empty reply, so their later finish still erases them and
    // releases their slots. gone is destroyed after the lock is released.
    for (auto& [id, w] : waiting_)
      if (w.reply && which(w)) gone.push_back(std::move(w.reply));
  }
  // The replies are let go outside the lock.
}

void PageCalls::page_committed(const std::string& window, uint64_t generation) {
  {
    std::lock_guard<std::mutex> l(m_);
    windows_[window].listeners.clear();
  }
  // Only loads older than the new generation lose their replies. Every listener of the window is
  // cleared, whichever load set it.
  drop([&](const Waiting& w) { return w.window == window && w.generation < generation; });
}

void PageCalls::window_gone(const std::string& window) {
  drop([&](const Waiting& w) { return w.window == window; });
  std::lock_guard<std::mutex> l(m_);
  windows_[window].listeners.clear();
}

std::vector<std::pair<std::string, std::string>> PageCalls::event_texts(const std::string& event,
                                                                        const Json& payload) {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard<std::mutex> l(m_);
  // One text is made per listener, so a window with two listeners for the same event gets two
  // texts with different ids.
  for (const auto& [window, calls] : windows_)
    for (const auto& [id, name] : calls.listeners)
      if (name == event) out.emplace_back(window, dump_json(Json{{"event", event}, {"id", id}, {"payload", payload}}));
  return out;
}

size_t PageCalls::waiting(const std::string& window) {
  std::lock_guard<std::mutex> l(m_);
  auto it = windows_.find(window);
  // An unknown window answers 0 without a record being made for it.
  return it == windows_.end() ? 0 : it->second.in_flight;
}

}  // namespace glimwade::platform
