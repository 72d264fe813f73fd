// The web data removed at start (see the header for which and why).
#include "platform/gtk/gtk_web_data.h"

#include <string>

#include "util/log.h"

namespace glimwade::gtk {

void clear_earlier_runs_web_data(WebKitWebContext* context) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  const auto kinds = static_cast<WebKitWebsiteDataTypes>(
      WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DISK_CACHE |
      WEBKIT_WEBSITE_DATA_DOM_CACHE);
  // Asked before any page exists: the network process takes the removal
  // before the first request of a page (its requests queue behind it).
  webkit_website_data_manager_clear(
      data, kinds, 0, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GError* err = nullptr;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &err)) {
          eprintln(std::string("could not remove the web data of earlier runs: ") +
                   (err ? err->message : "unknown error"));
          g_clear_error(&err);
        }
      },
      nullptr);
}

}  // namespace glimwade::gtk
