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

// Paints the view's background colour under whatever the view draws: until
// its web process has sent a first frame the view draws nothing at all,
// and the window's grey would show through.
void paint_background_under(WebKitWebView* view);

// The view's background for the page it shows: for the shell's own pages
// their `--surface`, in the scheme they will use; for any other page
// WebKit's own white.
void set_page_background(WebKitWebView* view, bool app_page);

}  // namespace glimwade::gtk
