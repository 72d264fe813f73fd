// The window host's application: its identity and folders, exit and
// restart, the GtkApplication's start (single-instance registration,
// command line and second launches, start-up of the web context, the
// application icon), the main loop, and run_host().
#include "platform/gtk/host_state.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/gtk/gtk_folder_dialog.h"
#include "platform/gtk/gtk_web_data.h"
#include "platform/launch_links.h"
#include "platform/url.h"
#include "util/bench_trace.h"
#include "util/log.h"
#include "util/sys_error.h"

namespace glimwade::gtk {

std::string GtkHost::identifier() const { return cfg_.context->config.identifier; }

std::string GtkHost::app_version() const { return cfg_.context->package.version_text; }

// Beside the executable, which stays where it is while the process runs.
std::optional<std::string> GtkHost::resource_dir() const {
  static const std::optional<std::string> dir = []() -> std::optional<std::string> {
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    return (std::filesystem::path(*exe).parent_path() / "resources").string();
  }();
  return dir;
}

std::optional<std::string> GtkHost::app_data_dir() const { return platform::app_data_dir(identifier()); }

std::optional<std::string> GtkHost::app_config_dir() const { return platform::app_config_dir(identifier()); }

std::optional<std::string> GtkHost::app_log_dir() const { return platform::app_log_dir(identifier()); }

std::optional<std::string> GtkHost::home_dir() const { return platform::home_dir(); }

void GtkHost::exit(int code) {
  post([this, code] { begin_exit(code, false); });
}

void GtkHost::restart() {
  post([this] { begin_exit(0, true); });
}

void GtkHost::begin_exit(int code, bool restart) {
  if (exiting_) return;
  exiting_ = true;
  exit_code_ = code;
  restart_ = restart;
  if (exit_hook_) exit_hook_(code);
  for (auto& [label, w] : windows_) gtk_widget_hide(w->window);
  loop_running_ = false;
  g_application_quit(G_APPLICATION(app_.get()));
}

int GtkHost::on_command_line(GApplicationCommandLine* cl) {
  gchar** argv = g_application_command_line_get_arguments(cl, nullptr);
  std::vector<std::string> args;
  for (int i = 1; argv && argv[i]; ++i) args.push_back(argv[i]);
  g_strfreev(argv);
  const gchar* cwd_c = g_application_command_line_get_cwd(cl);
  std::string cwd = cwd_c ? cwd_c : "";
  if (!setup_done_) {
    setup_done_ = true;
    if (setup_) setup_(*this);
    bench_mark("setup");
    hand_launch_links(args, cwd);
    return 0;
  }
  // The launch waits for this call's end (its exit status goes back then),
  // so it is answered at once and handled at the loop's next turn.
  later_launches_.push_back({std::move(args), std::move(cwd)});
  if (!later_launches_source_)
    later_launches_source_ = later([this] {
      later_launches_source_ = 0;
      handle_later_launches();
    });
  return 0;
}

// The launches after the first, in the order they came.
void GtkHost::handle_later_launches() {
  std::deque<LaterLaunch> launches;
  launches.swap(later_launches_);
  for (auto& [args, cwd] : launches) {
    if (exiting_) return;
    std::function<void(const std::vector<std::string>&, const std::string&)> hook;
    {
      std::lock_guard<std::mutex> l(hooks_m_);
      hook = second_instance_hook_;
    }
    // The links reach the shell before the window is brought forward.
    hand_launch_links(args, cwd);
    if (hook) hook(args, cwd);
  }
}

// A launch's links, parsed once: to the shell's hook, then as the deep-link
// event (their serializations) to the pages that listen.
void GtkHost::hand_launch_links(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<platform::Url> links = platform::launch_args_to_urls(args, cwd);
  if (links.empty()) return;
  std::function<void(const std::vector<platform::Url>&)> hook;
  {
    std::lock_guard<std::mutex> l(hooks_m_);
    hook = launch_links_hook_;
  }
  if (hook) hook(links);
  Json hrefs = Json::array();
  for (const auto& link : links) hrefs.push_back(link.href());
  emit_main(platform::kDeepLinkEvent, hrefs);
}

void GtkHost::on_startup() {
  // The folders checked and made private before (run()), named here so the
  // engine keeps nothing elsewhere. Local storage, IndexedDB and the HSTS
  // list stay where the engine kept them by default, so what pages stored
  // in earlier runs is still theirs.
  const std::string local_storage = web_folders_.data + "/localstorage";
  const std::string indexeddb = web_folders_.data + "/databases/indexeddb";
  platform::GObjectRef<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", web_folders_.data.c_str(), "base-cache-directory", web_folders_.cache.c_str(),
      "local-storage-directory", local_storage.c_str(), "indexeddb-directory", indexeddb.c_str(),
      "hsts-cache-directory", web_folders_.data.c_str(), nullptr));
  web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  bench_mark("web-context");
  webkit_web_context_set_sandbox_enabled(web_context_.get(), TRUE);
  webkit_web_context_register_uri_scheme(
      web_context_.get(), kAppScheme,
      +[](WebKitURISchemeRequest* req, gpointer d) { static_cast<GtkHost*>(d)->serve(req); }, this, nullptr);
  g_signal_connect(web_context_.get(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer d) {
                     static_cast<GtkHost*>(d)->on_download(download);
                   }),
                   this);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAppScheme);
  g_application_hold(G_APPLICATION(app_.get()));
  menu_.attach(app_.get());
  install_native_folder_dialog(
      [this](std::function<void()> fn) {
        if (!loop_running_.load()) return false;
        post(std::move(fn));
        return true;
      },
      [this]() -> GtkWindow* {
        Win* w = find(platform::kMainWindow);
        return w ? GTK_WINDOW(w->window) : nullptr;
      });
  install_app_icon();
}

// A page load of the shell's. An app page loads at once: nothing an earlier
// run kept answers the app-page scheme. A web address loads once the web
// data of earlier runs is gone; until then the window's latest address
// waits, and a later load of either kind takes its place.
void GtkHost::load_page(Win& w, const std::string& url) {
  const auto parsed = platform::parse_url(url);
  if (web_data_cleared_ || (parsed && parsed->scheme == kAppScheme)) {
    w.load_after_web_data.clear();
    webkit_web_view_load_uri(w.view, url.c_str());
    return;
  }
  w.load_after_web_data = url;
}

// Asked once the first view exists (the context's data store is made with
// it), before its first page loads.
void GtkHost::clear_web_data_once() {
  if (web_data_clear_asked_) return;
  web_data_clear_asked_ = true;
  clear_earlier_runs_web_data(web_context_.get(), [this] {
    if (!cfg_.hold_web_data_clear) return on_web_data_cleared();
    cfg_.hold_web_data_clear([this] { post([this] { on_web_data_cleared(); }); });
  });
}

void GtkHost::on_web_data_cleared() {
  web_data_cleared_ = true;
  if (exiting_) return;
  for (auto& [label, w] : windows_) {
    std::string url;
    url.swap(w->load_after_web_data);
    if (!url.empty()) webkit_web_view_load_uri(w->view, url.c_str());
  }
}

// The application's picture (the embedded /icon.png) becomes the default
// icon of every window, in the sizes window managers ask for, and the
// About dialog's logo. A missing or unreadable picture leaves GTK's own.
void GtkHost::install_app_icon() {
  auto png = cfg_.context->assets ? cfg_.context->assets->get("/icon.png") : std::nullopt;
  if (!png) return;
  platform::GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return;
  platform::GErrorHolder err;
  bool ok =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png->data()), png->size(), err.out());
  // The loader is closed once in every case (a failed write included).
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? err.out() : nullptr) && ok;
  // The loader's own picture, which lives as long as the loader.
  GdkPixbuf* full = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!full) {
    eprintln("window icon: " + err.message("unreadable picture"));
    return;
  }
  GList* icons = nullptr;
  for (int size : {16, 32, 48, 64, 128})
    icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, size, size, GDK_INTERP_BILINEAR));
  icons = g_list_append(icons, g_object_ref(full));
  gtk_window_set_default_icon_list(icons);
  // The list and the references it holds go together.
  g_list_free_full(icons, g_object_unref);
  about_logo_.reset(gdk_pixbuf_scale_simple(full, 128, 128, GDK_INTERP_BILINEAR));
}

int GtkHost::run(std::function<void(platform::WindowHost&)> setup, int argc, char** argv) {
  main_thread_ = std::this_thread::get_id();
  setup_ = std::move(setup);
  // Without a display GTK would end the process with its own warning.
  bench_mark("host");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (!name) name = g_getenv("WAYLAND_DISPLAY") ? g_getenv("WAYLAND_DISPLAY") : g_getenv("DISPLAY");
    eprintln(std::string("error while building the GlimWade desktop app: cannot open display: ") +
             (name && *name ? name : "none set"));
    return 101;
  }
  bench_mark("toolkit");
  // Before the web context exists: the engine aborts on a folder it cannot use.
  auto folders = platform::prepare_web_folders();
  if (!folders) {
    eprintln("error while building the GlimWade desktop app: " + folders.error());
    return 101;
  }
  web_folders_ = *folders;
  std::string id = cfg_.context->config.identifier;
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!cfg_.single_instance) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
  app_.reset(gtk_application_new(id.c_str(), flags));
  connect_app_signals();
  platform::GErrorHolder err;
  if (!g_application_register(G_APPLICATION(app_.get()), nullptr, err.out())) {
    eprintln("single-instance guard unavailable, running on our own: " + err.message("registration failed"));
    // The failed one ends before the next is made, so that the next
    // becomes the process's default application.
    app_.reset();
    app_.reset(gtk_application_new(nullptr, GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                              G_APPLICATION_NON_UNIQUE)));
    connect_app_signals();
  }
  bench_mark("registered");
  // Without a session bus the application registers as one on its own.
  if (!g_application_get_dbus_connection(G_APPLICATION(app_.get()))) forget_unreachable_session_bus();
  const bool remote = g_application_get_is_remote(G_APPLICATION(app_.get()));
  loop_running_ = !remote;
  // GLib's own service switch would start an instance without a window
  // that later launches wait on: the shell has no service mode, so the
  // switch is dropped and the launch is an ordinary one.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i)
    if (i == 0 || std::string_view(argv[i]) != "--gapplication-service") args.push_back(argv[i]);
  args.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(app_.get()), int(args.size() - 1), args.data());
  loop_running_ = false;
  if (later_launches_source_) g_source_remove(later_launches_source_);
  later_launches_source_ = 0;
  later_launches_.clear();
  windows_.clear();
  {
    std::lock_guard<std::mutex> l(labels_m_);
    labels_.clear();
  }
  app_.reset();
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
    if (exe->size() > deleted.size() && exe->compare(exe->size() - deleted.size(), deleted.size(), deleted) == 0 &&
        access(exe->c_str(), X_OK) != 0)
      exe->resize(exe->size() - deleted.size());
    execv(exe->c_str(), argv);
    eprintln("restart failed: could not start " + *exe + ": " + os_error_text(errno));
    return 1;
  }
  return exiting_ ? exit_code_ : status;
}

// A session bus address that leads nowhere (a bus that has gone, a
// stale login) would make WebKit's sandbox abort the whole process when
// it sets up the bus proxy of its first web process; without the address
// the web processes simply run without a bus.
void GtkHost::forget_unreachable_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return;
  platform::GErrorHolder err;
  platform::GObjectRef<GDBusConnection> conn(g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, err.out()));
  if (conn) {
    g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
    return;
  }
  eprintln("session bus unreachable, running on our own without it: " + err.message(address));
  g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void GtkHost::connect_app_signals() {
  g_signal_connect(app_.get(), "startup", G_CALLBACK(+[](GApplication*, gpointer d) {
                     static_cast<GtkHost*>(d)->on_startup();
                   }),
                   this);
  g_signal_connect(app_.get(), "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer d) -> int {
                     return static_cast<GtkHost*>(d)->on_command_line(cl);
                   }),
                   this);
}

int run_host(HostConfig config, std::function<void(platform::WindowHost&)> setup, std::function<void(int)> exit_hook,
             int argc, char** argv) {
  // The host lives for the rest of the process: other threads may still
  // hold it after the loop has ended (their queries then fail).
  auto* host = new GtkHost(std::move(config), std::move(exit_hook));
  return host->run(std::move(setup), argc, argv);
}

}  // namespace glimwade::gtk
