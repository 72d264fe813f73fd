// Process entry: the token-store mode, a second launch handed to the running
// instance, or the desktop application (these two with the arguments taken
// out of the process's argument area, where every account could read them). The token store and the application
// are modules beside the executable, loaded only by the launch that runs
// them, so a second launch loads neither the keyring's libraries nor the
// toolkit.
#include <dlfcn.h>

#include <csignal>
#include <string>

#include "build_config.h"
#include "platform/app_paths.h"
#include "platform/hand_over.h"
#include "platform/launch_arguments.h"
#include "store/token_store.h"
#include "update/folder_swap.h"
#include "util/bench_trace.h"
#include "util/files.h"
#include "util/log.h"

namespace {

constexpr const char* kAppModule = "libglimwade-app.so";
constexpr const char* kTokenStoreModule = "libglimwade-tokens.so";

using Entry = int (*)(int, char**);

// The entry of a module beside the executable; null with the loader's reason.
Entry module_entry(const char* module_name, const char* symbol, std::string& why) {
  auto exe = glimwade::platform::executable_path();
  std::string dir = exe ? glimwade::parent_dir(*exe) : std::string();
  const std::string path = glimwade::join_path(dir.empty() ? "." : dir, module_name);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<Entry>(dlsym(module, symbol)) : nullptr;
  if (!entry) {
    const char* reason = dlerror();
    why = reason ? reason : path;
  }
  return entry;
}

int run_app_module(int argc, char** argv) {
  std::string why;
  Entry entry = module_entry(kAppModule, "glimwade_app_entry", why);
  if (!entry) {
    glimwade::eprintln("error while building the GlimWade desktop app: " + why);
    return 101;
  }
  glimwade::bench_mark("module");
  return entry(argc, argv);
}

// The token store says nothing on standard error: a module that cannot be
// loaded is a keyring failure like any other.
int run_token_store_module(int argc, char** argv) {
  std::string why;
  Entry entry = module_entry(kTokenStoreModule, "glimwade_token_store_entry", why);
  return entry ? entry(argc, argv) : 3;
}

}  // namespace

int main(int argc, char** argv) {
  glimwade::bench_mark("start");
  // A write to a closed pipe must answer an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (glimwade::is_token_store_call(argc, argv)) return run_token_store_module(argc, argv);
  // The links this launch carries are read from copies from here on.
  glimwade::platform::LaunchArguments args(argc, argv);
  if (auto code = glimwade::platform::hand_over_to_running_instance(glimwade::build::kIdentifier, args.argc(),
                                                                   args.argv())) {
    glimwade::bench_mark("handed-over");
    return *code;
  }
  // An update cut short may have left the application folder's copies
  // beside it: put them right before anything of the folder is loaded.
  if (auto exe = glimwade::platform::executable_path())
    glimwade::update::recover_app_folder_at_start(glimwade::parent_dir(*exe));
  return run_app_module(args.argc(), args.argv());
}
