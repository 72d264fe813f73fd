#pragma once
// The links a launch carries: its arguments, parsed once into URLs, as the
// window host hands them to the shell (WindowHost::on_launch_links) and to
// the pages that listen for the deep-link event.
#include <string>
#include <vector>

#include "platform/url.h"

namespace glimwade::platform {

// The event pages get a launch's links in: a JSON array of the links'
// serializations (href).
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// The launch arguments (without the program name) as URLs: an argument with
// a URL scheme ("glimwade://...", "https://...", "file://...") is parsed as
// it is and left out when it does not parse; any other argument is a file
// path, made absolute against `cwd` and turned into a file URL. Empty
// arguments, and relative paths when `cwd` is not absolute, are left out.
std::vector<Url> launch_args_to_urls(const std::vector<std::string>& args, const std::string& cwd);

}  // namespace glimwade::platform
