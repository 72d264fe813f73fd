#pragma once
// The web data the GTK host keeps between runs. Loopback pages change hands
// between runs (a port that was one program's may be a project's the next
// time), so nothing a page stored in an earlier run may answer a page of
// this one: service-worker registrations and the caches kept on disk (the
// HTTP cache, the pages' own Cache Storage) are removed at start, and no
// web address loads before the removal has ended (app pages load at once:
// nothing stored answers their scheme). Local storage
// and IndexedDB stay: pages read them, they answer no request. (Cookies
// live for the run only: the host gives them no file.)
#include <webkit2/webkit2.h>

#include <functional>

namespace glimwade::gtk {

// Asks for the kinds above to be removed from the context's data; `done`
// runs on the main thread once the removal has ended, also when it failed
// (the failure is reported on standard error).
void clear_earlier_runs_web_data(WebKitWebContext* context, std::function<void()> done);

}  // namespace glimwade::gtk
