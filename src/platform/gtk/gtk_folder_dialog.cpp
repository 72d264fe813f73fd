// The native folder dialog: shown on the main loop, answered to the waiting
// pool thread through a promise. The title is a property of the dialog.
#include "platform/gtk/gtk_folder_dialog.h"

#include <future>
#include <memory>

#include "platform/folder_dialog.h"
#include "platform/glib_holders.h"

namespace glimwade::gtk {
namespace {

struct Pending {
  std::promise<platform::DialogOutput> answer;
  GtkFileChooserNative* dialog = nullptr;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  // The dialog's reference, kept from its making until this answer.
  const platform::GObjectRef<GtkNativeDialog> dialog(native);
  platform::DialogOutput out;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (platform::GCharPtr name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))}) {
      out.exit_ok = true;
      out.stdout_text = std::string(name.get()) + "\n";
    }
  }
  pending->answer.set_value(std::move(out));
}

}  // namespace

void install_native_folder_dialog(std::function<bool(std::function<void()>)> post,
                                  std::function<GtkWindow*()> parent) {
  platform::set_folder_dialog([post, parent](const std::string& title) -> Result<platform::DialogOutput> {
    auto* pending = new Pending;
    auto answer = pending->answer.get_future();
    const bool queued = post([pending, parent, title] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          title.c_str(), parent ? parent() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      // Not modal: the shell's windows keep working while it is open.
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
      g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    });
    if (!queued) {
      delete pending;
      return Err("the main loop has ended");
    }
    return answer.get();
  });
}

}  // namespace glimwade::gtk
