// The token-store mode as a loadable module: the process entry loads it only
// for a token-store call, so no other launch loads the keyring's libraries.
#include "store/token_store.h"

extern "C" __attribute__((visibility("default"))) int glimwade_token_store_entry(int argc, char** argv) {
  return glimwade::token_store_process(argc, argv);
}
