// The window host's answer to a page that asks to lock the pointer (and so
// hide it over the whole window): only the engine's page or a project page
// of the user's (the page check every page call passes) gets it, and only
// while no frame of another origin has loaded in that page, as WebKit does
// not say which document asked. Every other permission keeps WebKit's own
// answer (refused).
#include "platform/gtk/host_state.h"

namespace glimwade::gtk {

gboolean GtkHost::on_permission_request(const std::string& label, WebKitWebView* view,
                                        WebKitPermissionRequest* request) {
  if (!WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return FALSE;
  Win* w = find(label);
  platform::CallerCheck check = calls_->caller_check();
  if (!w || w->view != view || w->other_origin_frames || !check || w->committed_url.empty()) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  platform::Invocation page;
  page.command = "pointer lock";
  page.window_label = label;
  page.page_url = w->committed_url;
  page.page_generation = w->generation;
  g_object_ref(request);  // held until the answer, let go with it on the main thread
  auto decided = std::make_shared<std::atomic<bool>>(false);
  check(page, [this, request, decided, label, generation = w->generation](Status ok) {
    if (decided->exchange(true)) return;
    post([this, request, ok, label, generation] {
      const platform::GObjectRef<WebKitPermissionRequest> held(request);
      Win* win = find(label);
      // The page that asked must still be there, still without such frames.
      if (ok && win && win->generation == generation && !win->other_origin_frames)
        webkit_permission_request_allow(request);
      else
        webkit_permission_request_deny(request);
    });
  });
  return TRUE;
}

}  // namespace glimwade::gtk
