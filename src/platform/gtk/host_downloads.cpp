// The window host's downloads: only one the user asked for (their last
// click in that window, followed through redirects, while its navigation
// has not yet loaded, failed, or been refused or handed to the system)
// reaches a save dialog; every other one is cancelled.
#include "platform/gtk/host_state.h"

#include <cstring>

namespace glimwade::gtk {

// The shell offers no downloads of its own: one the user asked for (the
// address of their last click in that window) goes through a save dialog;
// every other one is cancelled before anything is written.
void GtkHost::on_download(WebKitDownload* download) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  WebKitURIRequest* req = webkit_download_get_request(download);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  Win* owner = nullptr;
  for (auto& [label, w] : windows_)
    if (w->view == view) owner = w.get();
  if (!owner || !uri || owner->gesture_url.empty() || !same_address(owner->gesture_url, uri)) {
    webkit_download_cancel(download);
    return;
  }
  owner->gesture_url.clear();  // one download per click
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* dl, gchar* suggested, gpointer d) -> gboolean {
                     return static_cast<GtkHost*>(d)->ask_destination(dl, suggested);
                   }),
                   this);
}

// A user's click stays theirs through the server's redirects: a download
// at the end of them still asks where to save. Only the load of the
// clicked address itself is followed.
void GtkHost::on_resource_started(const std::string& label, WebKitWebView* view, WebKitWebResource* resource,
                                  WebKitURIRequest* request) {
  Win* w = find(label);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!w || w->view != view || !uri || w->gesture_url.empty() || !same_address(w->gesture_url, uri)) return;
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

namespace {

// What WebKit saves rather than shows: a response whose Content-Disposition
// is "attachment".
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string type(value, strcspn(value, ";"));
  while (!type.empty() && g_ascii_isspace(type.back())) type.pop_back();
  size_t start = 0;
  while (start < type.size() && g_ascii_isspace(type[start])) ++start;
  return g_ascii_strcasecmp(type.c_str() + start, "attachment") == 0;
}

}  // namespace

// The click that asked for this address is spent: its navigation shows a
// page, or will not load in the window (refused, or handed to the system).
void GtkHost::forget_click(Win& w, const std::string& url) {
  if (!w.gesture_url.empty() && same_address(w.gesture_url, url)) w.gesture_url.clear();
}

// A click allows the navigation it started and nothing after it: once that
// navigation's answer is one to show, the click is spent; an attachment
// keeps it for its download.
void GtkHost::forget_click_unless_download(Win& w, WebKitResponsePolicyDecision* dec) {
  WebKitURIRequest* req = webkit_response_policy_decision_get_request(dec);
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (uri && !is_attachment(webkit_response_policy_decision_get_response(dec))) forget_click(w, uri);
}

gboolean GtkHost::ask_destination(WebKitDownload* download, const gchar* suggested) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWindow* parent = nullptr;
  for (auto& [label, w] : windows_)
    if (w->view == view) parent = GTK_WINDOW(w->window);
  platform::GObjectRef<GtkFileChooserNative> dialog(
      gtk_file_chooser_native_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (suggested && *suggested) gtk_file_chooser_set_current_name(chooser, suggested);
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog.get())) == GTK_RESPONSE_ACCEPT) {
    platform::GCharPtr chosen(gtk_file_chooser_get_uri(chooser));
    webkit_download_set_allow_overwrite(download, TRUE);
    webkit_download_set_destination(download, chosen.get());
  } else {
    webkit_download_cancel(download);
  }
  return TRUE;
}

}  // namespace glimwade::gtk
