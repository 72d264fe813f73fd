#include "platform/launch_links.h"

#include <string_view>

#include "platform/url.h"

namespace glimwade::platform {
namespace {

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// "scheme:" at the start of an argument, as URLs and not paths begin.
bool has_url_scheme(std::string_view arg) {
  size_t colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(arg[i], i == 0)) return false;
  return true;
}

}  // namespace

std::vector<std::string> launch_args_to_urls(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> urls;
  for (const auto& arg : args) {
    if (arg.empty()) continue;
    if (arg[0] != '/' && has_url_scheme(arg)) {
      // A URL that does not parse would make the whole event be dropped.
      if (parse_url(arg)) urls.push_back(arg);
      continue;
    }
    std::string path;
    if (arg[0] == '/') {
      path = arg;
    } else {
      if (cwd.empty() || cwd[0] != '/') continue;
      path = cwd.back() == '/' ? cwd + arg : cwd + "/" + arg;
    }
    urls.push_back(path_to_file_url(path));
  }
  return urls;
}

}  // namespace glimwade::platform
