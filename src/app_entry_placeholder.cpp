// Stand-in for the application start until the real one lands: it starts
// nothing and ends at once.
#include "app_entry.h"

namespace glimwade {
int app_entry(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
}  // namespace glimwade
