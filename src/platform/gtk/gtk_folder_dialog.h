#pragma once
// The native folder dialog of the GTK host (GtkFileChooserNative in folder
// mode, which goes through the desktop portal where one runs).
#include <gtk/gtk.h>

#include <functional>

namespace glimwade::gtk {

// Installs the dialog as the folder chooser's dialog. `post` runs a function
// on the main loop (false when the loop has ended); `parent` answers the
// window the dialog belongs to (may be null), on the main thread.
void install_native_folder_dialog(std::function<bool(std::function<void()>)> post,
                                  std::function<GtkWindow*()> parent);

}  // namespace glimwade::gtk
