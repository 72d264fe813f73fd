// The window host's main-thread plumbing: whether a call runs on the main
// thread, the one way work gets there (later; post runs it at once when
// already there), waiting for its answer (the query templates in
// host_state.h), messages to one window, and finding a window by its label
// or focus.
#include "platform/gtk/host_state.h"

namespace glimwade::gtk {

bool GtkHost::on_main() const { return std::this_thread::get_id() == main_thread_; }

// The one way work reaches the main thread: a source of the loop's default
// context, run once at its next turn at `priority`. Safe from any thread; the
// answer is the source's id, for a caller that may take it back before it
// runs (g_source_remove).
guint GtkHost::later(std::function<void()> fn, int priority) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  const guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}

void GtkHost::post(std::function<void()> fn) {
  if (on_main()) {
    fn();
    return;
  }
  later(std::move(fn));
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
