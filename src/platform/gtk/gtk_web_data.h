#pragma once
// The web data the GTK host keeps between runs. Loopback pages change hands
// between runs (a port that was one program's may be a project's the next
// time), so nothing a page stored in an earlier run may answer a page of
// this one: service-worker registrations and the caches kept on disk (the
// HTTP cache, the pages' own Cache Storage) are removed at start, before
// the first page loads. Local storage
// and IndexedDB stay: pages read them, they answer no request. (Cookies
// live for the run only: the host gives them no file.)
#include <webkit2/webkit2.h>

namespace glimwade::gtk {

// Asks for the kinds above to be removed from the context's data; a failure
// is reported on standard error.
void clear_earlier_runs_web_data(WebKitWebContext* context);

}  // namespace glimwade::gtk
