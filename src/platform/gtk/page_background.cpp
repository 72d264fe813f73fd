// The background a web view paints before (and under) its page: the shell's
// pages' own colour, light or dark, for them; WebKit's white for others.
#include "platform/gtk/page_background.h"

#include <string_view>

#include "platform/glib_holders.h"

namespace glimwade::gtk {
namespace {

// The `--surface` of ui/style.css: paper in light pages, ink in dark ones.
constexpr GdkRGBA kLightSurface{0xf2 / 255.0, 0xed / 255.0, 0xdf / 255.0, 1.0};
constexpr GdkRGBA kDarkSurface{0x0b / 255.0, 0x0b / 255.0, 0x0b / 255.0, 1.0};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

bool pages_render_dark(GtkWidget* view) {
  GtkSettings* settings = gtk_widget_get_settings(view);
  gboolean prefer_dark = FALSE;
  gchar* theme_text = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_text, nullptr);
  const platform::GCharPtr theme(theme_text);
  const std::string_view name = theme ? theme.get() : "";
  const bool dark_theme = ends_with(name, "-dark") || ends_with(name, "-Dark") || ends_with(name, ":dark");
  if (prefer_dark || dark_theme) return true;
  const char* env = g_getenv("GTK_THEME");
  return env && ends_with(env, ":dark");
}

void paint_background_under(WebKitWebView* view) {
  g_signal_connect(view, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer) -> gboolean {
                     GdkRGBA colour;
                     webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(widget), &colour);
                     gdk_cairo_set_source_rgba(cr, &colour);
                     cairo_paint(cr);
                     return FALSE;
                   }),
                   nullptr);
}

void set_page_background(WebKitWebView* view, bool app_page) {
  static constexpr GdkRGBA kWhite{1.0, 1.0, 1.0, 1.0};
  const GdkRGBA& colour = !app_page ? kWhite : pages_render_dark(GTK_WIDGET(view)) ? kDarkSurface : kLightSurface;
  webkit_web_view_set_background_color(view, &colour);
}

}  // namespace glimwade::gtk
