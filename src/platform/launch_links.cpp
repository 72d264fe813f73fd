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

std::vector<Url> launch_args_to_urls(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<Url> urls;
  for (const auto& arg : args) {
    if (arg.empty()) continue;
    if (arg[0] != '/' && has_url_scheme(arg)) {
      if (auto url = parse_url(arg)) urls.push_back(std::move(*url));
      continue;
    }
    std::string path;
    if (arg[0] == '/') {
      path = arg;
    } else {
      if (cwd.empty() || cwd[0] != '/') continue;
      path = cwd.back() == '/' ? cwd + arg : cwd + "/" + arg;
    }
    // Parsed like any file URL, so "." and ".." segments go as they would
    // in a link's path.
    if (auto url = parse_url(path_to_file_url(path))) urls.push_back(std::move(*url));
  }
  return urls;
}

}  // namespace glimwade::platform
