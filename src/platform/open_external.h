#pragma once
// Handing addresses and paths to the desktop: the default browser, mail
// program or file manager, through GIO's default handlers.
#include <functional>
#include <string>

#include "util/result.h"

namespace glimwade::platform {

// Opens an address (anything with a URI scheme) or a file path (made a
// file:// URI) with the desktop's default handler and does not wait for the
// program. A failure prints "could not open {}: {}" on standard error.
void open_with_system(const std::string& text);

// Opens a folder (made a file:// URI) with the desktop's default handler for
// folders, without a shell and without waiting for the program.
Status open_folder(const std::string& path);

// Shows the item selected in the file manager: org.freedesktop.FileManager1
// ShowItems on the session bus, sent without waiting for the file manager's
// answer when one owns that name or can be started for it. Without one,
// opens the folder itself (the path when it is a folder, else its parent
// folder). The item itself is never opened.
Status reveal_in_file_manager(const std::string& path);

// Content hands addresses to the system only on a user's action: while a
// gate that does not allow it is alive on this thread, open_with_system
// hands nothing over (the window host sets one around the navigation rules
// of navigations no user started).
class ExternalOpenGate {
 public:
  explicit ExternalOpenGate(bool allowed);
  ~ExternalOpenGate();
  ExternalOpenGate(const ExternalOpenGate&) = delete;
  ExternalOpenGate& operator=(const ExternalOpenGate&) = delete;
  static bool allowed();

 private:
  bool previous_;
};

// Tests replace the launch: the hook receives each text instead of the
// desktop (nullptr restores the real launch).
void set_open_with_system_hook(std::function<void(const std::string&)> hook);

}  // namespace glimwade::platform
