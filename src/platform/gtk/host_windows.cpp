// The window host's windows as the shell drives them: creating one (done on
// the main thread by host_window_creation), showing, hiding, focusing and
// sizing, titles, navigation and scripts of the shell, the launcher badge,
// and the queries on a window's state, its committed page and the monitors.
#include "platform/gtk/host_state.h"

#include "util/log.h"

namespace glimwade::gtk {

Status GtkHost::create_window(const platform::WindowSpec& spec) {
  auto r = query<bool>([this, spec]() -> Result<bool> {
    auto s = create_window_main(spec);
    if (!s) return Err(s.error());
    return true;
  });
  if (!r) return Err(r.error());
  return {};
}

// Answered from the labels the main thread keeps, without a round trip
// through the event loop (the engine page's navigation asks it first).
bool GtkHost::has_window(const std::string& label) {
  std::lock_guard<std::mutex> l(labels_m_);
  return labels_.count(label) > 0;
}

void GtkHost::set_label_present(const std::string& label, bool present) {
  std::lock_guard<std::mutex> l(labels_m_);
  if (present)
    labels_.insert(label);
  else
    labels_.erase(label);
}

void GtkHost::on_window_event(std::function<void(const std::string&, const platform::WindowEvent&)> hook) {
  std::lock_guard<std::mutex> l(hooks_m_);
  window_hook_ = std::move(hook);
}

Status GtkHost::show(const std::string& label) {
  return message(label, [](Win& w) { gtk_widget_show(w.window); });
}

Status GtkHost::hide(const std::string& label) {
  return message(label, [](Win& w) { gtk_widget_hide(w.window); });
}

Status GtkHost::unminimize(const std::string& label) {
  return message(label, [](Win& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

Status GtkHost::set_focus(const std::string& label) {
  return message(label, [](Win& w) {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

Status GtkHost::maximize(const std::string& label) {
  return message(label, [](Win& w) { gtk_window_maximize(GTK_WINDOW(w.window)); });
}

Status GtkHost::set_title(const std::string& label, const std::string& title) {
  return message(label, [title](Win& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
}

Status GtkHost::set_fullscreen(const std::string& label, bool fullscreen) {
  return message(label, [fullscreen](Win& w) {
    if (fullscreen)
      gtk_window_fullscreen(GTK_WINDOW(w.window));
    else
      gtk_window_unfullscreen(GTK_WINDOW(w.window));
  });
}

Status GtkHost::request_user_attention(const std::string& label) {
  return message(label, [](Win& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE); });
}

// Like the user closing the window: the close request reaches the window
// hook, which may prevent it.
Status GtkHost::close(const std::string& label) {
  return message(label, [](Win& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

// The shell's own navigation: not judged by the window's navigation rule.
Status GtkHost::navigate(const std::string& label, const std::string& url) {
  return message(label, [this, url](Win& w) {
    w.shell_navigations.push_back(url);
    load_page(w, url);
  });
}

Status GtkHost::eval_script(const std::string& label, const std::string& script) {
  return message(label, [script](Win& w) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

Status GtkHost::eval_script_on_page(const std::string& label, uint64_t generation, const std::string& script) {
  return message(label, [script, generation](Win& w) {
    // A navigation only requested has not changed the generation, but the
    // script would run in whatever page is there when it arrives: hold it
    // back while another address is on its way.
    const char* live = webkit_web_view_get_uri(w.view);
    if (w.generation != generation || (live && origin_text(live) != origin_text(w.committed_url))) return;
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

Status GtkHost::set_badge_count(std::optional<int64_t> count) {
  post([this, count] { send_badge(count); });
  return {};
}

void GtkHost::send_badge(std::optional<int64_t> count) {
  // Only over the application's own bus connection: without one there is
  // no launcher to tell (and asking for a bus here could start one).
  GDBusConnection* conn = g_application_get_dbus_connection(G_APPLICATION(app_.get()));
  if (!conn) return;
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  std::string app_uri = "application://" + identifier() + ".desktop";
  platform::GErrorHolder err;
  g_dbus_connection_emit_signal(conn, nullptr, "/com/canonical/unity/launcherentry/glimwade",
                                "com.canonical.Unity.LauncherEntry", "Update",
                                g_variant_new("(sa{sv})", app_uri.c_str(), &props), err.out());
  if (err) eprintln("badge: " + err.message(""));
}

Result<bool> GtkHost::is_visible(const std::string& label) {
  return window_query<bool>(label, [](Win& w) { return static_cast<bool>(gtk_widget_get_visible(w.window)); });
}

Result<bool> GtkHost::is_minimized(const std::string& label) {
  return window_query<bool>(label, [](Win& w) { return (w.state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

Result<bool> GtkHost::is_fullscreen(const std::string& label) {
  return window_query<bool>(label, [](Win& w) { return (w.state & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

Result<bool> GtkHost::is_maximized(const std::string& label) {
  return window_query<bool>(label,
                            [](Win& w) { return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w.window))); });
}

Result<bool> GtkHost::is_focused(const std::string& label) {
  return window_query<bool>(label,
                            [](Win& w) { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window))); });
}

Result<double> GtkHost::scale_factor(const std::string& label) {
  return window_query<double>(label, [](Win& w) { return double(gtk_widget_get_scale_factor(w.window)); });
}

Result<platform::Position> GtkHost::outer_position(const std::string& label) {
  return window_query<platform::Position>(label, [](Win& w) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    double s = gtk_widget_get_scale_factor(w.window);
    return platform::Position{x * s, y * s};
  });
}

Result<platform::Size> GtkHost::inner_size(const std::string& label) {
  return window_query<platform::Size>(label, [](Win& w) {
    int wd = 0, ht = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &wd, &ht);
    double s = gtk_widget_get_scale_factor(w.window);
    return platform::Size{wd * s, ht * s};
  });
}

// The committed page, never an address only requested (WebKit already
// reports those as the view's address).
Result<std::string> GtkHost::webview_url(const std::string& label) {
  return window_query<std::string>(label, [](Win& w) { return committed_or_first(w); });
}

Result<platform::CommittedPage> GtkHost::committed_page(const std::string& label) {
  return window_query<platform::CommittedPage>(
      label, [](Win& w) { return platform::CommittedPage{committed_or_first(w), w.generation}; });
}

// Before the first commit: the address the window was created with.
std::string GtkHost::committed_or_first(Win& w) {
  if (!w.committed_url.empty() || w.generation > 0) return w.committed_url;
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri ? uri : "";
}

platform::Monitor GtkHost::monitor_record(GdkMonitor* m) {
  platform::Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  double s = gdk_monitor_get_scale_factor(m);
  out.scale_factor = s;
  out.position = {g.x * s, g.y * s};
  out.size = {g.width * s, g.height * s};
  out.work_position = {wa.x * s, wa.y * s};
  out.work_size = {wa.width * s, wa.height * s};
  return out;
}

Result<std::vector<platform::Monitor>> GtkHost::available_monitors() {
  return query<std::vector<platform::Monitor>>([]() -> Result<std::vector<platform::Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return Err("no display");
    std::vector<platform::Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_record(gdk_display_get_monitor(d, i)));
    return out;
  });
}

Result<std::optional<platform::Monitor>> GtkHost::primary_monitor() {
  return query<std::optional<platform::Monitor>>([]() -> Result<std::optional<platform::Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return Err("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) return std::optional<platform::Monitor>();
    return std::optional<platform::Monitor>(monitor_record(m));
  });
}

}  // namespace glimwade::gtk
