// A launch's arguments moved out of the process's argument area (see the header).
#include "platform/launch_arguments.h"

#include <cstring>

namespace glimwade::platform {

LaunchArguments::LaunchArguments(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) copies_.emplace_back(argv[i]);
  for (auto& copy : copies_) pointers_.push_back(copy.data());
  pointers_.push_back(nullptr);
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
}

}  // namespace glimwade::platform
