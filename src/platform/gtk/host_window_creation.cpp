// The window host's window creation on the main thread: the web view with
// its content manager (the bridge's message handler, the page API and
// relay scripts in their worlds, the window's own initialization script),
// the GTK window around it, and the window's signals, which reach the
// window hook as window events (close request, destroyed, moved, resized,
// focus).
#include "platform/gtk/host_state.h"

#include "platform/gtk/bench_marks.h"
#include "platform/gtk/page_background.h"
#include "platform/software_rendering.h"

namespace glimwade::gtk {
namespace {

constexpr const char* kHandlerName = "glimwadeBridge";

}  // namespace

Status GtkHost::create_window_main(const platform::WindowSpec& spec) {
  if (exiting_) return Err("the application is exiting");
  if (find(spec.label)) return Err("a window with label `" + spec.label + "` already exists");
  auto w = std::make_unique<Win>();
  w->label = spec.label;
  w->spec = spec;

  platform::GObjectRef<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
  // The handler lives in the host's private script world (named), never
  // in the page's own world.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm.get(), kHandlerName, kWorldName);
  auto* tag = new ViewTag{this, spec.label};
  g_signal_connect_data(
      ucm.get(), (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer data) -> gboolean {
        auto* t = static_cast<ViewTag*>(data);
        return t->host->on_bridge_message(t->label, value, reply);
      }),
      tag, [](gpointer data, GClosure*) { delete static_cast<ViewTag*>(data); }, GConnectFlags(0));
  WebKitUserScript* api = webkit_user_script_new(page_api_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm.get(), api);
  webkit_user_script_unref(api);
  WebKitUserScript* relay = webkit_user_script_new_for_world(
      bridge_relay_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kWorldName, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm.get(), relay);
  webkit_user_script_unref(relay);
  if (!spec.initialization_script.empty()) {
    WebKitUserScript* init =
        webkit_user_script_new(spec.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm.get(), init);
    webkit_user_script_unref(init);
  }

  platform::GObjectRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  // A page left behind (the setup page once the engine's page shows) would
  // keep its web process alive for going back; the shell never goes back
  // to a cached page, so none is kept.
  webkit_settings_set_enable_page_cache(settings.get(), FALSE);
  // Without a GPU, compositing would run on a software GL driver: later to
  // the first pixels and far heavier than WebKit's own painting.
  static const bool software = platform::renders_in_software();
  if (software)
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The view takes references of its own to the content manager and the
  // settings.
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                         "user-content-manager", ucm.get(), "settings", settings.get(), nullptr));
  // The shell's page paints in its own colour from the first moment, not
  // after seconds of the toolkit's grey while the web process starts.
  set_page_background(w->view, spec.url.app);
  paint_background_under(w->view);
  clear_web_data_once();

  w->window = gtk_application_window_new(app_.get());
  // Without its menu bar the window keeps the application's shortcuts.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(w->window), spec.menu_bar);
  gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), int(spec.inner_size.width), int(spec.inner_size.height));
  // The minimum is the web view's own: the menu bar inside the window
  // adds its height on top, so the page always gets at least this much.
  if (spec.min_inner_size)
    gtk_widget_set_size_request(GTK_WIDGET(w->view), int(spec.min_inner_size->width),
                                int(spec.min_inner_size->height));
  if (spec.position)
    gtk_window_move(GTK_WINDOW(w->window), int(spec.position->x), int(spec.position->y));
  else
    gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  connect_window_signals(*w);
  watch_page_milestones(w->view);
  std::string url = spec.url.app ? app_page_url(spec.url.value) : spec.url.value;
  w->shell_navigations.push_back(url);
  Win* raw = w.get();
  windows_[spec.label] = std::move(w);
  set_label_present(spec.label, true);
  gtk_widget_show_all(raw->window);
  start_first_load(*raw, url);
  return {};
}

// A view's first load starts WebKit's web and network processes and holds
// the main loop for tens of milliseconds; loaded here, the window would reach
// the screen only after that. So the window is shown first and the page
// starts at the loop's next idle moment, unless the shell has sent the
// window elsewhere by then. The wait ends with its window (`~Win`).
void GtkHost::start_first_load(Win& w, const std::string& url) {
  w.first_load = later(
      [this, &w, url] {
        w.first_load = 0;
        if (!exiting_ && !webkit_web_view_get_uri(w.view) && w.load_after_web_data.empty()) load_page(w, url);
      },
      G_PRIORITY_DEFAULT_IDLE);
}

std::string GtkHost::app_page_url(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p[0] == '/') p.erase(0, 1);
  return std::string(kAppOrigin) + "/" + p;
}

void GtkHost::connect_window_signals(Win& w) {
  connect(
      w.view, "notify::uri",
      +[](WebKitWebView* v, GParamSpec*, gpointer d) {
        auto* t = static_cast<ViewTag*>(d);
        t->host->on_uri_changed(t->label, v);
      },
      w.label);
  connect(
      w.view, "load-changed",
      +[](WebKitWebView* v, WebKitLoadEvent ev, gpointer d) {
        auto* t = static_cast<ViewTag*>(d);
        t->host->on_load_changed(t->label, v, ev);
      },
      w.label);
  connect(
      w.view, "resource-load-started",
      +[](WebKitWebView* v, WebKitWebResource* resource, WebKitURIRequest* request, gpointer d) {
        auto* t = static_cast<ViewTag*>(d);
        t->host->on_resource_started(t->label, v, resource, request);
      },
      w.label);
  connect(
      w.view, "load-failed",
      +[](WebKitWebView* v, WebKitLoadEvent, gchar* uri, GError* error, gpointer d) -> gboolean {
        auto* t = static_cast<ViewTag*>(d);
        return t->host->on_load_failed(t->label, v, uri, error);
      },
      w.label);
  connect(
      w.view, "decide-policy",
      +[](WebKitWebView* v, WebKitPolicyDecision* dec, WebKitPolicyDecisionType type, gpointer d) -> gboolean {
        auto* t = static_cast<ViewTag*>(d);
        return t->host->on_decide_policy(t->label, v, dec, type);
      },
      w.label);
  connect(
      w.view, "create",
      +[](WebKitWebView* v, WebKitNavigationAction* action, gpointer d) -> GtkWidget* {
        auto* t = static_cast<ViewTag*>(d);
        t->host->on_create(t->label, v, action);
        return nullptr;
      },
      w.label);
  connect(
      w.view, "permission-request",
      +[](WebKitWebView* v, WebKitPermissionRequest* request, gpointer d) -> gboolean {
        auto* t = static_cast<ViewTag*>(d);
        return t->host->on_permission_request(t->label, v, request);
      },
      w.label);
  // Each press of a button or key on the page is one gesture of the user's
  // (spent on the first open or move it allows).
  for (const char* press : {"button-press-event", "key-press-event"})
    connect(
        w.view, press,
        +[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
          auto* t = static_cast<ViewTag*>(d);
          if (Win* win = t->host->find(t->label)) win->unspent_gesture = true;
          return FALSE;
        },
        w.label);
  connect(
      w.window, "delete-event",
      +[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
        auto* t = static_cast<ViewTag*>(d);
        return t->host->on_close_requested(t->label);
      },
      w.label);
  connect(
      w.window, "destroy",
      +[](GtkWidget* widget, gpointer d) {
        auto* t = static_cast<ViewTag*>(d);
        t->host->on_destroyed(t->label, widget);
      },
      w.label);
  connect(
      w.window, "configure-event",
      +[](GtkWidget*, GdkEventConfigure* ev, gpointer d) -> gboolean {
        auto* t = static_cast<ViewTag*>(d);
        t->host->on_configure(t->label, ev);
        return FALSE;
      },
      w.label);
  connect(
      w.window, "focus-in-event",
      +[](GtkWidget* widget, GdkEvent*, gpointer d) -> gboolean {
        auto* t = static_cast<ViewTag*>(d);
        gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
        t->host->send_window_event(t->label, platform::WindowEventKind::Focused);
        return FALSE;
      },
      w.label);
  connect(
      w.window, "focus-out-event",
      +[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
        auto* t = static_cast<ViewTag*>(d);
        t->host->send_window_event(t->label, platform::WindowEventKind::Unfocused);
        return FALSE;
      },
      w.label);
  connect(
      w.window, "window-state-event",
      +[](GtkWidget*, GdkEventWindowState* ev, gpointer d) -> gboolean {
        auto* t = static_cast<ViewTag*>(d);
        if (Win* win = t->host->find(t->label)) win->state = ev->new_window_state;
        return FALSE;
      },
      w.label);
}

std::function<void(const std::string&, const platform::WindowEvent&)> GtkHost::window_hook() {
  std::lock_guard<std::mutex> l(hooks_m_);
  return window_hook_;
}

void GtkHost::send_window_event(const std::string& label, platform::WindowEventKind kind) {
  if (exiting_) return;
  auto hook = window_hook();
  if (!hook) return;
  platform::WindowEvent ev;
  ev.kind = kind;
  hook(label, ev);
}

gboolean GtkHost::on_close_requested(const std::string& label) {
  if (exiting_) return FALSE;
  auto hook = window_hook();
  bool prevented = false;
  if (hook) {
    platform::WindowEvent ev;
    ev.kind = platform::WindowEventKind::CloseRequested;
    ev.prevent_close = [&prevented] { prevented = true; };
    hook(label, ev);
  }
  return prevented ? TRUE : FALSE;
}

void GtkHost::on_destroyed(const std::string& label, GtkWidget* widget) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->window != widget) return;
  calls_->window_gone(label);
  windows_.erase(it);
  set_label_present(label, false);
  send_window_event(label, platform::WindowEventKind::Destroyed);
}

void GtkHost::on_configure(const std::string& label, GdkEventConfigure* ev) {
  Win* w = find(label);
  if (!w) return;
  bool moved = w->last_x != ev->x || w->last_y != ev->y;
  bool resized = w->last_w != ev->width || w->last_h != ev->height;
  w->last_x = ev->x;
  w->last_y = ev->y;
  w->last_w = ev->width;
  w->last_h = ev->height;
  if (moved) send_window_event(label, platform::WindowEventKind::Moved);
  if (resized) send_window_event(label, platform::WindowEventKind::Resized);
}

}  // namespace glimwade::gtk
