// Loading the updater's module on first use.
#include "update/update_libs.h"

#include <dlfcn.h>

#include "platform/app_paths.h"
#include "util/files.h"

// Present when the module's code is linked into this program.
extern "C" __attribute__((weak)) const glimwade::update::UpdateLibs* glimwade_update_libs();

namespace glimwade::update {
namespace {

constexpr const char* kModule = "libglimwade-update.so";

Result<const UpdateLibs*> load() {
  // When the module's code is linked in, the weak symbol resolves and no library is opened.
  if (glimwade_update_libs) return glimwade_update_libs();
  auto exe = platform::executable_path();
  const std::string dir = exe ? parent_dir(*exe) : std::string();
  // An unknown executable path falls back to the current folder.
  const std::string path = join_path(dir.empty() ? "." : dir, kModule);
  // RTLD_NOW resolves every symbol at load, so a broken module fails here and not during an
  // update.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto entry = module ? reinterpret_cast<const UpdateLibs* (*)()>(dlsym(module, "glimwade_update_libs")) : nullptr;
  if (!entry) {
    const char* why = dlerror();
    return Err(std::string("cannot load the updater's module: ") + (why ? why : path));
  }
  return entry();
}

}  // namespace

Result<const UpdateLibs*> update_libs() {
  // The first call loads; every later call, on any thread, gets the same cached answer, and a
  // failure is never retried.
  static const Result<const UpdateLibs*> loaded = load();
  return loaded;
}

}  // namespace glimwade::update
