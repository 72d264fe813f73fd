// The desktop application as a loadable module: the process entry loads it
// only when it starts the application itself, so a token-store call or a
// second launch handing over to the running instance never loads the
// toolkit or the web engine.
#include "app/app_entry.h"

extern "C" __attribute__((visibility("default"))) int glimwade_app_entry(int argc, char** argv) {
  return glimwade::app_entry(argc, argv);
}
