// The window host's side of the menu: the menu host, the predefined items
// (About, editing, window items, Quit) on the focused window, and the glue
// GtkMenuHost uses to reach the host's main thread.
#include "platform/gtk/host_state.h"

#include <sstream>

#include "util/log.h"
#include "util/text.h"

namespace glimwade::gtk {

// The menu host was built with this host, and it reaches the main thread through the glue at the
// end of this file.
platform::MenuHost& GtkHost::menu() { return menu_; }

// For the menu's predefined items.
GtkApplication* GtkHost::app() { return app_.get(); }

void GtkHost::predefined(platform::PredefinedItem item, const std::optional<platform::AboutMetadata>& about) {
  using P = platform::PredefinedItem;
  // Every item acts on the window active now; with none, the window and editing items do nothing
  // and About opens without a parent.
  Win* w = focused_window();
  switch (item) {
    case P::About: {
      GtkWidget* dlg = gtk_about_dialog_new();
      GtkAboutDialog* a = GTK_ABOUT_DIALOG(dlg);
      // Each empty field falls back: an about record with an empty name shows the configured
      // product name, and a missing record shows it too.
      std::string name = about && !about->name.empty() ? about->name : cfg_.context->config.product_name;
      std::string version = about && !about->version.empty() ? about->version : app_version();
      gtk_about_dialog_set_program_name(a, name.c_str());
      gtk_about_dialog_set_version(a, version.c_str());
      // The preloaded application picture is used only when no icon path is given; a given path is
      // loaded below instead.
      if (about_logo_ && (!about || about->icon_path.empty())) gtk_about_dialog_set_logo(a, about_logo_.get());
      if (about) {
        if (!about->copyright.empty()) gtk_about_dialog_set_copyright(a, about->copyright.c_str());
        if (!about->website.empty()) gtk_about_dialog_set_website(a, about->website.c_str());
        if (!about->website_label.empty()) gtk_about_dialog_set_website_label(a, about->website_label.c_str());
        if (!about->comments.empty()) gtk_about_dialog_set_comments(a, about->comments.c_str());
        std::vector<const char*> authors;
        for (const auto& s : about->authors) authors.push_back(s.c_str());
        // The list is null-terminated, so a size above 1 means at least one author; with none, no
        // authors are set.
        authors.push_back(nullptr);
        if (authors.size() > 1) gtk_about_dialog_set_authors(a, authors.data());
        // The credits' lines, without the empty ones that space them.
        std::vector<std::string> lines;
        std::string line;
        std::istringstream credits(about->credits);
        // Lines blank after trimming are dropped, but kept lines are stored untrimmed: "Ann\n\n
        // Bob" gives "Ann" and " Bob".
        while (std::getline(credits, line))
          if (!trim_unicode(line).empty()) lines.push_back(line);
        std::vector<const char*> people;
        // These pointers point into lines, which lives until the end of this block, past the call
        // that reads them.
        for (const auto& l : lines) people.push_back(l.c_str());
        people.push_back(nullptr);
        if (people.size() > 1) gtk_about_dialog_add_credit_section(a, "Credits", people.data());
        if (!about->icon_path.empty()) {
          platform::GErrorHolder err;
          platform::GObjectRef<GdkPixbuf> logo(
              gdk_pixbuf_new_from_file_at_size(about->icon_path.c_str(), 128, 128, err.out()));
          if (logo)
            gtk_about_dialog_set_logo(a, logo.get());
          else
            eprintln("about: cannot show the icon " + about->icon_path + ": " + err.message("unreadable"));
        }
      }
      if (w) gtk_window_set_transient_for(GTK_WINDOW(dlg), GTK_WINDOW(w->window));
      // Any response, including closing the dialog, destroys it.
      g_signal_connect(dlg, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show(dlg);
      break;
    }
    case P::Cut:
      if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case P::Copy:
      if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case P::Paste:
      if (w) webkit_web_view_execute_editing_command(w->view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    // Hide has no separate action here and iconifies like Minimize.
    case P::Hide:
    case P::Minimize:
      if (w) gtk_window_iconify(GTK_WINDOW(w->window));
      break;
    case P::Maximize:
      if (w) {
        if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
          gtk_window_unmaximize(GTK_WINDOW(w->window));
        else
          gtk_window_maximize(GTK_WINDOW(w->window));
      }
      break;
    case P::Fullscreen:
      if (w) {
        // Fullscreen is read from the window state kept in Win, not asked of GTK.
        if (w->state & GDK_WINDOW_STATE_FULLSCREEN)
          gtk_window_unfullscreen(GTK_WINDOW(w->window));
        else
          gtk_window_fullscreen(GTK_WINDOW(w->window));
      }
      break;
    case P::CloseWindow:
      if (w) gtk_window_close(GTK_WINDOW(w->window));
      break;
    case P::Quit:
      // Quit needs no focused window: it starts exit with code 0 and no restart.
      begin_exit(0, false);
      break;
    // Items not handled above are ignored.
    default:
      break;
  }
}

// ---- menu glue needing the host ----
void GtkMenuHost::run_on_main(std::function<void()> fn) { static_cast<GtkHost*>(host_)->post(std::move(fn)); }
// The menu's host_ is the GtkHost; query_bool and query_nodes block the caller until the main
// thread answers, the loop stops or the query times out.
bool GtkMenuHost::on_main() const { return static_cast<GtkHost*>(host_)->on_main(); }
Result<bool> GtkMenuHost::query_bool(std::function<Result<bool>()> fn) {
  return static_cast<GtkHost*>(host_)->query<bool>(std::move(fn));
}
Result<std::vector<platform::MenuNode>> GtkMenuHost::query_nodes(
    std::function<Result<std::vector<platform::MenuNode>>()> fn) {
  return static_cast<GtkHost*>(host_)->query<std::vector<platform::MenuNode>>(std::move(fn));
}
void GtkMenuHost::run_predefined(platform::PredefinedItem item, const std::optional<platform::AboutMetadata>& about) {
  // Runs on the calling thread as is; nothing is posted.
  static_cast<GtkHost*>(host_)->predefined(item, about);
}

}  // namespace glimwade::gtk
