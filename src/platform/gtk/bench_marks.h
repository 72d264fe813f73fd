#pragma once
// Page milestones of a web view for scripts/bench.sh (shared with its bare
// WebKitGTK probe, so both report them the same way): "committed <uri>"
// when a load commits and "paint <uri>" at the view's first draw after it.
// Does nothing unless GLIMWADE_BENCH_TRACE is set.
#include <webkit2/webkit2.h>

namespace glimwade::gtk {

void watch_page_milestones(WebKitWebView* view);

}  // namespace glimwade::gtk
