#pragma once
// The colour a web view shows before its page has painted: the shell's own
// pages' background, light or dark as the page itself will be, so a window
// opens in its page's colour rather than the toolkit's grey.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace glimwade::gtk {

// Whether WebKit will show the view's pages dark (prefers-color-scheme):
// the application prefers the dark theme, or the GTK theme is a dark one
// (its name, or GTK_THEME, ends in "-dark", "-Dark" or ":dark").
bool pages_render_dark(GtkWidget* view);

// Gives the view the shell's pages' background (their `--surface`), in the
// scheme the pages will use; call before the view's first load.
void set_app_page_background(WebKitWebView* view);

}  // namespace glimwade::gtk
