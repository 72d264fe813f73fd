// Process entry: the token-store mode or the desktop application.
#include <csignal>

#include "shell/app_entry.h"
#include "store/token_store.h"

int main(int argc, char** argv) {
  // A write to a closed pipe must answer an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (glimwade::is_token_store_call(argc, argv)) return glimwade::token_store_process(argc, argv);
  return glimwade::app_entry(argc, argv);
}
