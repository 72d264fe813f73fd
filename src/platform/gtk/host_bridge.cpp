// The window host's page bridge on the main thread, the transport of the
// page-call core (platform/page_calls): a page's call as the relay forwards
// it goes to the core with the page the host recorded for it, and its answer
// comes back through WebKit's reply; the window commands pages may call
// (close, drag, maximize) are the host's own.
#include "platform/gtk/host_state.h"

namespace glimwade::gtk {

void GtkPageReply::send(const std::string& text) {
  platform::GObjectRef<JSCValue> v(jsc_value_new_string(context_.get(), text.c_str()));
  webkit_script_message_reply_return_value(reply_, v.get());
}

platform::PageCallTransport GtkHost::page_call_transport() {
  platform::PageCallTransport t;
  t.post = [this](std::function<void()> fn) { post(std::move(fn)); };
  t.current_page = [this](const std::string& label) -> std::optional<uint64_t> {
    Win* w = find(label);
    if (!w) return std::nullopt;
    return w->generation;
  };
  t.window_command = [this](const std::string& label, const std::string& cmd) -> Result<Json> {
    Win* w = find(label);
    if (!w) return Err("the calling page has gone");
    return window_command(*w, cmd);
  };
  return t;
}

std::unique_ptr<platform::PageCalls> GtkHost::page_calls() {
  return std::make_unique<platform::PageCalls>(cfg_.context->permissions, page_call_transport());
}

// The whole text, NUL characters included: read as a C string,
// "status\u0000" would be taken for "status".
std::string GtkHost::string_bytes(JSCValue* v) {
  std::string out;
  if (platform::GBytesPtr bytes{jsc_value_to_string_as_bytes(v)}) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    if (data) out.assign(data, size);
  }
  return out;
}

// A page's call: one text (platform/relay_call.h), judged by the page the
// window has committed to; anything else is not a call.
gboolean GtkHost::on_bridge_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  Win* w = find(label);
  if (!w) return FALSE;
  const std::string text = jsc_value_is_string(value) ? string_bytes(value) : std::string();
  calls_->receive(platform::CallOrigin{label, w->committed_url, w->generation}, text,
                  std::make_unique<GtkPageReply>(reply, jsc_value_get_context(value)));
  return TRUE;
}

Result<Json> GtkHost::window_command(Win& w, const std::string& cmd) {
  if (cmd == "plugin:window|close") {
    // The calling page's own window only, after the close request has
    // gone through the window hook.
    later([this, label = w.label] {
      if (Win* win = find(label)) gtk_window_close(GTK_WINDOW(win->window));
    });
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
  return Err(platform::command_not_found_text(cmd));
}

}  // namespace glimwade::gtk
