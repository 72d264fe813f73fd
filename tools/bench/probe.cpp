// The bench's bare WebKitGTK probe: one window, one web view, nothing of the
// shell. It loads the setup page's files from a folder through a scheme of
// its own, reports its page milestones the way the shell does, and, once a
// "GLIMWADE_READY <port>" line arrives on standard input, loads
// http://127.0.0.1:<port>/. Like the shell it keeps no page cache (unless
// --page-cache). Every command is answered at once with the same text, a
// `status` answer of the shell's size, two ways: window.glimwadeHost goes
// through the shell's own page script and relay (private script world) to a
// handler that only returns that text; window.glimwadeProbeBare posts
// straight to a bare message handler in the page's world.
//
// With --app-page-without-compositing the setup page is drawn without
// accelerated compositing (WebKit's hardware-acceleration policy "never"),
// and the policy goes back to WebKit's default before the engine's page
// loads; with --without-compositing every page is, as the shell's are where
// no GPU draws.
//
//   glimwade-bench-probe <page folder> [--page-cache] [--app-page-without-compositing]
//                        [--without-compositing] [--reply-file <file>]
// (GLIMWADE_BENCH_TRACE names the milestone file.)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/gtk/bench_marks.h"
#include "platform/gtk/gtk_host.h"
#include "util/bench_trace.h"

namespace {

std::string g_folder;
WebKitWebView* g_view = nullptr;
std::string g_stdin_buffer;
WebKitSettings* g_settings = nullptr;
std::optional<WebKitHardwareAccelerationPolicy> g_engine_policy;

// The shell's world and handler names, as its relay script expects them.
constexpr const char* kWorldName = "glimwade-bridge";
constexpr const char* kHandlerName = "glimwadeBridge";

// The answer to every command: --reply-file's text (the bench gives the
// shell's own `status` answer), else a small `status` answer.
std::string g_reply =
    R"({"ok":true,"value":{"version":"0.6.3","runtimeError":null,"node":"/usr/bin/node","appRoot":"/opt/app/resources/glimwade-app","engine":{"running":true,"url":"http://127.0.0.1:40000/","log":"/home/user/.local/state/glimwade/logs/engine.log"},"updateFeed":true,"updateAvailable":null,"mcp":[],"configHome":null,"sandboxedConfig":false,"runsFrom":null,"canMove":false}})";

const char* kShim = R"JS((function () {
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.glimwadeProbe;
  if (!h) return;
  var stringify = JSON.stringify, parse = JSON.parse;
  window.glimwadeProbeBare = Object.freeze({
    invoke: function (cmd, args) {
      return h.postMessage(stringify({ cmd: String(cmd), args: args || {}, href: String(location.href) }))
        .then(function (text) { var a = parse(text); if (a.ok) return a.value; throw a.error; });
    }
  });
})();)JS";

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) path = "/index.html";
  gchar* body = nullptr;
  gsize size = 0;
  if (!g_file_get_contents((g_folder + path).c_str(), &body, &size, nullptr)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* type = "text/html";
  if (g_str_has_suffix(path.c_str(), ".js")) type = "text/javascript";
  if (g_str_has_suffix(path.c_str(), ".css")) type = "text/css";
  if (g_str_has_suffix(path.c_str(), ".woff2")) type = "font/woff2";
  if (g_str_has_suffix(path.c_str(), ".svg")) type = "image/svg+xml";
  if (g_str_has_suffix(path.c_str(), ".png")) type = "image/png";
  GInputStream* stream = g_memory_input_stream_new_from_data(body, gssize(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, gint64(size), type);
  g_object_unref(stream);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  char buf[4096];
  gsize got = 0;
  GIOStatus st = g_io_channel_read_chars(channel, buf, sizeof buf, &got, nullptr);
  if (st == G_IO_STATUS_EOF || st == G_IO_STATUS_ERROR) return G_SOURCE_REMOVE;
  g_stdin_buffer.append(buf, got);
  size_t nl;
  while ((nl = g_stdin_buffer.find('\n')) != std::string::npos) {
    std::string line = g_stdin_buffer.substr(0, nl);
    g_stdin_buffer.erase(0, nl + 1);
    if (line.rfind("GLIMWADE_READY ", 0) == 0) {
      glimwade::bench_mark("ready-line");
      std::string url = "http://127.0.0.1:" + line.substr(15) + "/";
      if (g_engine_policy) webkit_settings_set_hardware_acceleration_policy(g_settings, *g_engine_policy);
      webkit_web_view_load_uri(g_view, url.c_str());
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  glimwade::bench_mark("start");
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <page folder> [--page-cache] [--app-page-without-compositing] [--without-compositing] [--reply-file <file>]\n", argv[0]);
    return 2;
  }
  g_folder = argv[1];
  bool page_cache = false, app_page_without_compositing = false, without_compositing = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--page-cache") == 0) page_cache = true;
    if (std::strcmp(argv[i], "--app-page-without-compositing") == 0) app_page_without_compositing = true;
    if (std::strcmp(argv[i], "--without-compositing") == 0) without_compositing = true;
    if (std::strcmp(argv[i], "--reply-file") == 0 && i + 1 < argc) {
      gchar* text = nullptr;
      if (g_file_get_contents(argv[++i], &text, nullptr, nullptr)) g_reply = text;
      g_free(text);
    }
  }
  gtk_init(&argc, &argv);
  glimwade::bench_mark("toolkit");

  WebKitWebContext* context = webkit_web_context_new();
  glimwade::bench_mark("web-context");
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "probe-app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "probe-app");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "glimwadeProbe", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::glimwadeProbe",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), g_reply.c_str());
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  WebKitUserScript* shim = webkit_user_script_new(kShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_script_unref(shim);

  // The shell's page script and relay, with a handler that answers at once.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, kWorldName);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer) -> gboolean {
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), g_reply.c_str());
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   nullptr);
  WebKitUserScript* api = webkit_user_script_new(glimwade::gtk::page_api_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, api);
  webkit_user_script_unref(api);
  WebKitUserScript* relay = webkit_user_script_new_for_world(glimwade::gtk::bridge_relay_script(),
                                                             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorldName,
                                                             nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, relay);
  webkit_user_script_unref(relay);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_page_cache(settings, page_cache);
  g_settings = settings;
  if (without_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  else if (app_page_without_compositing) {
    g_engine_policy = webkit_settings_get_hardware_acceleration_policy(settings);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                        "settings", settings, nullptr));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "GlimWade bench probe");
  int width = 1360, height = 900;
  if (GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default())) {
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    width = std::min(width, area.width);
    height = std::min(height, area.height);
  }
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  glimwade::gtk::watch_page_milestones(g_view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, "probe-app://localhost/index.html");
  glimwade::bench_mark("setup");

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_channel_set_flags(in, G_IO_FLAG_NONBLOCK, nullptr);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, nullptr);

  gtk_main();
  return 0;
}
