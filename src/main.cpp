// Process entry: the token-store mode, a second launch handed to the running
// instance, or the desktop application (loaded from its module beside the
// executable).
#include <dlfcn.h>

#include <csignal>
#include <string>

#include "build_config.h"
#include "platform/app_paths.h"
#include "platform/hand_over.h"
#include "store/token_store.h"
#include "util/bench_trace.h"
#include "util/files.h"
#include "util/log.h"

namespace {

constexpr const char* kAppModule = "libglimwade-app.so";

int run_app_module(int argc, char** argv) {
  auto exe = glimwade::platform::executable_path();
  std::string dir = exe ? glimwade::parent_dir(*exe) : std::string();
  const std::string path = glimwade::join_path(dir.empty() ? "." : dir, kAppModule);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<int (*)(int, char**)>(dlsym(module, "glimwade_app_entry")) : nullptr;
  if (!entry) {
    const char* why = dlerror();
    glimwade::eprintln(std::string("error while building the GlimWade desktop app: ") + (why ? why : path));
    return 101;
  }
  glimwade::bench_mark("module");
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  glimwade::bench_mark("start");
  // A write to a closed pipe must answer an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (glimwade::is_token_store_call(argc, argv)) return glimwade::token_store_process(argc, argv);
  if (auto code = glimwade::platform::hand_over_to_running_instance(glimwade::build::kIdentifier, argc, argv)) {
    glimwade::bench_mark("handed-over");
    return *code;
  }
  return run_app_module(argc, argv);
}
