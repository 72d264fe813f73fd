// The window host's events and the hooks the shell registers: events to
// the shell's listeners and to every page listening for them, the
// clipboard, the command handler, the caller check, the launch-links hook
// and the second-launch hook.
#include "platform/gtk/host_state.h"

namespace glimwade::gtk {
namespace {

// Compact text with no indentation; invalid UTF-8 in a string is replaced rather than making dump
// throw.
std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void GtkHost::emit_event(const std::string& event, const Json& payload) {
  // The event and payload are captured by value so they outlive the caller; on the main thread
  // post runs this at once, from other threads at the loop's next turn.
  post([this, event, payload] { emit_main(event, payload); });
}

void GtkHost::emit_main(const std::string& event, const Json& payload) {
  // Matching handlers are copied under the lock and called after it is released, so a handler may
  // itself call listen_event without deadlocking on hooks_m_.
  std::vector<std::function<void(const Json&)>> targets;
  {
    std::lock_guard<std::mutex> l(hooks_m_);
    for (auto& [id, entry] : shell_listeners_)
      if (entry.first == event) targets.push_back(entry.second);
  }
  for (auto& t : targets) t(payload);
  // Each pair is a window label and the text to hand that window's relay; windows already gone are
  // skipped.
  for (const auto& [label, detail] : calls_->event_texts(event, payload)) {
    Win* w = find(label);
    if (!w) continue;
    // The detail is encoded again as a JSON string literal, and the guard makes the script do
    // nothing on a page without the relay.
    std::string script =
        "window.__glimwadeRelayEmit && window.__glimwadeRelayEmit(" + dump_json(Json(detail)) + ");";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), kWorldName,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

uint64_t GtkHost::listen_event(const std::string& event, std::function<void(const Json&)> handler) {
  std::lock_guard<std::mutex> l(hooks_m_);
  // Ids start at 1 and only grow, so no two listeners share one.
  uint64_t id = next_listener_++;
  shell_listeners_[id] = {event, std::move(handler)};
  return id;
}

Status GtkHost::set_clipboard_text(const std::string& text) {
  auto r = query<bool>([text]() -> Result<bool> {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!c) return Err("no clipboard");
    gtk_clipboard_set_text(c, text.c_str(), static_cast<gint>(text.size()));
    // Storing hands the text to the clipboard manager, so it can outlive this process.
    gtk_clipboard_store(c);
    return true;
  });
  // query fails when the loop has stopped or does not answer in time; that error becomes the
  // Status.
  if (!r) return Err(r.error());
  return {};
}

void GtkHost::register_command_handler(platform::CommandHandler handler) {
  calls_->set_command_handler(std::move(handler));
}

void GtkHost::register_caller_check(platform::CallerCheck check) { calls_->set_caller_check(std::move(check)); }

void GtkHost::on_launch_links(std::function<void(const std::vector<platform::Url>&)> hook) {
  std::lock_guard<std::mutex> l(hooks_m_);
  launch_links_hook_ = std::move(hook);
}

void GtkHost::on_second_instance(
    std::function<void(const std::vector<std::string>&, const std::string&)> hook) {
  std::lock_guard<std::mutex> l(hooks_m_);
  second_instance_hook_ = std::move(hook);
}

}  // namespace glimwade::gtk
