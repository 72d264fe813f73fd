// The window host's page bridge, on the main thread: a page's call as the
// relay forwards it (size, command, permission table, caller check), the
// calls waiting for their answer and their delivery to a page still there,
// and the commands the window host answers itself (event listeners, the
// window's close, drag and maximize).
#include "platform/gtk/host_state.h"
#include "platform/relay_call.h"

namespace glimwade::gtk {
namespace {

// The largest call a page may send (its JSON text); the relay holds the same.
constexpr size_t kMaxCallChars = 1 << 20;

}  // namespace

void GtkHost::reply_text(WebKitScriptMessageReply* reply, JSCValue* like, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(like), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// The answer as the relay reads it; a command's record keeps the order in
// which it wrote its keys.
std::string GtkHost::answer_text(const Result<platform::AnswerJson>& r) {
  if (r.ok()) return ok_answer_text(platform::answer_value_text(*r));
  platform::AnswerJson a;
  a["ok"] = false;
  a["error"] = r.error();
  return a.dump(-1, ' ', false, platform::AnswerJson::error_handler_t::replace);
}

// The whole text, NUL characters included: read as a C string,
// "status\u0000" would be taken for "status".
std::string GtkHost::string_bytes(JSCValue* v) {
  std::string out;
  if (GBytes* bytes = jsc_value_to_string_as_bytes(v)) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (data) out.assign(data, size);
    g_bytes_unref(bytes);
  }
  return out;
}

std::string GtkHost::too_large_text(const std::string& cmd, double chars) {
  return "the call to " + cmd + " is too large (" + std::to_string(static_cast<uint64_t>(chars)) +
         " characters; at most " + std::to_string(kMaxCallChars) + ")";
}

// A value's text wrapped as a successful answer: the value written once, where
// a wrapping record would copy it first.
std::string GtkHost::ok_answer_text(const std::string& value) {
  std::string text;
  text.reserve(value.size() + 22);
  text.append("{\"ok\":true,\"value\":").append(value).append("}");
  return text;
}

// A page's call, as the relay forwards it: one text with the command, the
// frame's address, the arguments' length and the arguments' JSON text
// (platform/relay_call.h). The length is checked, the command read and the
// permission table applied before the arguments are copied; pages that are
// not app pages then pass the caller check before anything runs. Each
// window's pages have a bounded number of calls waiting for their answer.
gboolean GtkHost::on_bridge_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  Win* w = find(label);
  if (!w) return FALSE;
  auto answer_now = [&](const Result<Json>& r) {
    reply_text(reply, value, answer_text(r));
    return TRUE;
  };
  if (!jsc_value_is_string(value)) return answer_now(Err("invalid call"));
  const std::string text = string_bytes(value);
  auto call = platform::read_relay_call(text);
  if (!call) return answer_now(Err("invalid call"));
  const std::string& cmd = call->command;
  if (call->size > kMaxCallChars) return answer_now(Err(too_large_text(cmd, double(call->size))));
  // The caller's origin is the committed address of the web view; the
  // relay's own view of its address must agree (a call sent just before a
  // navigation must not be judged as the next page's).
  const std::string page_url = w->committed_url;
  if (page_url.empty() || origin_text(call->href) != origin_text(page_url) ||
      !cfg_.context->permissions->check(label, page_url, cmd))
    return answer_now(Err(PermissionTable::refusal_text(cmd)));
  size_t& in_flight = in_flight_[label];
  if (in_flight >= timings().page_calls_in_flight)
    return answer_now(Err("busy: too many calls of this page are still waiting for their answer"));
  if (call->args.size() > kMaxCallChars * 3) return answer_now(Err(too_large_text(cmd, double(call->args.size()))));
  std::string args_text(call->args);

  ++in_flight;
  uint64_t id = next_reply_++;
  PendingReply p;
  p.reply = webkit_script_message_reply_ref(reply);
  p.view = w->view;
  p.generation = w->generation;
  p.label = label;
  pending_[id] = p;
  reply_context_[id] = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));

  platform::Invocation inv;
  inv.command = cmd;
  inv.window_label = label;
  inv.page_url = page_url;
  inv.page_generation = w->generation;
  platform::CallerCheck check;
  {
    std::lock_guard<std::mutex> l(hooks_m_);
    check = caller_check_;
  }
  if (!check || is_app_origin_url(page_url)) {
    run_call(id, std::move(inv), args_text);
    return TRUE;
  }
  auto shared = std::make_shared<platform::Invocation>(inv);
  auto decided = std::make_shared<std::atomic<bool>>(false);
  check(*shared, [this, id, shared, decided, args_text](Status ok) {
    if (decided->exchange(true)) return;
    post([this, id, shared, ok, args_text] {
      if (!ok)
        finish_call(id, shared->window_label, answer_text(Err(ok.error())));
      else
        run_call(id, std::move(*shared), args_text);
    });
  });
  return TRUE;
}

// Main thread: the call was admitted; runs it unless its page has gone.
void GtkHost::run_call(uint64_t id, platform::Invocation inv, const std::string& args_text) {
  const std::string label = inv.window_label;
  Win* w = find(label);
  if (!w || w->generation != inv.page_generation) {
    finish_call(id, label, answer_text(Err("the calling page has gone")));
    return;
  }
  Json parsed = Json::parse(args_text, nullptr, false);
  inv.args = parsed.is_object() ? parsed : Json::object();
  if (inv.command.rfind("plugin:", 0) == 0) {
    finish_call(id, label, answer_text(host_command(*w, inv.command, inv.args)));
    return;
  }
  platform::CommandHandler handler;
  {
    std::lock_guard<std::mutex> l(hooks_m_);
    handler = command_handler_;
  }
  if (!handler) {
    finish_call(id, label, answer_text(Err("Command " + inv.command + " not found")));
    return;
  }
  auto answered = std::make_shared<std::atomic<bool>>(false);
  inv.respond = [this, id, label, answered](Result<platform::AnswerJson> r) {
    if (answered->exchange(true)) return;  // one answer per call
    std::string text = answer_text(r);
    post([this, id, label, text] { finish_call(id, label, text); });
  };
  inv.respond_text = [this, id, label, answered](std::shared_ptr<const std::string> value) {
    if (answered->exchange(true)) return;
    std::string text = ok_answer_text(*value);
    post([this, id, label, text] { finish_call(id, label, text); });
  };
  handler(std::move(inv));
}

// Main thread: the call's answer; its page gets it when still there.
void GtkHost::finish_call(uint64_t id, const std::string& label, const std::string& text) {
  auto it = in_flight_.find(label);
  if (it != in_flight_.end() && it->second > 0) --it->second;
  deliver_reply(id, text);
}

void GtkHost::deliver_reply(uint64_t id, const std::string& text) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;  // the page has gone
  PendingReply p = it->second;
  pending_.erase(it);
  JSCContext* ctx = reply_context_[id];
  reply_context_.erase(id);
  bool alive = false;
  for (auto& [label, w] : windows_)
    if (w->view == p.view && w->generation == p.generation) alive = true;
  if (alive) {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(p.reply, v);
    g_object_unref(v);
  }
  webkit_script_message_reply_unref(p.reply);
  g_object_unref(ctx);
}

// Drops the waiting calls of a web view's pages older than `generation`.
void GtkHost::drop_replies(WebKitWebView* view, uint64_t generation) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.view == view && it->second.generation < generation) {
      webkit_script_message_reply_unref(it->second.reply);
      auto c = reply_context_.find(it->first);
      if (c != reply_context_.end()) {
        g_object_unref(c->second);
        reply_context_.erase(c);
      }
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

bool GtkHost::valid_event_name(const std::string& e) {
  if (e.empty() || e.size() > 256) return false;
  for (char c : e)
    if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

Result<Json> GtkHost::host_command(Win& w, const std::string& cmd, const Json& args) {
  if (cmd == "plugin:event|listen") {
    if (!args.contains("event") || !args["event"].is_string() || !valid_event_name(args["event"]))
      return Err("invalid args `event` for command `listen`: expected an event name");
    if (!args.contains("handler") || !args["handler"].is_number_unsigned())
      return Err("invalid args `handler` for command `listen`: expected a handler id");
    uint64_t hid = args["handler"].get<uint64_t>();
    w.page_listeners[hid] = args["event"].get<std::string>();
    return Json(hid);
  }
  if (cmd == "plugin:event|unlisten") {
    if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
      return Err("invalid args `eventId` for command `unlisten`: expected a listener id");
    w.page_listeners.erase(args["eventId"].get<uint64_t>());
    return Json(nullptr);
  }
  if (cmd == "plugin:window|close") {
    // The calling page's own window only, after the close request has
    // gone through the window hook.
    std::string label = w.label;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          auto* t = static_cast<ViewTag*>(d);
          if (Win* win = t->host->find(t->label)) gtk_window_close(GTK_WINDOW(win->window));
          return G_SOURCE_REMOVE;
        },
        new ViewTag{this, label}, [](gpointer d) { delete static_cast<ViewTag*>(d); });
    return Json(nullptr);
  }
  if (cmd == "plugin:window|start_dragging") {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Err("no pointer to drag with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window), GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    return Json(nullptr);
  }
  if (cmd == "plugin:window|internal_toggle_maximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(w.window)))
      gtk_window_unmaximize(GTK_WINDOW(w.window));
    else
      gtk_window_maximize(GTK_WINDOW(w.window));
    return Json(nullptr);
  }
  return Err("Command " + cmd + " not found");
}

}  // namespace glimwade::gtk
