#pragma once
// The window host's private header: the one class GtkHost (the WindowHost
// on GTK 3 and WebKitGTK) with its state, the records it keeps per window,
// the reply of a page's call, and the templates its files share. Each group of
// member functions is defined in the file named at its heading; the public
// entry is gtk_host.h.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/glib_holders.h"
#include "platform/gtk/gtk_host.h"
#include "platform/gtk/gtk_menu.h"
#include "platform/navigation_gate.h"
#include "platform/page_calls.h"
#include "platform/web_folders.h"
#include "util/timings.h"

namespace glimwade::gtk {

using platform::Json;

constexpr const char* kWorldName = "glimwade-bridge";

using platform::origin_text;
using platform::same_address;

class GtkHost;

struct Win {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  platform::WindowSpec spec;
  std::string committed_url;
  uint64_t generation = 0;
  std::vector<std::string> shell_navigations;       // own navigate() calls not yet decided
  bool in_shell_load = false;                       // one of them is loading (until committed or ended)
  bool refused_load = false;                        // the page load under way was refused at its response
  platform::PendingNavigations pending;             // loads to judge when their response arrives
  std::string gesture_url;                          // the address a user's click asked for, until it loads
  bool unspent_gesture = false;                     // a press of the user's not yet spent on an open or a move
  bool other_origin_frames = false;                 // the page has loaded a frame of another origin
  int last_x = INT32_MIN, last_y = INT32_MIN, last_w = -1, last_h = -1;
  GdkWindowState state = GdkWindowState(0);
  guint first_load = 0;  // the first page's load, waiting for the loop's idle moment
  std::string load_after_web_data;  // a web address asked for before the earlier runs' web data was removed

  Win() = default;
  Win(const Win&) = delete;
  Win& operator=(const Win&) = delete;
  ~Win() {
    if (first_load) g_source_remove(first_load);
  }
};

// A page call's reply: WebKit's reply and the script context its answer is
// made in; made, answered and let go on the main thread.
class GtkPageReply final : public platform::PageReply {
 public:
  GtkPageReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(platform::GObjectRef<JSCContext>::retain(context)) {}
  ~GtkPageReply() override { webkit_script_message_reply_unref(reply_); }
  GtkPageReply(const GtkPageReply&) = delete;
  GtkPageReply& operator=(const GtkPageReply&) = delete;
  void send(const std::string& text) override;

 private:
  WebKitScriptMessageReply* reply_;
  platform::GObjectRef<JSCContext> context_;
};

struct ViewTag {
  GtkHost* host;
  std::string label;
};

class GtkHost final : public platform::WindowHost {
 public:
  GtkHost(HostConfig cfg, std::function<void(int)> exit_hook)
      : cfg_(std::move(cfg)), exit_hook_(std::move(exit_hook)), menu_(this), calls_(page_calls()) {}

  // ---- main-thread plumbing (host_main_thread.cpp) ----
  bool on_main() const;
  // At the loop's next turn, from any thread; answers the source's id.
  guint later(std::function<void()> fn, int priority = G_PRIORITY_DEFAULT);
  // At once on the main thread, else at the loop's next turn.
  void post(std::function<void()> fn);
  template <typename T>
  Result<T> query(std::function<Result<T>()> fn) {
    if (on_main()) return fn();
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
  Status message(const std::string& label, std::function<void(Win&)> fn);
  template <typename T>
  Result<T> window_query(const std::string& label, std::function<T(Win&)> fn) {
    return query<T>([this, label, fn]() -> Result<T> {
      Win* w = find(label);
      if (!w) return Err("window not found: " + label);
      return fn(*w);
    });
  }
  Win* find(const std::string& label);
  Win* focused_window();

  // ---- identity and folders (host_application.cpp) ----
  std::string identifier() const override;
  std::string app_version() const override;
  std::optional<std::string> resource_dir() const override;
  std::optional<std::string> app_data_dir() const override;
  std::optional<std::string> app_config_dir() const override;
  std::optional<std::string> app_log_dir() const override;
  std::optional<std::string> home_dir() const override;

  // ---- lifecycle (host_application.cpp) ----
  void exit(int code) override;
  void restart() override;
  void begin_exit(int code, bool restart);

  // ---- windows (host_windows.cpp) ----
  Status create_window(const platform::WindowSpec& spec) override;
  bool has_window(const std::string& label) override;
  void set_label_present(const std::string& label, bool present);
  void on_window_event(std::function<void(const std::string&, const platform::WindowEvent&)> hook) override;
  Status show(const std::string& label) override;
  Status hide(const std::string& label) override;
  Status unminimize(const std::string& label) override;
  Status set_focus(const std::string& label) override;
  Status maximize(const std::string& label) override;
  Status set_title(const std::string& label, const std::string& title) override;
  Status set_fullscreen(const std::string& label, bool fullscreen) override;
  Status request_user_attention(const std::string& label) override;
  Status close(const std::string& label) override;
  Status navigate(const std::string& label, const std::string& url) override;
  Status eval_script(const std::string& label, const std::string& script) override;
  Status eval_script_on_page(const std::string& label, uint64_t generation, const std::string& script) override;
  Status set_badge_count(std::optional<int64_t> count) override;
  void send_badge(std::optional<int64_t> count);

  // ---- queries (host_windows.cpp) ----
  Result<bool> is_visible(const std::string& label) override;
  Result<bool> is_minimized(const std::string& label) override;
  Result<bool> is_fullscreen(const std::string& label) override;
  Result<bool> is_maximized(const std::string& label) override;
  Result<bool> is_focused(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<platform::Position> outer_position(const std::string& label) override;
  Result<platform::Size> inner_size(const std::string& label) override;
  Result<std::string> webview_url(const std::string& label) override;
  Result<platform::CommittedPage> committed_page(const std::string& label) override;
  static std::string committed_or_first(Win& w);
  static platform::Monitor monitor_record(GdkMonitor* m);
  Result<std::vector<platform::Monitor>> available_monitors() override;
  Result<std::optional<platform::Monitor>> primary_monitor() override;

  // ---- events (host_events.cpp) ----
  void emit_event(const std::string& event, const Json& payload) override;
  void emit_main(const std::string& event, const Json& payload);
  uint64_t listen_event(const std::string& event, std::function<void(const Json&)> handler) override;
  Status set_clipboard_text(const std::string& text) override;
  void register_command_handler(platform::CommandHandler handler) override;
  void register_caller_check(platform::CallerCheck check) override;
  void on_second_instance(
      std::function<void(const std::vector<std::string>&, const std::string&)> hook) override;
  void on_launch_links(std::function<void(const std::vector<platform::Url>&)> hook) override;

  // ---- window creation and its signals, main thread (host_window_creation.cpp) ----
  Status create_window_main(const platform::WindowSpec& spec);
  static std::string app_page_url(const std::string& path);
  template <typename F>
  void connect(gpointer instance, const char* signal, F callback, const std::string& label) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), new ViewTag{this, label},
                          [](gpointer data, GClosure*) { delete static_cast<ViewTag*>(data); }, GConnectFlags(0));
  }
  void connect_window_signals(Win& w);
  void start_first_load(Win& w, const std::string& url);
  std::function<void(const std::string&, const platform::WindowEvent&)> window_hook();
  void send_window_event(const std::string& label, platform::WindowEventKind kind);
  gboolean on_close_requested(const std::string& label);
  void on_destroyed(const std::string& label, GtkWidget* widget);
  void on_configure(const std::string& label, GdkEventConfigure* ev);

  // ---- navigation and response decisions, main thread (host_navigation.cpp) ----
  void on_load_changed(const std::string& label, WebKitWebView* view, WebKitLoadEvent ev);
  void on_uri_changed(const std::string& label, WebKitWebView* view);
  static std::string referrer_of(WebKitURIRequest* req);
  gboolean on_decide_policy(const std::string& label, WebKitWebView* view, WebKitPolicyDecision* dec,
                            WebKitPolicyDecisionType type);
  gboolean on_response_policy(Win& w, WebKitResponsePolicyDecision* dec);
  bool refuses_page_load(Win& w, const platform::PendingNavigation& pending);
  gboolean on_load_failed(const std::string& label, WebKitWebView* view, const gchar* uri, GError* error);
  void on_create(const std::string& label, WebKitWebView*, WebKitNavigationAction* action);

  // ---- pointer lock, main thread (host_pointer_lock.cpp) ----
  gboolean on_permission_request(const std::string& label, WebKitWebView* view, WebKitPermissionRequest* request);

  // ---- the bridge's transport, main thread (host_bridge.cpp) ----
  platform::PageCallTransport page_call_transport();
  std::unique_ptr<platform::PageCalls> page_calls();
  static std::string string_bytes(JSCValue* v);
  gboolean on_bridge_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  Result<Json> window_command(Win& w, const std::string& cmd);

  // ---- downloads (host_downloads.cpp) ----
  void on_download(WebKitDownload* download);
  void on_resource_started(const std::string& label, WebKitWebView* view, WebKitWebResource* resource,
                           WebKitURIRequest* request);
  gboolean ask_destination(WebKitDownload* download, const gchar* suggested);
  static void forget_click(Win& w, const std::string& url);
  static void forget_click_unless_download(Win& w, WebKitResponsePolicyDecision* dec);

  // ---- the app-page scheme (host_app_scheme.cpp) ----
  void serve(WebKitURISchemeRequest* request);

  // ---- application start (host_application.cpp) ----
  int on_command_line(GApplicationCommandLine* cl);
  void handle_later_launches();
  void hand_launch_links(const std::vector<std::string>& args, const std::string& cwd);
  void on_startup();
  void load_page(Win& w, const std::string& url);
  void clear_web_data_once();
  void on_web_data_cleared();
  void install_app_icon();
  int run(std::function<void(platform::WindowHost&)> setup, int argc, char** argv);
  static void forget_unreachable_session_bus();
  void connect_app_signals();

  // ---- the menu and its predefined items (host_menu.cpp) ----
  platform::MenuHost& menu() override;
  GtkApplication* app();
  void predefined(platform::PredefinedItem item, const std::optional<platform::AboutMetadata>& about);

 private:
  HostConfig cfg_;
  std::function<void(int)> exit_hook_;
  std::function<void(platform::WindowHost&)> setup_;
  GtkMenuHost menu_;
  platform::GObjectRef<GtkApplication> app_;
  platform::GObjectRef<WebKitWebContext> web_context_;
  platform::WebFolders web_folders_;
  bool web_data_clear_asked_ = false;
  bool web_data_cleared_ = false;  // no web address loads before (app pages do)
  platform::GObjectRef<GdkPixbuf> about_logo_;  // the application picture at 128 px, once loaded
  std::thread::id main_thread_;
  std::atomic<bool> loop_running_{false};
  bool setup_done_ = false;
  bool exiting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;

  std::map<std::string, std::unique_ptr<Win>> windows_;
  std::mutex labels_m_;
  std::set<std::string> labels_;  // the keys of windows_, for other threads
  std::unique_ptr<platform::PageCalls> calls_;  // pages' calls and listeners

  std::mutex hooks_m_;
  std::function<void(const std::string&, const platform::WindowEvent&)> window_hook_;
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_hook_;
  std::function<void(const std::vector<platform::Url>&)> launch_links_hook_;
  // Launches after the first (their arguments and folder), answered and
  // waiting for the loop's next turn.
  struct LaterLaunch {
    std::vector<std::string> args;
    std::string cwd;
  };
  std::deque<LaterLaunch> later_launches_;
  guint later_launches_source_ = 0;
  std::map<uint64_t, std::pair<std::string, std::function<void(const Json&)>>> shell_listeners_;
  uint64_t next_listener_ = 1;

  friend class GtkMenuHost;
};

}  // namespace glimwade::gtk
