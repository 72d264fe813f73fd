// The window host's main-thread plumbing: whether a call runs on the main
// thread, posting work to it, waiting for its answer (the query templates in
// host_state.h), messages to one window, and finding a window by its label
// or focus.
#include "platform/gtk/host_state.h"

namespace glimwade::gtk {

bool GtkHost::on_main() const { return std::this_thread::get_id() == main_thread_; }

void GtkHost::post(std::function<void()> fn) {
  if (on_main()) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Status GtkHost::message(const std::string& label, std::function<void(Win&)> fn) {
  if (on_main()) {
    Win* w = find(label);
    if (!w) return Err("window not found: " + label);
    fn(*w);
    return {};
  }
  post([this, label, fn] {
    if (Win* w = find(label)) fn(*w);
  });
  return {};
}

Win* GtkHost::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

Win* GtkHost::focused_window() {
  for (auto& [label, w] : windows_)
    if (gtk_window_is_active(GTK_WINDOW(w->window))) return w.get();
  return nullptr;
}

}  // namespace glimwade::gtk
