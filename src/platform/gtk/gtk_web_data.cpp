// The web data removed at start (see the header for which and why).
#include "platform/gtk/gtk_web_data.h"

#include <memory>
#include <string>

#include "platform/glib_holders.h"
#include "util/log.h"

namespace glimwade::gtk {

void clear_earlier_runs_web_data(WebKitWebContext* context, std::function<void()> done) {
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
  const auto kinds = static_cast<WebKitWebsiteDataTypes>(
      WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DISK_CACHE |
      WEBKIT_WEBSITE_DATA_DOM_CACHE);
  // A time span of 0 asks for the data of any age to be removed, not only what was stored
  // recently.
  webkit_website_data_manager_clear(
      data, kinds, 0, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer user_data) {
        // Taking ownership here frees the heap copy of `done` made below once this callback
        // returns, whether the removal succeeded or failed.
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(user_data));
        platform::GErrorHolder err;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, err.out()))
          eprintln("could not remove the web data of earlier runs: " + err.message("unknown error"));
        // An empty `done` is skipped, so a caller may pass none.
        if (*done) (*done)();
      },
      new std::function<void()>(std::move(done)));
}

}  // namespace glimwade::gtk
