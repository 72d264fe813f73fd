// Page milestones for the bench: a load's commit, then the view's next draw.
#include "platform/gtk/bench_marks.h"

#include <cstdlib>
#include <string>

#include "util/bench_trace.h"

namespace glimwade::gtk {
namespace {

// State shared by the two handlers of one view: set at commit and cleared at the first draw after
// it, so each commit gives at most one paint mark.
struct Milestones {
  bool paint_pending = false;
  std::string uri;
};

}  // namespace

void watch_page_milestones(WebKitWebView* view) {
  const char* trace = std::getenv("GLIMWADE_BENCH_TRACE");
  // With the variable unset or empty no handlers and no state are added at all.
  if (!trace || !*trace) return;
  auto* m = new Milestones;
  // The view owns the state; it is deleted along with the view's data.
  g_object_set_data_full(G_OBJECT(view), "glimwade-bench-milestones", m,
                         [](gpointer p) { delete static_cast<Milestones*>(p); });
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
                     auto* m = static_cast<Milestones*>(data);
                     if (ev != WEBKIT_LOAD_COMMITTED) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     m->uri = uri ? uri : "";
                     m->paint_pending = true;
                     bench_mark("committed " + m->uri);
                   }),
                   m);
  // Connected after, so the mark follows the view's own drawing; FALSE lets other draw handlers
  // still run.
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                           auto* m = static_cast<Milestones*>(data);
                           if (m->paint_pending) {
                             m->paint_pending = false;
                             bench_mark("paint " + m->uri);
                           }
                           return FALSE;
                         }),
                         m);
}

}  // namespace glimwade::gtk
