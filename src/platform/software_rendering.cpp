/*
 * Decides whether drawing has no GPU. An override from the environment wins. Otherwise the NVIDIA
 * control device means a GPU, and without it a GPU counts only if the DRI folder holds a render
 * node.
 */
#include "platform/software_rendering.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace glimwade::platform {
namespace {

bool true_word(const char* v) {
  if (!v) return false;
  return std::strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "y") == 0 ||
         strcasecmp(v, "yes") == 0;
}

bool has_render_node(const std::string& dri) {
  DIR* d = ::opendir(dri.c_str());
  // A missing or unreadable folder counts as having no render node.
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  ::closedir(d);
  return found;
}

}  // namespace

bool renders_in_software(const std::string& dev, const char* always_software) {
  if (true_word(always_software)) return true;
  struct stat st;
  if (::stat((dev + "/nvidiactl").c_str(), &st) == 0) return false;
  return !has_render_node(dev + "/dri");
}

bool renders_in_software() { return renders_in_software("/dev", std::getenv("LIBGL_ALWAYS_SOFTWARE")); }

}  // namespace glimwade::platform
