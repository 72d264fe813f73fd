/*
 * Runs the desktop shell on GTK and WebKitGTK: a GtkApplication whose startup makes one web
 * context serving app pages from its own scheme, and whose first command line runs the shell's
 * setup, which creates labelled windows of one web view each. Calls from other threads are posted
 * to the main loop, where all window state lives; query() waits for an answer up to a time-out,
 * and labels_ mirrors the window labels for other threads. Pages call the shell through a
 * script-message handler in a private script world; each call is checked, run and answered only
 * while its page's generation is unchanged.
 */
#include "platform/gtk/gtk_host.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "links/deep_links.h"
#include "platform/app_paths.h"
#include "platform/gtk/bench_marks.h"
#include "platform/gtk/gtk_folder_dialog.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/navigation_gate.h"
#include "platform/open_external.h"
#include "platform/url.h"
#include "util/bench_trace.h"
#include "util/log.h"
#include "util/sys_error.h"
#include "util/text.h"
#include "util/timings.h"

namespace glimwade::gtk {
namespace {

using platform::Json;

// The private script world holding the relay and the message handler, the handler's name the relay
// posts to, and the event that carries launch links to listeners.
constexpr const char* kWorldName = "glimwade-bridge";
constexpr const char* kHandlerName = "glimwadeBridge";
constexpr const char* kDeepLinkEvent = "deep-link://new-url";
// The largest call a page may send (its JSON text); the relay holds the same.
constexpr size_t kMaxCallChars = 1 << 20;

// Compact JSON without ASCII escaping; invalid UTF-8 in a string is replaced instead of throwing.
std::string dump_json(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

using platform::origin_text;
using platform::same_address;

class GtkHost;

// One window's state, owned by windows_ and touched only on the main thread. generation counts
// commits of the window's page; calls, replies and page scripts carry it so that what one page
// asked for is never applied to the page after it.
struct Win {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  platform::WindowSpec spec;
  // The last committed page's address, followed through same-document changes of the same origin;
  // empty until the first commit.
  std::string committed_url;
  uint64_t generation = 0;
  std::map<uint64_t, std::string> page_listeners;  // page handler id -> event
  std::vector<std::string> shell_navigations;       // own navigate() calls not yet decided
  bool in_shell_load = false;                       // one of them is loading (until committed or ended)
  bool refused_load = false;                        // the page load under way was refused at its response
  platform::PendingNavigations pending;             // loads to judge when their response arrives
  std::string gesture_url;                          // the last address a user's action asked for
  // The last configure geometry; the starting values match no real event, so the first configure
  // reports both a move and a resize.
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
  // The state last reported by window-state-event, read by is_minimized, is_fullscreen and the
  // Fullscreen menu item.
  GdkWindowState state = GdkWindowState(0);
};

// A call waiting for its answer: only touched on the main thread.
struct PendingReply {
  // A reference taken in on_bridge_message, released in deliver_reply or drop_replies.
  WebKitScriptMessageReply* reply = nullptr;
  // View and generation together name the page that must still be shown for the answer to be
  // delivered.
  WebKitWebView* view = nullptr;
  uint64_t generation = 0;
  std::string label;
};

// Signal user data: the label rather than a Win pointer, so each handler looks its window up again
// and does nothing once it is gone.
struct ViewTag {
  GtkHost* host;
  std::string label;
};

// The WindowHost on GTK: the overrides may be called from any thread and post their work to the
// main thread; the helpers they post to run there.
class GtkHost final : public platform::WindowHost {
 public:
  // The menu host keeps this pointer and casts it back in the menu glue at the end.
  GtkHost(HostConfig cfg, std::function<void(int)> exit_hook)
      : cfg_(std::move(cfg)), exit_hook_(std::move(exit_hook)), menu_(this) {}

  // ---- main-thread plumbing ----
  bool on_main() const { return std::this_thread::get_id() == main_thread_; }

  // On the main thread the function runs at once, before post returns; elsewhere it is boxed on
  // the heap and queued on the default main context, whose destroy callback deletes the box after
  // its single run.
  void post(std::function<void()> fn) {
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

  // Runs fn on the main thread and waits for its result, polling every 20 ms so that a loop
  // stopping mid-wait ends the wait, and giving up after host_query_timeout. The promise is
  // shared, so an abandoned fn that runs later still has somewhere to put its result.
  template <typename T>
  Result<T> query(std::function<Result<T>()> fn) {
    if (on_main()) return fn();
    // Checked before posting: with the loop stopped the posted function would never run and the
    // wait would only end at the deadline.
    if (!loop_running_.load()) return Err("the window host's event loop has stopped");
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto fut = promise->get_future();
    post([promise, fn] { promise->set_value(fn()); });
    auto deadline = std::chrono::steady_clock::now() + timings().host_query_timeout;
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (!loop_running_.load()) return Err("the window host's event loop has stopped");
      if (std::chrono::steady_clock::now() >= deadline) return Err("the window host's event loop did not answer");
    }
    return fut.get();
  }

  // From another thread it returns success at once and a window gone by the time the function runs
  // is skipped; only a main-thread caller learns of an unknown label.
  Status message(const std::string& label, std::function<void(Win&)> fn) {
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

  // A query whose label is looked up on the main thread, so a window closed meanwhile gives an
  // error rather than a stale answer.
  template <typename T>
  Result<T> window_query(const std::string& label, std::function<T(Win&)> fn) {
    return query<T>([this, label, fn]() -> Result<T> {
      Win* w = find(label);
      if (!w) return Err("window not found: " + label);
      return fn(*w);
    });
  }

  // Null when no window has this label.
  Win* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  // The first active window in label order, or null when none is active.
  Win* focused_window() {
    for (auto& [label, w] : windows_)
      if (gtk_window_is_active(GTK_WINDOW(w->window))) return w.get();
    return nullptr;
  }

  // ---- identity and folders ----
  std::string identifier() const override { return cfg_.context->config.identifier; }
  std::string app_version() const override { return cfg_.context->package.version_text; }
  // The resources folder beside the executable; none when the executable's own path is unknown.
  std::optional<std::string> resource_dir() const override {
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    return (std::filesystem::path(*exe).parent_path() / "resources").string();
  }
  // Per-identifier folders, so two shells with different identifiers keep separate data,
  // configuration and logs.
  std::optional<std::string> app_data_dir() const override { return platform::app_data_dir(identifier()); }
  std::optional<std::string> app_config_dir() const override { return platform::app_config_dir(identifier()); }
  std::optional<std::string> app_log_dir() const override { return platform::app_log_dir(identifier()); }
  std::optional<std::string> home_dir() const override { return platform::home_dir(); }

  // ---- lifecycle ----
  void exit(int code) override {
    // From the main thread post runs begin_exit at once; from elsewhere it waits its turn in the
    // loop.
    post([this, code] { begin_exit(code, false); });
  }
  void restart() override {
    post([this] { begin_exit(0, true); });
  }

  // Runs only once: any later exit or restart is ignored, so the first one decides the code and
  // whether to restart. The exit hook runs before the windows hide and the loop quits.
  void begin_exit(int code, bool restart) {
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    restart_ = restart;
    if (exit_hook_) exit_hook_(code);
    for (auto& [label, w] : windows_) gtk_widget_hide(w->window);
    // Cleared before the quit, so a query() waiting on another thread fails on its next poll
    // instead of waiting for the time-out.
    loop_running_ = false;
    g_application_quit(G_APPLICATION(app_));
  }

  // ---- windows ----
  Status create_window(const platform::WindowSpec& spec) override {
    // Waits for the main thread's verdict so the caller learns of a duplicate label or an exit
    // under way; the bool only carries success.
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
  bool has_window(const std::string& label) override {
    // Answered under labels_m_ from the set the main thread keeps in step with windows_.
    std::lock_guard<std::mutex> l(labels_m_);
    return labels_.count(label) > 0;
  }
  // Called on the main thread next to every insertion into and removal from windows_.
  void set_label_present(const std::string& label, bool present) {
    std::lock_guard<std::mutex> l(labels_m_);
    if (present)
      labels_.insert(label);
    else
      labels_.erase(label);
  }

  // Replaces any earlier hook; the main thread copies it under the same lock before each event.
  void on_window_event(std::function<void(const std::string&, const platform::WindowEvent&)> hook) override {
    std::lock_guard<std::mutex> l(hooks_m_);
    window_hook_ = std::move(hook);
  }

  // The window commands below all go through message(): from another thread they report success
  // even when the window is gone by the time they run.
  Status show(const std::string& label) override {
    return message(label, [](Win& w) { gtk_widget_show(w.window); });
  }
  Status hide(const std::string& label) override {
    return message(label, [](Win& w) { gtk_widget_hide(w.window); });
  }
  Status unminimize(const std::string& label) override {
    return message(label, [](Win& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  Status set_focus(const std::string& label) override {
    return message(label, [](Win& w) {
      // The window is presented first, then the web view takes keyboard focus so typing reaches
      // the page.
      gtk_window_present(GTK_WINDOW(w.window));
      gtk_widget_grab_focus(GTK_WIDGET(w.view));
    });
  }
  Status maximize(const std::string& label) override {
    return message(label, [](Win& w) { gtk_window_maximize(GTK_WINDOW(w.window)); });
  }
  Status set_title(const std::string& label, const std::string& title) override {
    return message(label, [title](Win& w) { gtk_window_set_title(GTK_WINDOW(w.window), title.c_str()); });
  }
  Status set_fullscreen(const std::string& label, bool fullscreen) override {
    return message(label, [fullscreen](Win& w) {
      if (fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(w.window));
      else
        gtk_window_unfullscreen(GTK_WINDOW(w.window));
    });
  }
  Status request_user_attention(const std::string& label) override {
    // The focus-in handler clears the hint again.
    return message(label, [](Win& w) { gtk_window_set_urgency_hint(GTK_WINDOW(w.window), TRUE); });
  }
  // Like the user closing the window: the close request reaches the window
  // hook, which may prevent it.
  Status close(const std::string& label) override {
    // gtk_window_close goes through delete-event, so the request arrives in on_close_requested.
    return message(label, [](Win& w) { gtk_window_close(GTK_WINDOW(w.window)); });
  }
  // The shell's own navigation: not judged by the window's navigation rule.
  Status navigate(const std::string& label, const std::string& url) override {
    // Recorded before the load starts, so on_decide_policy recognises the address as the shell's
    // own and lets it through without asking the rule.
    return message(label, [url](Win& w) {
      w.shell_navigations.push_back(url);
      webkit_web_view_load_uri(w.view, url.c_str());
    });
  }
  Status eval_script(const std::string& label, const std::string& script) override {
    return message(label, [script](Win& w) {
      // No world name and no callback: the script runs in the page's own world and its result is
      // dropped.
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }
  Status eval_script_on_page(const std::string& label, uint64_t generation, const std::string& script) override {
    return message(label, [script, generation](Win& w) {
      // A navigation only requested has not changed the generation, but the
      // script would run in whatever page is there when it arrives: hold it
      // back while another address is on its way.
      const char* live = webkit_web_view_get_uri(w.view);
      // Example: the page committed at one origin and navigate() asked for another; the view
      // already reports the new address, the origins differ and the script is dropped although the
      // generation still matches. A view without an address does not hold the script back.
      if (w.generation != generation || (live && origin_text(live) != origin_text(w.committed_url))) return;
      webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Always reports success; whether the signal could be sent is only logged.
  Status set_badge_count(std::optional<int64_t> count) override {
    post([this, count] { send_badge(count); });
    return {};
  }

  void send_badge(std::optional<int64_t> count) {
    // Only over the application's own bus connection: without one there is
    // no launcher to tell (and asking for a bus here could start one).
    GDBusConnection* conn = g_application_get_dbus_connection(G_APPLICATION(app_));
    if (!conn) return;
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // No count is sent as 0 with count-visible false.
    g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
    g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
    // The launcher entry is named by the application URI of the desktop file built from the
    // identifier.
    std::string app_uri = "application://" + identifier() + ".desktop";
    GError* err = nullptr;
    // Broadcast without a destination; the error, if any, is logged and freed.
    g_dbus_connection_emit_signal(conn, nullptr, "/com/canonical/unity/launcherentry/glimwade",
                                  "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", app_uri.c_str(), &props), &err);
    if (err) {
      eprintln(std::string("badge: ") + err->message);
      g_error_free(err);
    }
  }

  // ---- queries ----
  Result<bool> is_visible(const std::string& label) override {
    // Each query reads GTK state on the main thread; an unknown label is an error, not false.
    return window_query<bool>(label, [](Win& w) { return static_cast<bool>(gtk_widget_get_visible(w.window)); });
  }
  Result<bool> is_minimized(const std::string& label) override {
    // Taken from the state window-state-event last reported, not asked of GTK afresh.
    return window_query<bool>(label, [](Win& w) { return (w.state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
  }
  Result<bool> is_fullscreen(const std::string& label) override {
    return window_query<bool>(label, [](Win& w) { return (w.state & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
  }
  Result<bool> is_maximized(const std::string& label) override {
    return window_query<bool>(label,
                              [](Win& w) { return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(w.window))); });
  }
  Result<bool> is_focused(const std::string& label) override {
    return window_query<bool>(label,
                              [](Win& w) { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window))); });
  }
  Result<double> scale_factor(const std::string& label) override {
    // GTK's integer scale factor, given as a double.
    return window_query<double>(label, [](Win& w) { return double(gtk_widget_get_scale_factor(w.window)); });
  }
  Result<platform::Position> outer_position(const std::string& label) override {
    // GTK gives the position in logical units; it is multiplied by the window's scale, so (100,
    // 50) at scale 2 answers (200, 100).
    return window_query<platform::Position>(label, [](Win& w) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
      double s = gtk_widget_get_scale_factor(w.window);
      return platform::Position{x * s, y * s};
    });
  }
  Result<platform::Size> inner_size(const std::string& label) override {
    // The size is scaled the same way: 800 by 600 at scale 2 answers 1600 by 1200.
    return window_query<platform::Size>(label, [](Win& w) {
      int wd = 0, ht = 0;
      gtk_window_get_size(GTK_WINDOW(w.window), &wd, &ht);
      double s = gtk_widget_get_scale_factor(w.window);
      return platform::Size{wd * s, ht * s};
    });
  }
  // The committed page, never an address only requested (WebKit already
  // reports those as the view's address).
  Result<std::string> webview_url(const std::string& label) override {
    return window_query<std::string>(label, [](Win& w) { return committed_or_first(w); });
  }
  Result<platform::CommittedPage> committed_page(const std::string& label) override {
    return window_query<platform::CommittedPage>(
        label, [](Win& w) { return platform::CommittedPage{committed_or_first(w), w.generation}; });
  }
  // Before the first commit: the address the window was created with.
  static std::string committed_or_first(Win& w) {
    // Once any commit happened its address stands, even an empty one; only before the first commit
    // is the view's address used.
    if (!w.committed_url.empty() || w.generation > 0) return w.committed_url;
    const char* uri = webkit_web_view_get_uri(w.view);
    return uri ? uri : "";
  }

  // The model name (empty when unknown) with geometry and work area scaled from logical units by
  // the monitor's own scale factor.
  static platform::Monitor monitor_record(GdkMonitor* m) {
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

  // Every monitor in the display's order; no display is an error.
  Result<std::vector<platform::Monitor>> available_monitors() override {
    return query<std::vector<platform::Monitor>>([]() -> Result<std::vector<platform::Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return Err("no display");
      std::vector<platform::Monitor> out;
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) out.push_back(monitor_record(gdk_display_get_monitor(d, i)));
      return out;
    });
  }
  Result<std::optional<platform::Monitor>> primary_monitor() override {
    return query<std::optional<platform::Monitor>>([]() -> Result<std::optional<platform::Monitor>> {
      GdkDisplay* d = gdk_display_get_default();
      if (!d) return Err("no display");
      GdkMonitor* m = gdk_display_get_primary_monitor(d);
      // Without a reported primary the first monitor stands in for it; with no monitor at all the
      // answer is an empty optional, not an error.
      if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
      if (!m) return std::optional<platform::Monitor>();
      return std::optional<platform::Monitor>(monitor_record(m));
    });
  }

  // ---- events ----
  void emit_event(const std::string& event, const Json& payload) override {
    // Posted, so shell listeners and pages always get the event on the main thread.
    post([this, event, payload] { emit_main(event, payload); });
  }

  // Shell listeners first, copied under the lock and called without it so a handler may listen
  // again; then every page listener for this event in any window.
  void emit_main(const std::string& event, const Json& payload) {
    std::vector<std::function<void(const Json&)>> targets;
    {
      std::lock_guard<std::mutex> l(hooks_m_);
      for (auto& [id, entry] : shell_listeners_)
        if (entry.first == event) targets.push_back(entry.second);
    }
    for (auto& t : targets) t(payload);
    for (auto& [label, w] : windows_) {
      for (auto& [id, name] : w->page_listeners) {
        if (name != event) continue;
        Json detail = {{"event", event}, {"id", id}, {"payload", payload}};
        // The detail is dumped twice: the inner text is the detail's JSON and the outer dump makes
        // it a JavaScript string literal, so the relay receives one string argument; the && guard
        // skips pages where the relay has not defined its function.
        std::string script = "window.__glimwadeRelayEmit && window.__glimwadeRelayEmit(" +
                             dump_json(Json(dump_json(detail))) + ");";
        // Run in the private world, where the relay lives, not in the page's world.
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), kWorldName,
                                            nullptr, nullptr, nullptr, nullptr);
      }
    }
  }

  // Ids start at 1 and only grow, so each registration gets an id of its own.
  uint64_t listen_event(const std::string& event, std::function<void(const Json&)> handler) override {
    std::lock_guard<std::mutex> l(hooks_m_);
    uint64_t id = next_listener_++;
    shell_listeners_[id] = {event, std::move(handler)};
    return id;
  }

  Status set_clipboard_text(const std::string& text) override {
    auto r = query<bool>([text]() -> Result<bool> {
      GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!c) return Err("no clipboard");
      gtk_clipboard_set_text(c, text.c_str(), static_cast<gint>(text.size()));
      // Stored as well as set, so the clipboard manager can keep the text beyond this process.
      gtk_clipboard_store(c);
      return true;
    });
    if (!r) return Err(r.error());
    return {};
  }

  // Replaces any earlier handler; run_call copies it under the lock before each call.
  void register_command_handler(platform::CommandHandler handler) override {
    std::lock_guard<std::mutex> l(hooks_m_);
    command_handler_ = std::move(handler);
  }
  // Replaces any earlier check; on_bridge_message copies it under the lock before each call of a
  // page that is not an app page.
  void register_caller_check(platform::CallerCheck check) override {
    std::lock_guard<std::mutex> l(hooks_m_);
    caller_check_ = std::move(check);
  }

  // The hook for later launches, called by on_command_line after their links have been emitted.
  void on_second_instance(
      std::function<void(const std::vector<std::string>&, const std::string&)> hook) override {
    std::lock_guard<std::mutex> l(hooks_m_);
    second_instance_hook_ = std::move(hook);
  }

  platform::MenuHost& menu() override { return menu_; }

  // ---- window creation (main thread) ----
  Status create_window_main(const platform::WindowSpec& spec) {
    // Refused once exit has begun, and for a label already in use.
    if (exiting_) return Err("the application is exiting");
    if (find(spec.label)) return Err("a window with label `" + spec.label + "` already exists");
    auto w = std::make_unique<Win>();
    w->label = spec.label;
    w->spec = spec;

    // Each view gets its own content manager, so its handler, scripts and initialisation script
    // belong to it alone.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The handler lives in the host's private script world (named), never
    // in the page's own world.
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, kWorldName);
    // The tag is freed with the connection; it passes the label so on_bridge_message looks the
    // window up anew.
    auto* tag = new ViewTag{this, spec.label};
    g_signal_connect_data(
        ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) -> gboolean {
          auto* t = static_cast<ViewTag*>(data);
          return t->host->on_bridge_message(t->label, value, reply);
        }),
        tag, [](gpointer data, GClosure*) { delete static_cast<ViewTag*>(data); }, GConnectFlags(0));
    // The page-facing API goes into the page's world and the relay into the private world, both in
    // the top frame only and before any of the page's own script.
    WebKitUserScript* api = webkit_user_script_new(page_api_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, api);
    webkit_user_script_unref(api);
    WebKitUserScript* relay = webkit_user_script_new_for_world(
        bridge_relay_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kWorldName, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, relay);
    webkit_user_script_unref(relay);
    // The window's initialisation script, also in the page's world of the top frame and before the
    // page's script.
    if (!spec.initialization_script.empty()) {
      WebKitUserScript* init =
          webkit_user_script_new(spec.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, init);
      webkit_user_script_unref(init);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Lets script open windows without a click; such requests reach the create signal, where
    // on_create decides.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // A page left behind (the setup page once the engine's page shows) would
    // keep its web process alive for going back; the shell never goes back
    // to a cached page, so none is kept.
    webkit_settings_set_enable_page_cache(settings, FALSE);

    // The view takes its own references to the content manager and settings, so the local ones are
    // dropped right after.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           ucm, "settings", settings, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);

    w->window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(w->window), spec.title.c_str());
    // Default size in logical units, the spec's values cut to integers.
    gtk_window_set_default_size(GTK_WINDOW(w->window), int(spec.inner_size.width), int(spec.inner_size.height));
    // The minimum is the web view's own: the menu bar inside the window
    // adds its height on top, so the page always gets at least this much.
    if (spec.min_inner_size)
      gtk_widget_set_size_request(GTK_WIDGET(w->view), int(spec.min_inner_size->width),
                                  int(spec.min_inner_size->height));
    // A given position moves the window there; otherwise it is centred.
    if (spec.position)
      gtk_window_move(GTK_WINDOW(w->window), int(spec.position->x), int(spec.position->y));
    else
      gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    connect_window_signals(*w);
    watch_page_milestones(w->view);
    // An app page's path becomes an address under the app origin; any other address is loaded as
    // given.
    std::string url = spec.url.app ? app_page_url(spec.url.value) : spec.url.value;
    // Recorded as the shell's own, so the first load is not judged by the window's rule.
    w->shell_navigations.push_back(url);
    Win* raw = w.get();
    // The window enters windows_ and labels_ before it is shown and its load starts, so the
    // signals those trigger find it.
    windows_[spec.label] = std::move(w);
    set_label_present(spec.label, true);
    gtk_widget_show_all(raw->window);
    webkit_web_view_load_uri(raw->view, url.c_str());
    return {};
  }

  // Leading slashes are dropped so exactly one separates origin and path: "//x/y" and "x/y" both
  // give the origin followed by "/x/y".
  static std::string app_page_url(const std::string& path) {
    std::string p = path;
    while (!p.empty() && p[0] == '/') p.erase(0, 1);
    return std::string(kAppOrigin) + "/" + p;
  }

  // Each connection gets a ViewTag of its own, freed together with the connection.
  template <typename F>
  void connect(gpointer instance, const char* signal, F callback, const std::string& label) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new ViewTag{this, label},
                          [](gpointer data, GClosure*) { delete static_cast<ViewTag*>(data); }, GConnectFlags(0));
  }

  // Each trampoline turns a C callback into a call of a host method with the window's label.
  void connect_window_signals(Win& w) {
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
        +[](WebKitWebView* v, WebKitLoadEvent, gchar* uri, GError*, gpointer d) -> gboolean {
          auto* t = static_cast<ViewTag*>(d);
          return t->host->on_load_failed(t->label, v, uri);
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
          // No new web view is ever returned; on_create may load the address in this same window
          // instead.
          return nullptr;
        },
        w.label);
    connect(
        w.window, "delete-event",
        +[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
          auto* t = static_cast<ViewTag*>(d);
          // TRUE from delete-event keeps GTK from destroying the window, which is how a hook's
          // prevent_close takes effect.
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
          // FALSE lets GTK's own handling of the event go on.
          return FALSE;
        },
        w.label);
    connect(
        w.window, "focus-in-event",
        +[](GtkWidget* widget, GdkEvent*, gpointer d) -> gboolean {
          auto* t = static_cast<ViewTag*>(d);
          // Focus clears the urgency hint request_user_attention set.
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
          // Kept only while the window is still on record under its label.
          if (Win* win = t->host->find(t->label)) win->state = ev->new_window_state;
          return FALSE;
        },
        w.label);
  }

  // A copy taken under the lock, so the hook runs without the lock held and may itself install a
  // new hook.
  std::function<void(const std::string&, const platform::WindowEvent&)> window_hook() {
    std::lock_guard<std::mutex> l(hooks_m_);
    return window_hook_;
  }

  void send_window_event(const std::string& label, platform::WindowEventKind kind) {
    // No window events reach the hook once exit has begun.
    if (exiting_) return;
    auto hook = window_hook();
    if (!hook) return;
    platform::WindowEvent ev;
    ev.kind = kind;
    hook(label, ev);
  }

  // The hook gets a prevent_close that sets a local flag, so it only counts while the hook runs;
  // once exit has begun no close is prevented.
  gboolean on_close_requested(const std::string& label) {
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

  void on_destroyed(const std::string& label, GtkWidget* widget) {
    auto it = windows_.find(label);
    // Only the window on record for the label: a destroy of a widget the label no longer names is
    // left alone.
    if (it == windows_.end() || it->second->window != widget) return;
    // UINT64_MAX is above every generation, so each waiting reply of this view is dropped
    // unanswered.
    drop_replies(it->second->view, UINT64_MAX);
    windows_.erase(it);
    set_label_present(label, false);
    send_window_event(label, platform::WindowEventKind::Destroyed);
  }

  void on_configure(const std::string& label, GdkEventConfigure* ev) {
    Win* w = find(label);
    if (!w) return;
    // Compared with the last configure: from (0, 0, 800, 600) to (10, 0, 800, 600) gives Moved
    // only.
    bool moved = w->last_x != ev->x || w->last_y != ev->y;
    bool resized = w->last_w != ev->width || w->last_h != ev->height;
    w->last_x = ev->x;
    w->last_y = ev->y;
    w->last_w = ev->width;
    w->last_h = ev->height;
    if (moved) send_window_event(label, platform::WindowEventKind::Moved);
    if (resized) send_window_event(label, platform::WindowEventKind::Resized);
  }

  void on_load_changed(const std::string& label, WebKitWebView* view, WebKitLoadEvent ev) {
    Win* w = find(label);
    if (!w || w->view != view) return;
    const char* uri_c = webkit_web_view_get_uri(view);
    std::string uri = uri_c ? uri_c : "";
    // A commit starts a new page: a new generation, no page listeners, and replies of older
    // generations dropped unanswered; the page-load hook is not told of commits.
    if (ev == WEBKIT_LOAD_COMMITTED) {
      w->in_shell_load = false;
      w->committed_url = uri;
      w->generation++;
      w->page_listeners.clear();
      drop_replies(view, w->generation);
      return;
    }
    // Of the remaining load events only started and finished go on; a redirect is ignored here.
    if (ev != WEBKIT_LOAD_STARTED && ev != WEBKIT_LOAD_FINISHED) return;
    // A new load clears the refusal mark of the one before.
    if (ev == WEBKIT_LOAD_STARTED) w->refused_load = false;
    if (ev == WEBKIT_LOAD_FINISHED) {
      w->in_shell_load = false;
      // A load refused at its response never showed: the page did not change.
      if (std::exchange(w->refused_load, false)) return;
    }
    // No page-load hook during exit, nor for windows without one.
    if (exiting_ || !w->spec.on_page_load) return;
    auto hook = w->spec.on_page_load;
    hook(label, uri, ev == WEBKIT_LOAD_STARTED ? platform::PageLoadEvent::Started : platform::PageLoadEvent::Finished);
  }

  // Same-document changes (history, fragment) keep the origin and follow
  // here; an address of another origin is only requested until committed.
  void on_uri_changed(const std::string& label, WebKitWebView* view) {
    Win* w = find(label);
    if (!w || w->view != view || w->committed_url.empty()) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && origin_text(uri) == origin_text(w->committed_url) && origin_text(uri) != "null") w->committed_url = uri;
  }

  // The request's Referer header, or empty when there is none.
  static std::string referrer_of(WebKitURIRequest* req) {
    SoupMessageHeaders* headers = req ? webkit_uri_request_get_http_headers(req) : nullptr;
    const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    return referrer ? referrer : "";
  }

  gboolean on_decide_policy(const std::string& label, WebKitWebView* view, WebKitPolicyDecision* dec,
                            WebKitPolicyDecisionType type) {
    Win* w = find(label);
    if (!w || w->view != view) return FALSE;
    // Responses are judged in on_response_policy; decisions other than navigation actions get
    // WebKit's default.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
      return on_response_policy(*w, WEBKIT_RESPONSE_POLICY_DECISION(dec));
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(dec);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string url = webkit_uri_request_get_uri(req);
    // The first queued shell address matching this request is taken together with every one queued
    // before it, and the load goes through unjudged: with [A, B, C] queued, a request for B
    // removes A and B and leaves C.
    for (auto it = w->shell_navigations.begin(); it != w->shell_navigations.end(); ++it) {
      if (same_address(*it, url)) {
        w->shell_navigations.erase(w->shell_navigations.begin(), it + 1);
        w->in_shell_load = true;
        webkit_policy_decision_use(dec);
        return TRUE;
      }
    }
    // Without a rule, WebKit's default decision applies.
    if (!w->spec.on_navigation) return FALSE;
    auto rule = w->spec.on_navigation;
    const auto kind = webkit_navigation_action_get_navigation_type(action);
    platform::NavigationFacts facts;
    facts.url = url;
    facts.referrer = referrer_of(req);
    facts.page_url = w->committed_url;
    facts.user_gesture = webkit_navigation_action_is_user_gesture(action);
    facts.redirect = webkit_navigation_action_is_redirect(action);
    // Back, forward and reload count as history.
    facts.history = kind == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || kind == WEBKIT_NAVIGATION_TYPE_RELOAD;
    facts.in_shell_load = w->in_shell_load;
    // A gesture that is not a redirect counts as a click; its address is kept so a download it
    // leads to may ask where to save.
    const bool click = facts.user_gesture && !facts.redirect;
    if (click) w->gesture_url = url;
    // The plan either judges the request now, under an open gate as it allows, or lets it through
    // and judges at the response.
    const auto plan = platform::plan_navigation(facts);
    if (plan.step == platform::NavigationStep::JudgeNow) {
      // A user's click (not a redirect, not a script on its own) is the only
      // thing that may hand an address to the system.
      platform::ExternalOpenGate gate(plan.opens_allowed);
      if (rule(url))
        webkit_policy_decision_use(dec);
      else
        webkit_policy_decision_ignore(dec);
      return TRUE;
    }
    // WebKit tells only at the response whether this is the window's page
    // or a frame's: a frame loads whatever it loads, in place.
    platform::PendingNavigation pending;
    pending.url = url;
    {
      // The rule is asked now with opening forbidden, so it cannot hand the address to the system
      // yet; its answer is kept for the judgement at the response.
      platform::ExternalOpenGate quiet(false);
      pending.allowed_by_rule = rule(url);
    }
    pending.user_gesture = click;
    // The initiator is the referrer's origin, when a referrer was sent.
    if (!facts.referrer.empty()) pending.initiator = origin_text(facts.referrer);
    w->pending.add(std::move(pending));
    // Allowed for now: the verdict comes at the response, or in on_load_failed when the load fails
    // before one.
    webkit_policy_decision_use(dec);
    return TRUE;
  }

  gboolean on_response_policy(Win& w, WebKitResponsePolicyDecision* dec) {
    WebKitURIRequest* req = webkit_response_policy_decision_get_request(dec);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    platform::PendingNavigation pending;
    // Only a response matching a waiting navigation is judged; the entry is taken whichever frame
    // the response is for, and FALSE leaves WebKit's default.
    if (!uri || !w.pending.take(uri, &pending)) return FALSE;
    // Only the main frame's main resource can be refused; a frame's load goes on.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(dec) || !refuses_page_load(w, pending))
      return FALSE;
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(dec));
    return TRUE;
  }

  // The verdict on a load of the window's page; true when it is refused (a
  // user's click elsewhere then goes to the window's rule, which may hand
  // the address to the system).
  bool refuses_page_load(Win& w, const platform::PendingNavigation& pending) {
    const auto verdict = platform::judge_page_response(pending, w.committed_url);
    if (verdict == platform::ResponseVerdict::Load) return false;
    // For a refusal with an open, the rule is asked again with opening allowed; its answer is
    // dropped, only what it does under the gate counts.
    if (verdict == platform::ResponseVerdict::RefuseAndOpen && w.spec.on_navigation) {
      auto rule = w.spec.on_navigation;
      platform::ExternalOpenGate gate(true);
      (void)rule(pending.url);
    }
    // Marks the load so its finished event is kept from the page-load hook.
    w.refused_load = true;
    return true;
  }

  // A load of the window's page that fails before its response was never
  // judged: one that would have been refused leaves the page as it was
  // (no error page in its place).
  gboolean on_load_failed(const std::string& label, WebKitWebView* view, const gchar* uri) {
    Win* w = find(label);
    platform::PendingNavigation pending;
    if (!w || w->view != view || !uri || !w->pending.take(uri, &pending)) return FALSE;
    // TRUE stops WebKit from showing its error page in place of the page.
    return refuses_page_load(*w, pending) ? TRUE : FALSE;
  }

  void on_create(const std::string& label, WebKitWebView*, WebKitNavigationAction* action) {
    Win* w = find(label);
    if (!w) return;
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    std::string url = uri ? uri : "";
    // No address or no new-window hook: nothing is opened.
    if (url.empty() || !w->spec.on_new_window) return;
    auto hook = w->spec.on_new_window;
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    // A frame of another origin asks for windows only on a user's click.
    if (!gesture && platform::asked_by_other_origin(referrer_of(req), w->committed_url)) return;
    // A click's address is kept so a download it starts may ask where to save.
    if (gesture) w->gesture_url = url;
    // Opening by the hook is allowed only for a user's gesture, while the gate lives.
    platform::ExternalOpenGate gate(gesture);
    // No second web view is made: an allowed request loads in this window,
    // as a navigation of the page (judged by the navigation rule).
    if (hook(url) == platform::NewWindowResponse::Allow) webkit_web_view_load_uri(w->view, url.c_str());
  }

  // ---- the bridge (main thread) ----
  void reply_text(WebKitScriptMessageReply* reply, JSCValue* like, const std::string& text) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(like), text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }

  // The answer as the relay reads it; a command's record keeps the order in
  // which it wrote its keys.
  static std::string answer_text(const Result<platform::AnswerJson>& r) {
    // Example answers: {"ok":true,"value":42} or {"ok":false,"error":"..."}.
    platform::AnswerJson a;
    a["ok"] = r.ok();
    if (r.ok())
      a["value"] = *r;
    else
      a["error"] = r.error();
    return a.dump(-1, ' ', false, platform::AnswerJson::error_handler_t::replace);
  }

  // present is true only for a string property; any other type gives an empty text. The property's
  // reference is dropped in both cases.
  static std::string string_property(JSCValue* obj, const char* name, bool* present) {
    JSCValue* v = jsc_value_object_get_property(obj, name);
    *present = v && jsc_value_is_string(v);
    std::string out;
    if (*present) {
      char* raw = jsc_value_to_string(v);
      out = raw ? raw : "";
      g_free(raw);
    }
    if (v) g_object_unref(v);
    return out;
  }

  // The character count is shown as a whole number.
  static std::string too_large_text(const std::string& cmd, double chars) {
    return "the call to " + cmd + " is too large (" + std::to_string(static_cast<uint64_t>(chars)) +
           " characters; at most " + std::to_string(kMaxCallChars) + ")";
  }

  // A page's call, as the relay forwards it: {cmd, href, size, args} with
  // the arguments as JSON text of `size` characters. The size is checked,
  // the command name read and the permission table applied before the
  // arguments are copied; pages that are not app pages then pass the
  // caller check before anything runs. Each window's pages have a bounded
  // number of calls waiting for their answer.
  gboolean on_bridge_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
    Win* w = find(label);
    if (!w) return FALSE;
    auto answer_now = [&](const Result<Json>& r) {
      reply_text(reply, value, answer_text(r));
      return TRUE;
    };
    // answer_now sends the answer and returns TRUE, so every refusal below reaches the page at
    // once.
    if (!jsc_value_is_object(value)) return answer_now(Err("invalid call"));
    JSCValue* size_v = jsc_value_object_get_property(value, "size");
    // A missing or non-numeric size reads as -1 and is refused; the negated test also refuses NaN.
    double size = size_v && jsc_value_is_number(size_v) ? jsc_value_to_double(size_v) : -1;
    if (size_v) g_object_unref(size_v);
    bool has_cmd = false, has_href = false;
    std::string cmd = string_property(value, "cmd", &has_cmd);
    if (!has_cmd || !(size >= 0)) return answer_now(Err("invalid call"));
    // Checked on the relay's stated size before the arguments are copied at all.
    if (size > double(kMaxCallChars)) return answer_now(Err(too_large_text(cmd, size)));
    std::string href = string_property(value, "href", &has_href);
    // The caller's origin is the committed address of the web view; the
    // relay's own view of its address must agree (a call sent just before a
    // navigation must not be judged as the next page's).
    const std::string page_url = w->committed_url;
    // Refused when no page has committed, when the relay's own address is of another origin than
    // the committed page, or when the permission table denies this label, page and command.
    if (page_url.empty() || origin_text(href) != origin_text(page_url) ||
        !cfg_.context->permissions->check(label, page_url, cmd))
      return answer_now(Err(PermissionTable::refusal_text(cmd)));
    // Made at zero on a window's first call; counted per label.
    size_t& in_flight = in_flight_[label];
    if (in_flight >= timings().page_calls_in_flight)
      return answer_now(Err("busy: too many calls of this page are still waiting for their answer"));
    bool has_args = false;
    std::string args_text = string_property(value, "args", &has_args);
    // size counts characters and the text arrives as UTF-8, which takes up to three bytes for
    // each, hence three times the limit.
    if (args_text.size() > kMaxCallChars * 3) return answer_now(Err(too_large_text(cmd, double(args_text.size()))));

    // From here the call counts as waiting until finish_call, and the reply and its context are
    // held by references of their own.
    ++in_flight;
    uint64_t id = next_reply_++;
    PendingReply p;
    p.reply = webkit_script_message_reply_ref(reply);
    p.view = w->view;
    p.generation = w->generation;
    p.label = label;
    pending_[id] = p;
    // The context is kept so deliver_reply can make the answer value later.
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
    // App pages, or no caller check installed: the call runs at once on the main thread.
    if (!check || is_app_origin_url(page_url)) {
      run_call(id, std::move(inv), args_text);
      return TRUE;
    }
    // The check may answer from any thread and more than once; the flag keeps only its first
    // answer, and the rest is posted back to the main thread.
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
  void run_call(uint64_t id, platform::Invocation inv, const std::string& args_text) {
    const std::string label = inv.window_label;
    Win* w = find(label);
    // The window may have closed or its page committed anew while the check ran.
    if (!w || w->generation != inv.page_generation) {
      finish_call(id, label, answer_text(Err("the calling page has gone")));
      return;
    }
    // Parsed without exceptions: arguments that are not a JSON object, invalid text included,
    // become an empty object.
    Json parsed = Json::parse(args_text, nullptr, false);
    inv.args = parsed.is_object() ? parsed : Json::object();
    // Commands starting with "plugin:" are the host's own and are answered at once.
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
    // respond may be called from any thread; only the first answer counts and finishing is posted
    // to the main thread.
    inv.respond = [this, id, label, answered](Result<platform::AnswerJson> r) {
      if (answered->exchange(true)) return;  // one answer per call
      std::string text = answer_text(r);
      post([this, id, label, text] { finish_call(id, label, text); });
    };
    handler(std::move(inv));
  }

  // Main thread: the call's answer; its page gets it when still there.
  void finish_call(uint64_t id, const std::string& label, const std::string& text) {
    auto it = in_flight_.find(label);
    // Never taken below zero.
    if (it != in_flight_.end() && it->second > 0) --it->second;
    deliver_reply(id, text);
  }

  void deliver_reply(uint64_t id, const std::string& text) {
    auto it = pending_.find(id);
    // Answered only when a window still shows the same view at the same generation; either way the
    // reply and context references are released.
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
  void drop_replies(WebKitWebView* view, uint64_t generation) {
    for (auto it = pending_.begin(); it != pending_.end();) {
      // These replies are released without an answer being sent.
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

  static bool valid_event_name(const std::string& e) {
    if (e.empty() || e.size() > 256) return false;
    for (char c : e)
      if (!(g_ascii_isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
    return true;
  }

  Result<Json> host_command(Win& w, const std::string& cmd, const Json& args) {
    if (cmd == "plugin:event|listen") {
      if (!args.contains("event") || !args["event"].is_string() || !valid_event_name(args["event"]))
        return Err("invalid args `event` for command `listen`: expected an event name");
      // The handler id is the page's own unsigned number; listening again with an id already in
      // use replaces its event.
      if (!args.contains("handler") || !args["handler"].is_number_unsigned())
        return Err("invalid args `handler` for command `listen`: expected a handler id");
      uint64_t hid = args["handler"].get<uint64_t>();
      w.page_listeners[hid] = args["event"].get<std::string>();
      return Json(hid);
    }
    if (cmd == "plugin:event|unlisten") {
      if (!args.contains("eventId") || !args["eventId"].is_number_unsigned())
        return Err("invalid args `eventId` for command `unlisten`: expected a listener id");
      // An unknown id is ignored.
      w.page_listeners.erase(args["eventId"].get<uint64_t>());
      return Json(nullptr);
    }
    if (cmd == "plugin:window|close") {
      // The calling page's own window only, after the close request has
      // gone through the window hook.
      std::string label = w.label;
      // Deferred to an idle callback, so the close comes after the call's answer has been handed
      // back; the tag finds the window anew and skips one already gone.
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
      // The pointer's position on the screen; the move drag starts there with the primary button.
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

  // ---- downloads ----
  // The shell offers no downloads of its own: one the user asked for (the
  // address of their last click in that window) goes through a save dialog;
  // every other one is cancelled before anything is written.
  void on_download(WebKitDownload* download) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    WebKitURIRequest* req = webkit_download_get_request(download);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    Win* owner = nullptr;
    for (auto& [label, w] : windows_)
      if (w->view == view) owner = w.get();
    // Cancelled unless the download comes from a known window and matches the last click's
    // address, as followed through redirects by on_resource_started.
    if (!owner || !uri || owner->gesture_url.empty() || !same_address(owner->gesture_url, uri)) {
      webkit_download_cancel(download);
      return;
    }
    owner->gesture_url.clear();  // one download per click
    // The save dialog opens when WebKit asks for the destination.
    g_signal_connect(download, "decide-destination",
                     G_CALLBACK(+[](WebKitDownload* dl, gchar* suggested, gpointer d) -> gboolean {
                       return static_cast<GtkHost*>(d)->ask_destination(dl, suggested);
                     }),
                     this);
  }

  // A user's click stays theirs through the server's redirects: a download
  // at the end of them still asks where to save. Only the load of the
  // clicked address itself is followed.
  void on_resource_started(const std::string& label, WebKitWebView* view, WebKitWebResource* resource,
                           WebKitURIRequest* request) {
    Win* w = find(label);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!w || w->view != view || !uri || w->gesture_url.empty() || !same_address(w->gesture_url, uri)) return;
    // A handler per matching resource: each redirect away from the clicked address moves
    // gesture_url to the next one, so a click on /get redirected to /file.zip makes /file.zip the
    // address a download must match.
    connect(
        resource, "sent-request",
        +[](WebKitWebResource*, WebKitURIRequest* next, WebKitURIResponse* redirected, gpointer d) {
          auto* t = static_cast<ViewTag*>(d);
          Win* win = t->host->find(t->label);
          if (!win || !next || !redirected) return;
          const char* from = webkit_uri_response_get_uri(redirected);
          const char* to = webkit_uri_request_get_uri(next);
          if (from && to && !win->gesture_url.empty() && same_address(win->gesture_url, from)) win->gesture_url = to;
        },
        label);
  }

  // The dialog is run, which blocks this handler until the user answers; the parent is the
  // download's window, if still there. TRUE: the destination is set here or the download
  // cancelled.
  gboolean ask_destination(WebKitDownload* download, const gchar* suggested) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    GtkWindow* parent = nullptr;
    for (auto& [label, w] : windows_)
      if (w->view == view) parent = GTK_WINDOW(w->window);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                               "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (suggested && *suggested) gtk_file_chooser_set_current_name(chooser, suggested);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      char* chosen = gtk_file_chooser_get_uri(chooser);
      // Overwriting was already confirmed in the dialog, so the download may replace the chosen
      // file.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, chosen);
      g_free(chosen);
    } else {
      webkit_download_cancel(download);
    }
    g_object_unref(dialog);
    return TRUE;
  }

  // ---- the app-page scheme ----
  void serve(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    // The address becomes an asset key; no key or no asset gives a 404 with plain text.
    auto key = app_asset_key(uri);
    std::optional<std::string> body;
    if (key) body = cfg_.context->assets->get(*key);
    int status = 200;
    std::string type;
    if (!body) {
      status = 404;
      body = "not found";
      type = "text/plain; charset=utf-8";
    } else {
      type = content_type_for(*key);
    }
    GBytes* bytes = g_bytes_new(body->data(), body->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
    webkit_uri_scheme_response_set_status(resp, status, status == 200 ? "OK" : "Not Found");
    // The bare media type for WebKit: "text/html; charset=utf-8" gives "text/html"; the full value
    // goes in the Content-Type header.
    std::string mime = type.substr(0, type.find(';'));
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    // The header set replaces every header, the content type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Only HTML served with 200 gets the configured content security policy, joined with the
    // asset's hashes.
    if (status == 200 && mime == "text/html") {
      std::string policy = policy_with_hashes(cfg_.context->config.content_security_policy,
                                              cfg_.context->assets->policy_hashes(*key));
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, resp);
    // The local references are released once the request is finished.
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- application start ----
  int on_command_line(GApplicationCommandLine* cl) {
    gchar** argv = g_application_command_line_get_arguments(cl, nullptr);
    std::vector<std::string> args;
    // argv[0] is skipped; the list may be empty.
    for (int i = 1; argv && argv[i]; ++i) args.push_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd_c = g_application_command_line_get_cwd(cl);
    std::string cwd = cwd_c ? cwd_c : "";
    // The first command line is this instance's own launch: setup runs once, then its links go
    // out. Later ones are other launches forwarded by GApplication.
    if (!setup_done_) {
      setup_done_ = true;
      if (setup_) setup_(*this);
      bench_mark("setup");
      auto links = launch_args_to_urls(args, cwd);
      if (!links.empty()) emit_main(kDeepLinkEvent, Json(links));
      return 0;
    }
    std::function<void(const std::vector<std::string>&, const std::string&)> hook;
    {
      std::lock_guard<std::mutex> l(hooks_m_);
      hook = second_instance_hook_;
    }
    // The links reach the shell before the window is brought forward.
    auto links = launch_args_to_urls(args, cwd);
    if (!links.empty()) emit_main(kDeepLinkEvent, Json(links));
    if (hook) hook(args, cwd);
    // The status returned to the forwarding launch.
    return 0;
  }

  void on_startup() {
    web_context_ = webkit_web_context_new();
    // Every web process of the shared context runs sandboxed.
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    // App pages are served by serve(), on the main thread.
    webkit_web_context_register_uri_scheme(
        web_context_, kAppScheme,
        +[](WebKitURISchemeRequest* req, gpointer d) { static_cast<GtkHost*>(d)->serve(req); }, this, nullptr);
    g_signal_connect(web_context_, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer d) {
                       static_cast<GtkHost*>(d)->on_download(download);
                     }),
                     this);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_);
    // Counted as secure, so app pages get the treatment of secure origins.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
    // Held so the application keeps running with no window open; begin_exit's quit ends it.
    g_application_hold(G_APPLICATION(app_));
    menu_.attach(app_);
    install_native_folder_dialog(
        [this](std::function<void()> fn) {
          // Refused once the loop has stopped, so the dialog's caller gets an error instead of
          // waiting for an answer that would never come.
          if (!loop_running_.load()) return false;
          post(std::move(fn));
          return true;
        },
        [this]() -> GtkWindow* {
          // The dialog's parent is the window labelled "main", if there is one.
          Win* w = find("main");
          return w ? GTK_WINDOW(w->window) : nullptr;
        });
    install_app_icon();
  }

  // The application's picture (the embedded /icon.png) becomes the default
  // icon of every window, in the sizes window managers ask for, and the
  // About dialog's logo. A missing or unreadable picture leaves GTK's own.
  void install_app_icon() {
    auto png = cfg_.context->assets ? cfg_.context->assets->get("/icon.png") : std::nullopt;
    if (!png) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    GError* err = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), &err);
    // The loader is closed once in every case (a failed write included).
    ok = gdk_pixbuf_loader_close(loader, ok ? &err : nullptr) && ok;
    GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!full) {
      eprintln(std::string("window icon: ") + (err ? err->message : "unreadable picture"));
      if (err) g_error_free(err);
      g_object_unref(loader);
      return;
    }
    GList* icons = nullptr;
    // Five scaled copies and the full picture; the list holds references of its own, released
    // after GTK has taken its own.
    for (int size : {16, 32, 48, 64, 128})
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
    icons = g_list_append(icons, g_object_ref(full));
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
    if (about_logo_) g_object_unref(about_logo_);
    // Replaces any earlier logo.
    about_logo_ = gdk_pixbuf_scale_simple(full, 128, 128, GDK_INTERP_BILINEAR);
    g_object_unref(loader);
  }

  int run(std::function<void(platform::WindowHost&)> setup, int argc, char** argv) {
    // The thread calling run becomes the main thread for on_main().
    main_thread_ = std::this_thread::get_id();
    setup_ = std::move(setup);
    // Without a display GTK would end the process with its own warning.
    bench_mark("host");
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* name = gdk_get_display_arg_name();
      if (!name) name = g_getenv("WAYLAND_DISPLAY") ? g_getenv("WAYLAND_DISPLAY") : g_getenv("DISPLAY");
      eprintln(std::string("error while building the GlimWade desktop app: cannot open display: ") +
               (name && *name ? name : "none set"));
      // Exit status 101 when no display can be opened.
      return 101;
    }
    bench_mark("toolkit");
    std::string id = cfg_.context->config.identifier;
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without single-instance every launch runs as a separate application.
    if (!cfg_.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    app_ = gtk_application_new(id.c_str(), flags);
    connect_app_signals();
    GError* err = nullptr;
    // Registration decides whether this process is the first instance or forwards to one; when it
    // fails, a fresh application without identifier runs on its own.
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      eprintln(std::string("single-instance guard unavailable, running on our own: ") +
               (err ? err->message : "registration failed"));
      if (err) g_error_free(err);
      g_object_unref(app_);
      app_ = gtk_application_new(nullptr, GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                            G_APPLICATION_NON_UNIQUE));
      connect_app_signals();
    }
    // Without a session bus the application registers as one on its own.
    if (!g_application_get_dbus_connection(G_APPLICATION(app_))) forget_unreachable_session_bus();
    const bool remote = g_application_get_is_remote(G_APPLICATION(app_));
    // A remote instance only forwards its command line; with no loop of its own, queries fail at
    // once.
    loop_running_ = !remote;
    // GLib's own service switch would start an instance without a window
    // that later launches wait on: the shell has no service mode, so the
    // switch is dropped and the launch is an ordinary one.
    std::vector<char*> args;
    // Every argument except the service switch is kept, argv[0] always.
    for (int i = 0; i < argc; ++i)
      if (i == 0 || std::string_view(argv[i]) != "--gapplication-service") args.push_back(argv[i]);
    args.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(app_), int(args.size() - 1), args.data());
    loop_running_ = false;
    // The window records go and the labels are cleared, so has_window answers false from here.
    windows_.clear();
    {
      std::lock_guard<std::mutex> l(labels_m_);
      labels_.clear();
    }
    g_object_unref(app_);
    app_ = nullptr;
    // A forwarding launch ends with GApplication's status.
    if (remote) return status;
    if (restart_) {
      // An installed update names the program it put in place; the running
      // program's path would lead into the folder it replaced.
      auto exe = platform::restart_executable();
      if (!exe) exe = platform::executable_path();
      if (!exe) {
        eprintln("restart failed: the program's own path is unknown");
        return 1;
      }
      // A program file replaced while running (an installed update) is
      // reported with this suffix; the new file at the same path is the one
      // to start.
      const std::string deleted = " (deleted)";
      // Example: "/x/app (deleted)" that is not itself executable loses the suffix and "/x/app",
      // the new file, is started.
      if (exe->size() > deleted.size() && exe->compare(exe->size() - deleted.size(), deleted.size(), deleted) == 0 &&
          access(exe->c_str(), X_OK) != 0)
        exe->resize(exe->size() - deleted.size());
      // execv returns only on failure; the new program gets the original arguments.
      execv(exe->c_str(), argv);
      eprintln("restart failed: could not start " + *exe + ": " + os_error_text(errno));
      return 1;
    }
    // The code given to exit(), or the loop's own status when the application ended otherwise.
    return exiting_ ? exit_code_ : status;
  }

  // A session bus address that leads nowhere (a bus that has gone, a
  // stale login) would make WebKit's sandbox abort the whole process when
  // it sets up the bus proxy of its first web process; without the address
  // the web processes simply run without a bus.
  static void forget_unreachable_session_bus() {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    GError* err = nullptr;
    // A trial connection with authentication and the bus's greeting; a working bus is closed again
    // at once.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
      return;
    }
    eprintln(std::string("session bus unreachable, running on our own without it: ") +
             (err ? err->message : address));
    if (err) g_error_free(err);
    g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // Called again for the fallback application, which needs the same handlers.
  void connect_app_signals() {
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer d) {
                       static_cast<GtkHost*>(d)->on_startup();
                     }),
                     this);
    g_signal_connect(app_, "command-line",
                     G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer d) -> int {
                       return static_cast<GtkHost*>(d)->on_command_line(cl);
                     }),
                     this);
  }

  // For the menu's predefined items.
  GtkApplication* app() { return app_; }
  // Acts on the focused window; with none, only About and Quit do anything.
  void predefined(platform::PredefinedItem item, const std::optional<platform::AboutMetadata>& about) {
    using P = platform::PredefinedItem;
    Win* w = focused_window();
    switch (item) {
      case P::About: {
        GtkWidget* dlg = gtk_about_dialog_new();
        GtkAboutDialog* a = GTK_ABOUT_DIALOG(dlg);
        // Name and version fall back to the product name and the package version.
        std::string name = about && !about->name.empty() ? about->name : cfg_.context->config.product_name;
        std::string version = about && !about->version.empty() ? about->version : app_version();
        gtk_about_dialog_set_program_name(a, name.c_str());
        gtk_about_dialog_set_version(a, version.c_str());
        // The embedded logo unless an icon path is given.
        if (about_logo_ && (!about || about->icon_path.empty())) gtk_about_dialog_set_logo(a, about_logo_);
        if (about) {
          if (!about->copyright.empty()) gtk_about_dialog_set_copyright(a, about->copyright.c_str());
          if (!about->website.empty()) gtk_about_dialog_set_website(a, about->website.c_str());
          if (!about->website_label.empty()) gtk_about_dialog_set_website_label(a, about->website_label.c_str());
          if (!about->comments.empty()) gtk_about_dialog_set_comments(a, about->comments.c_str());
          std::vector<const char*> authors;
          for (const auto& s : about->authors) authors.push_back(s.c_str());
          authors.push_back(nullptr);
          // Authors are set only when there is at least one; the list ends with a null.
          if (authors.size() > 1) gtk_about_dialog_set_authors(a, authors.data());
          // The credits' lines, without the empty ones that space them.
          std::vector<std::string> lines;
          std::string line;
          std::istringstream credits(about->credits);
          while (std::getline(credits, line))
            if (!trim_unicode(line).empty()) lines.push_back(line);
          std::vector<const char*> people;
          for (const auto& l : lines) people.push_back(l.c_str());
          people.push_back(nullptr);
          if (people.size() > 1) gtk_about_dialog_add_credit_section(a, "Credits", people.data());
          if (!about->icon_path.empty()) {
            GError* err = nullptr;
            GdkPixbuf* logo = gdk_pixbuf_new_from_file_at_size(about->icon_path.c_str(), 128, 128, &err);
            if (logo) {
              gtk_about_dialog_set_logo(a, logo);
              g_object_unref(logo);
            } else {
              eprintln("about: cannot show the icon " + about->icon_path + ": " + (err ? err->message : "unreadable"));
              if (err) g_error_free(err);
            }
          }
        }
        if (w) gtk_window_set_transient_for(GTK_WINDOW(dlg), GTK_WINDOW(w->window));
        // Any response destroys the dialog.
        g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dlg);
        break;
      }
      case P::Cut:
        if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_CUT);
        break;
      case P::Copy:
        if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_COPY);
        break;
      case P::Paste:
        if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_PASTE);
        break;
      case P::Hide:
      // Hide iconifies the window, as Minimize does.
      case P::Minimize:
        if (w) gtk_window_iconify(GTK_WINDOW(w->window));
        break;
      case P::Maximize:
        if (w) {
          if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
            gtk_window_unmaximize(GTK_WINDOW(w->window));
          else
            gtk_window_maximize(GTK_WINDOW(w->window));
        }
        break;
      case P::Fullscreen:
        if (w) {
          if (w->state & GDK_WINDOW_STATE_FULLSCREEN)
            gtk_window_unfullscreen(GTK_WINDOW(w->window));
          else
            gtk_window_fullscreen(GTK_WINDOW(w->window));
        }
        break;
      case P::CloseWindow:
        if (w) gtk_window_close(GTK_WINDOW(w->window));
        break;
      case P::Quit:
        begin_exit(0, false);
        break;
      default:
        break;
    }
  }

 private:
  HostConfig cfg_;
  std::function<void(int)> exit_hook_;
  std::function<void(platform::WindowHost&)> setup_;
  GtkMenuHost menu_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* about_logo_ = nullptr;  // the application picture at 128 px, once loaded
  std::thread::id main_thread_;
  // Read from any thread; true while the main loop can still run posted work.
  std::atomic<bool> loop_running_{false};
  // Set by the first command line only.
  bool setup_done_ = false;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;

  std::map<std::string, std::unique_ptr<Win>> windows_;
  std::mutex labels_m_;
  std::set<std::string> labels_;  // the keys of windows_, for other threads
  // Waiting replies and their contexts, keyed by the same reply id; each entry is added and
  // removed with its partner.
  std::map<uint64_t, PendingReply> pending_;
  std::map<uint64_t, JSCContext*> reply_context_;
  // Reply ids start at 1 and only grow.
  uint64_t next_reply_ = 1;

  std::mutex hooks_m_;
  std::function<void(const std::string&, const platform::WindowEvent&)> window_hook_;
  platform::CommandHandler command_handler_;
  platform::CallerCheck caller_check_;
  std::map<std::string, size_t> in_flight_;  // calls waiting for their answer, by window
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_hook_;
  // Shell listeners by id: the event name and its handler.
  std::map<uint64_t, std::pair<std::string, std::function<void(const Json&)>>> shell_listeners_;
  uint64_t next_listener_ = 1;

  friend class GtkMenuHost;
};

}  // namespace

// ---- menu glue needing the host ----
void GtkMenuHost::run_on_main(std::function<void()> fn) { static_cast<GtkHost*>(host_)->post(std::move(fn)); }
// The menu's main-thread checks and queries go through the host's own.
bool GtkMenuHost::on_main() const { return static_cast<GtkHost*>(host_)->on_main(); }
Result<bool> GtkMenuHost::query_bool(std::function<Result<bool>()> fn) {
  return static_cast<GtkHost*>(host_)->query<bool>(std::move(fn));
}
Result<std::vector<platform::MenuNode>> GtkMenuHost::query_nodes(
    std::function<Result<std::vector<platform::MenuNode>>()> fn) {
  return static_cast<GtkHost*>(host_)->query<std::vector<platform::MenuNode>>(std::move(fn));
}
// Runs predefined directly, with no posting.
void GtkMenuHost::run_predefined(platform::PredefinedItem item, const std::optional<platform::AboutMetadata>& about) {
  static_cast<GtkHost*>(host_)->predefined(item, about);
}

int run_host(HostConfig config, std::function<void(platform::WindowHost&)> setup, std::function<void(int)> exit_hook,
             int argc, char** argv) {
  // The host lives for the rest of the process: other threads may still
  // hold it after the loop has ended (their queries then fail).
  auto* host = new GtkHost(std::move(config), std::move(exit_hook));
  // Blocks until the application ends; the host is never deleted.
  return host->run(std::move(setup), argc, argv);
}

}  // namespace glimwade::gtk
