// The updater's module entry: its offer to update_libs().
#include "update/libs/libs.h"

// Exported with C linkage and default visibility so it can be looked up by name; the static table
// of three function pointers is built once, and its address stays valid while the module is
// loaded.
extern "C" __attribute__((visibility("default"))) const glimwade::update::UpdateLibs* glimwade_update_libs() {
  static const glimwade::update::UpdateLibs offer{glimwade::update::libs::fetch_text,
                                                   glimwade::update::libs::download_to_fd,
                                                   glimwade::update::libs::unpack_package};
  return &offer;
}
